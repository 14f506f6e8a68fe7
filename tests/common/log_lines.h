#pragma once
// Captures the log records made while it lives, for tests that check what was said. Standard error
// is quiet meanwhile. Records of the loop thread arrive in order.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "utils/log.h"

namespace orvane::testing {

class LogLines {
public:
    LogLines() {
        id_ = log::add_sink([this](const log::Record& r) {
            std::lock_guard lock(m_);
            records_.emplace_back(r.level, r.message);
        });
        log::set_stderr(false);
    }
    ~LogLines() {
        log::remove_sink(id_);
        log::set_stderr(true);
    }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    void clear() {
        std::lock_guard lock(m_);
        records_.clear();
    }
    // A record with exactly this message.
    bool has(const std::string& message) { return count([&](const auto& m) { return m == message; }) > 0; }
    int count_prefix(const std::string& prefix) {
        return count([&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
    }
    bool has_prefix(const std::string& prefix) { return count_prefix(prefix) > 0; }
    // A record of this level whose message starts with the prefix.
    bool has_at(log::Level level, const std::string& prefix) {
        std::lock_guard lock(m_);
        for (const auto& [l, m] : records_)
            if (l == level && m.rfind(prefix, 0) == 0) return true;
        return false;
    }

private:
    template <class F>
    int count(F matches) {
        std::lock_guard lock(m_);
        int n = 0;
        for (const auto& record : records_) n += matches(record.second) ? 1 : 0;
        return n;
    }

    std::mutex m_;
    std::vector<std::pair<log::Level, std::string>> records_;
    int id_ = 0;
};

}  // namespace orvane::testing
