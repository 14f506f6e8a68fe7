#pragma once
// The fault script: rules that make chosen requests misbehave the way real networks and services
// do. A rule matches a method and a path (glob, '*' matches anything including '/') and, when
// given, a piece of the query; it fires on every match, on the n-th only, or on the first N.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakecloud/core/http.h"

namespace orvane::fakecloud {

struct Fault {
    int id = 0;
    std::string method;          // empty: any method
    std::string path = "*";      // glob over the path
    std::string query_contains;  // empty: any query
    int nth = 0;                 // fire only on the n-th matching call (1-based)
    int first = 0;               // fire on the first N matching calls
    // What happens; several may combine (a delay then a status, a status whose body is cut...).
    int status = 0;              // answer this status instead of the real handler
    std::map<std::string, std::string> headers;
    std::string body;
    int delay_ms = 0;            // wait before answering
    bool stall_after_headers = false;  // send the headers, then nothing until released
    std::int64_t close_after_bytes = -1;  // cut the body after K bytes and drop the connection
    std::string redirect;        // answer 307 to this address (a path is made absolute)
    bool bad_status_line = false;  // answer a status line no HTTP client accepts
    // Counters kept by the script.
    int matched = 0;
    int fired = 0;

    static Fault from_json(const Json& j);  // throws std::invalid_argument on a bad rule
    Json to_json() const;
};

class FaultScript {
public:
    int add(Fault fault);
    bool remove(int id);
    void clear();
    Json list() const;
    // The fault to apply to this request, if one fires (the counters move either way).
    std::optional<Fault> match(const std::string& method, const std::string& path, const std::string& query);

private:
    mutable std::mutex mutex_;
    std::vector<Fault> faults_;
    int next_id_ = 1;
};

}  // namespace orvane::fakecloud
