#pragma once
// The request journal: every request the fake received, in arrival order, so a test can check
// what our client really sent (method, path, query, headers and a digest of the body).

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakecloud/core/http.h"

namespace orvane::fakecloud {

struct JournalEntry {
    std::uint64_t seq = 0;
    std::string method;
    std::string path;
    std::string query;  // raw, as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::uint64_t body_size = 0;
    std::string body_sha256;
    int status = 0;  // 0 while in flight or when the connection was dropped
    std::string fault;  // id of the fault that fired, if any

    std::string header(const std::string& name) const;  // case-insensitive; "" when absent
    Json to_json() const;
};

class Journal {
public:
    std::uint64_t begin(JournalEntry entry);
    void set_body(std::uint64_t seq, std::uint64_t size, std::string sha256);
    void finish(std::uint64_t seq, int status, const std::string& fault = "");
    std::vector<JournalEntry> entries(std::uint64_t since = 0) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<JournalEntry> entries_;
    std::uint64_t first_seq_ = 1;  // seq of entries_[0]
    std::uint64_t next_seq_ = 1;
};

}  // namespace orvane::fakecloud
