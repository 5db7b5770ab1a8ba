#pragma once

// No exception may cross a public interface. These wrappers run a body,
// catch what OpenCV, TBB or the allocator throw, log it with the class tag
// and turn it into InternalError or null.

#include <exception>
#include <new>
#include <utility>

#include <opencv2/core.hpp>

#include "kyt/Log.h"
#include "lumk/Result.h"

namespace lumk {

// For operations that return a pointer (null on failure) or a bool.
template <class T, class F>
T guardValue(const char* tag, T failure, F&& body) noexcept {
    try {
        return body();
    } catch (const cv::Exception& e) {
        kyt::log::error("[%s] OpenCV error: %s", tag, e.what());
    } catch (const std::bad_alloc&) {
        kyt::log::error("[%s] Out of memory.", tag);
    } catch (const std::exception& e) {
        kyt::log::error("[%s] Unexpected error: %s", tag, e.what());
    } catch (...) {
        kyt::log::error("[%s] Unexpected error.", tag);
    }
    return failure;
}

template <class F>
Result guardResult(const char* tag, F&& body) noexcept {
    return guardValue<Result>(tag, Result(Result::InternalError), std::forward<F>(body));
}

}  // namespace lumk
