#pragma once

// The argument checks every detector's detect starts with, as a table that
// each detector's test runs with its own class tag.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kyt/Log.h"
#include "lumk/IDetector.h"
#include "support/LogCapture.h"

namespace ovrin_test {

struct RefusedCall {
    std::string what;
    kyt::Image image;
    lumk::Rect roi;
    bool withBuffer;
    bool withCount;
    int32_t count;
    std::string message;  // the one error logged
};

// The five checks in order; image is a valid picture of at least 10 x 10.
inline std::vector<RefusedCall> contractChecks(const std::string& tag, const kyt::Image& image) {
    const std::string t = "[" + tag + "] ";
    return {
        {"invalid image", kyt::Image(), lumk::Rect(0, 0, 0, 0), false, false, 0, t + "Image is invalid."},
        {"zero width", image, lumk::Rect(0, 0, 0, 10), false, false, 0, t + "Rect is invalid."},
        {"negative height", image, lumk::Rect(0, 0, 10, -1), true, true, 4, t + "Rect is invalid."},
        {"no buffer", image, lumk::Rect(0, 0, 10, 10), false, false, 0, t + "Detections buffer is not provided."},
        {"no count", image, lumk::Rect(0, 0, 10, 10), true, false, 0, t + "Detections buffer size is not provided."},
        {"capacity 0", image, lumk::Rect(0, 0, 10, 10), true, true, 0, t + "Detections buffer size is too small (0)."},
        {"capacity -3", image, lumk::Rect(0, 0, 10, 10), true, true, -3, t + "Detections buffer size is too small (-3)."},
    };
}

// Each call answers InvalidInput, logs its one error and leaves the count.
inline void expectRefused(lumk::IDetector& detector, const std::vector<RefusedCall>& calls) {
    lumk::Detection detections[4];
    for (const RefusedCall& c : calls) {
        SCOPED_TRACE(c.what);
        int32_t count = c.count;
        LogCapture log;
        EXPECT_EQ(detector.detect(c.image, c.roi, c.withBuffer ? detections : nullptr, c.withCount ? &count : nullptr),
                  lumk::Result::InvalidInput);
        EXPECT_EQ(count, c.count);
        ASSERT_EQ(log.messages().size(), 1u);
        EXPECT_EQ(log.messages()[0].text, c.message);
        EXPECT_EQ(log.messages()[0].level, kyt::log::Error);
    }
}

}  // namespace ovrin_test
