/*
 * Turns JSON rules into faults and decides which one, if any, applies to a request. Parsing checks
 * a rule before it can reach the script, which then gives it an id and keeps it in order of
 * arrival. Matching walks that order and stops at the first rule that fires, so earlier rules take
 * precedence. The script's methods share one mutex, and the caller gets a copy of the fired rule
 * to use after the lock is released.
 */
#include "fakecloud/core/faults.h"

#include <fnmatch.h>

#include <stdexcept>

namespace orvane::fakecloud {

Fault Fault::from_json(const Json& j) {
    if (!j.is_object()) throw std::invalid_argument("a fault is a JSON object");
    Fault f;
    // A missing or null field keeps the default from the struct; a wrong type is rethrown with the
    // field's name. Unknown keys are ignored.
    auto get = [&](const char* key, auto& out) {
        if (auto it = j.find(key); it != j.end() && !it->is_null()) {
            try {
                it->get_to(out);
            } catch (const Json::exception&) {
                throw std::invalid_argument(std::string("fault field \"") + key + "\" has the wrong type");
            }
        }
    };
    get("method", f.method);
    get("path", f.path);
    get("query_contains", f.query_contains);
    get("nth", f.nth);
    get("first", f.first);
    get("status", f.status);
    get("delay_ms", f.delay_ms);
    get("stall_after_headers", f.stall_after_headers);
    get("close_after_bytes", f.close_after_bytes);
    get("redirect", f.redirect);
    get("bad_status_line", f.bad_status_line);
    if (auto it = j.find("headers"); it != j.end()) {
        if (!it->is_object()) throw std::invalid_argument("fault field \"headers\" must be an object");
        for (auto& [k, v] : it->items()) {
            // Other JSON values become their text, so 5 is sent as "5".
            f.headers[k] = v.is_string() ? v.get<std::string>() : v.dump();
        }
    }
    if (auto it = j.find("body"); it != j.end()) {
        f.body = it->is_string() ? it->get<std::string>() : it->dump();
        // A body given as JSON gets a JSON content type unless the rule set one, which is why the
        // headers are read first.
        if (!it->is_string() && !f.headers.count("Content-Type")) {
            f.headers["Content-Type"] = "application/json; charset=UTF-8";
        }
    }
    if (f.nth < 0 || f.first < 0 || f.delay_ms < 0) throw std::invalid_argument("fault counts must not be negative");
    // 0 is let through because it means that no status is forced.
    if (f.status && (f.status < 100 || f.status > 599)) throw std::invalid_argument("fault status must be 100-599");
    // match compares methods exactly, so "get" has to be stored as "GET".
    for (char& c : f.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return f;
}

Json Fault::to_json() const {
    Json j = {{"id", id}, {"method", method}, {"path", path}, {"query_contains", query_contains},
              {"nth", nth}, {"first", first}, {"status", status}, {"headers", headers}, {"body", body},
              {"delay_ms", delay_ms}, {"stall_after_headers", stall_after_headers},
              {"close_after_bytes", close_after_bytes}, {"redirect", redirect},
              {"bad_status_line", bad_status_line}, {"matched", matched}, {"fired", fired}};
    return j;
}

int FaultScript::add(Fault fault) {
    std::lock_guard lock(mutex_);
    // The id and counters passed in are overwritten. Ids are not reused, even after clear, which
    // leaves next_id_ alone.
    fault.id = next_id_++;
    fault.matched = fault.fired = 0;
    faults_.push_back(fault);
    return fault.id;
}

bool FaultScript::remove(int id) {
    std::lock_guard lock(mutex_);
    auto n = std::erase_if(faults_, [id](const Fault& f) { return f.id == id; });
    return n > 0;
}

void FaultScript::clear() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

Json FaultScript::list() const {
    std::lock_guard lock(mutex_);
    Json out = Json::array();
    for (const auto& f : faults_) out.push_back(f.to_json());
    return out;
}

std::optional<Fault> FaultScript::match(const std::string& method, const std::string& path, const std::string& query) {
    std::lock_guard lock(mutex_);
    for (auto& f : faults_) {
        if (!f.method.empty() && f.method != method) continue;
        if (fnmatch(f.path.c_str(), path.c_str(), 0) != 0) continue;
        if (!f.query_contains.empty() && query.find(f.query_contains) == std::string::npos) continue;
        ++f.matched;
        // nth wins over first when both are set: nth 3 fires on the third match only, first 2 on
        // matches one and two, and with both at 0 each match fires. A rule that does not fire
        // still counts the match, and the search goes on.
        bool fire = f.nth ? f.matched == f.nth : f.first ? f.matched <= f.first : true;
        if (fire) {
            ++f.fired;
            // Rules after this one do not see the request, so their counters stay as they are.
            return f;
        }
    }
    return std::nullopt;
}

}  // namespace orvane::fakecloud
