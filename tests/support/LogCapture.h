/*
 * Declares a scoped log recorder whose constructor installs the sink and whose destructor removes
 * it, with queries that can run while messages arrive.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace ovrin_test {

struct LogMessage {
    int level;
    std::string text;
};

// Captures every kyt log message while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    // The sink holds this object's address, which a copy would not share.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogMessage> messages() const;
    std::vector<std::string> texts() const;
    bool contains(const std::string& text) const;
    size_t count(const std::string& text) const;
    bool empty() const;
    void clear();

private:
    static void receive(void* user, int level, const char* message);
    // Mutable so that the const queries can lock it.
    mutable std::mutex m_mutex;
    std::vector<LogMessage> m_messages;
};

}  // namespace ovrin_test
