/*
 * Collects log messages through a static callback that gets the capture back from the user
 * pointer. The log calls and the queries share one vector under one mutex, and the queries that
 * return or compare messages work on a copy.
 */
#include "support/LogCapture.h"

#include <algorithm>

#include "kyt/Log.h"

namespace ovrin_test {

LogCapture::LogCapture() { kyt::log::setSink(&LogCapture::receive, this); }
// Sets a null sink; it does not bring back one that was set earlier.
LogCapture::~LogCapture() { kyt::log::setSink(nullptr, nullptr); }

void LogCapture::receive(void* user, int level, const char* message) {
    auto* self = static_cast<LogCapture*>(user);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_messages.push_back({level, message});
}

std::vector<LogMessage> LogCapture::messages() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
}

std::vector<std::string> LogCapture::texts() const {
    std::vector<std::string> out;
    // messages() locks by itself, and std::mutex is not recursive, so no lock may be held here.
    for (const auto& m : messages()) out.push_back(m.text);
    return out;
}

bool LogCapture::contains(const std::string& text) const { return count(text) > 0; }

size_t LogCapture::count(const std::string& text) const {
    const auto all = messages();
    // Compares the whole text: "load failed" does not count "load failed: x".
    return size_t(std::count_if(all.begin(), all.end(), [&](const LogMessage& m) { return m.text == text; }));
}

bool LogCapture::empty() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages.empty();
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.clear();
}

}  // namespace ovrin_test
