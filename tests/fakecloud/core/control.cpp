// The control API under /_fakecloud/: what tests and `./run demo` use to set the stage. Its
// requests are not journalled and never hit by faults.
#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <httplib.h>

#include "fakecloud/core/server.h"

namespace orvane::fakecloud {

namespace {

// An empty body counts as an empty object, so a request may leave it out. A parse error is
// rethrown as std::invalid_argument, which guarded answers with 400 and the message.
Json body_json(const Call& call) {
    if (call.req.body.empty()) return Json::object();
    try {
        return Json::parse(call.req.body);
    } catch (const Json::parse_error& e) {
        throw std::invalid_argument(std::string("the body is not JSON: ") + e.what());
    }
}

// Runs a control action, turning bad input into 400 and unknown ids into 404.
void guarded(Call& call, const std::function<Json()>& action) {
    try {
        // The action runs to its end before reply_json is entered, so a throwing action never
        // leaves a 200 behind.
        reply_json(call.res, 200, action());
    } catch (const std::invalid_argument& e) {
        reply_json(call.res, 400, Json{{"error", e.what()}});
    } catch (const std::out_of_range& e) {
        reply_json(call.res, 404, Json{{"error", e.what()}});
    } catch (const Json::exception& e) {
        // The JSON library's exceptions do not derive from the two standard types above, not even
        // its own out_of_range, so a missing key or a wrong type raised by it ends here as 400.
        reply_json(call.res, 400, Json{{"error", e.what()}});
    }
}

// A missing key and a null both read as "", so callers cannot tell them from an empty string;
// another type throws and ends as 400.
std::string text_field(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return "";
    if (!it->is_string()) throw std::invalid_argument(std::string("\"") + key + "\" must be a string");
    return it->get<std::string>();
}

// A Google Drive account's dumped tree as text for shell scripts: what My Drive shows (not
// trashed, every ancestor up to the root present), one line per item, sorted by path: "path/" for
// a folder, "path size md5" for a file ("-" for what has no bytes of its own).
std::string tree_text(const Json& dump) {
    if (!dump.contains("files") || !dump.contains("root_id"))
        throw std::invalid_argument("the text form exists for Google Drive accounts only");
    const std::string root = dump.at("root_id").get<std::string>();
    // The map points into dump, which therefore has to outlive it and stay unchanged.
    std::map<std::string, const Json*> by_id;
    for (const auto& f : dump.at("files")) by_id[f.at("id").get<std::string>()] = &f;
    auto shown = [&](const Json* f) {
        // Climbs the first parent of each item until the root is met. A trashed ancestor hides
        // everything below it, and the depth limit ends the walk if the parents form a cycle.
        for (int depth = 0; f && depth < 10000; ++depth) {
            if (f->value("trashed", false)) return false;
            const auto& parents = f->at("parents");
            if (parents.empty()) return false;
            const std::string parent = parents.front().get<std::string>();
            if (parent == root) return true;
            auto it = by_id.find(parent);
            // A parent that is not in the dump makes f null, which ends the loop and leaves the
            // item out.
            f = it == by_id.end() ? nullptr : it->second;
        }
        return false;
    };
    std::vector<std::string> lines;
    for (const auto& [id, f] : by_id) {
        if (!shown(f)) continue;
        std::string line = f->at("path").get<std::string>();
        const std::string mime = f->value("mimeType", "");
        // Tested before the prefix check below, which a folder's type would also pass.
        if (mime == "application/vnd.google-apps.folder") {
            line += "/";
        } else if (mime.rfind("application/vnd.google-apps.", 0) == 0) {
            line += " - -";  // a Google document: no bytes of its own, whatever the fake keeps
        } else {
            // A file without a size or md5 still gets three columns, with "-" in the empty place,
            // so scripts can split each file line the same way.
            const std::string size =
                f->contains("size") ? std::to_string(f->at("size").get<std::uint64_t>()) : "-";
            line.append(" ").append(size).append(" ").append(f->value("md5", std::string("-")));
        }
        lines.push_back(std::move(line));
    }
    // The map is ordered by id, so the order by path has to be made here. The trailing slash puts
    // a folder before its contents: "a/" sorts ahead of "a/b.txt 3 ...".
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

}  // namespace

// Registers one handler per method and path pattern; call.match(1) is the id captured by the
// pattern. Handlers report failure by throwing, which guarded turns into a status, and actions
// with nothing to return answer an empty object. The lambdas capture this, so the routes must not
// be used after the object is gone.
void FakeCloud::install_control() {
    const std::string P = "/_fakecloud";
    route("POST", P + "/accounts", [this](Call& call) {
        guarded(call, [&] {
            Json j = body_json(call);
            return create_account(text_field(j, "provider"), text_field(j, "email"), text_field(j, "name"), j);
        });
    });
    route("GET", P + "/accounts", [this](Call& call) {
        guarded(call, [&] {
            // Held while the whole list is copied into JSON, so the accounts cannot change under a
            // holder of the same lock halfway through.
            std::lock_guard lock(state_.mutex);
            Json out = Json::array();
            for (const auto& [id, a] : state_.accounts) {
                out.push_back({{"id", a->id}, {"provider", a->provider}, {"email", a->email}, {"name", a->name},
                               {"login_code", a->login_code}});
            }
            return out;
        });
    });
    route("POST", P + "/accounts/([^/]+)/ops", [this](Call& call) {
        guarded(call, [&] { return apply(call.match(1), body_json(call)); });
    });
    route("GET", P + "/accounts/([^/]+)/tree", [this](Call& call) {
        if (call.param("format") == "text") {
            try {
                // The text reply is not JSON, so it cannot go through guarded and catches its
                // errors itself. The 200 set here is overwritten by reply_json when dump or
                // tree_text throws one of the two types below.
                call.res.status = 200;
                call.res.set_content(tree_text(dump(call.match(1))), "text/plain; charset=utf-8");
            } catch (const std::invalid_argument& e) {
                reply_json(call.res, 400, Json{{"error", e.what()}});
            } catch (const std::out_of_range& e) {
                reply_json(call.res, 404, Json{{"error", e.what()}});
            }
            return;
        }
        guarded(call, [&] { return dump(call.match(1)); });
    });
    route("POST", P + "/accounts/([^/]+)/expire-tokens", [this](Call& call) {
        guarded(call, [&] {
            expire_tokens(call.match(1));
            return Json::object();
        });
    });
    route("POST", P + "/accounts/([^/]+)/login-code", [this](Call& call) {
        guarded(call, [&] {
            // Covers both the lookup and the assignment, so the account pointer is used under the
            // same lock that found it.
            std::lock_guard lock(state_.mutex);
            Account* a = state_.account(call.match(1));
            if (!a) throw std::out_of_range("no account " + call.match(1));
            // The new code is also stored on the account, so the account list shows it from now
            // on.
            a->login_code = state_.oauth.issue_standing_code(a->id, provider(a->provider)->client_id());
            return Json{{"login_code", a->login_code}};
        });
    });
    route("POST", P + "/faults", [this](Call& call) {
        guarded(call, [&] {
            Json j = body_json(call);
            // The shape of the reply follows the request: an array of rules gives "ids" in the
            // same order, a single rule gives "id".
            if (j.is_array()) {
                Json ids = Json::array();
                for (const auto& rule : j) ids.push_back(add_fault(rule));
                return Json{{"ids", ids}};
            }
            return Json{{"id", add_fault(j)}};
        });
    });
    route("GET", P + "/faults", [this](Call& call) { guarded(call, [&] { return faults_.list(); }); });
    route("DELETE", P + "/faults", [this](Call& call) {
        guarded(call, [&] {
            clear_faults();
            return Json::object();
        });
    });
    route("DELETE", P + "/faults/([0-9]+)", [this](Call& call) {
        guarded(call, [&] {
            // The pattern lets only digits through, so std::stoi cannot meet other text. A number
            // too large for int makes it throw std::out_of_range, which ends as 404 just like an
            // unknown id.
            if (!faults_.remove(std::stoi(call.match(1)))) throw std::out_of_range("no fault " + call.match(1));
            // Dropping the rule does not by itself wake a request already stalled by it. The call
            // takes no id, so it is not limited to the removed rule.
            release_stalls();
            return Json::object();
        });
    });
    route("GET", P + "/journal", [this](Call& call) {
        guarded(call, [&] {
            std::uint64_t since = 0;
            // Without the parameter the journal is read from 0; text that does not start with a
            // number makes std::stoull throw std::invalid_argument, hence 400.
            if (call.has_param("since")) since = std::stoull(call.param("since"));
            Json out = Json::array();
            for (const auto& e : journal(since)) out.push_back(e.to_json());
            return out;
        });
    });
    route("DELETE", P + "/journal", [this](Call& call) {
        guarded(call, [&] {
            clear_journal();
            return Json::object();
        });
    });
    route("POST", P + "/clock", [this](Call& call) {
        guarded(call, [&] {
            Json j = body_json(call);
            // The two fields add up: advance_s 2 with advance_ms 500 moves the clock by 2500 ms.
            // Only the sum is checked for being negative, and an empty body moves it by 0.
            long long ms = j.value("advance_ms", 0LL) + 1000 * j.value("advance_s", 0LL);
            if (ms < 0) throw std::invalid_argument("the clock only moves forward");
            advance_clock(std::chrono::milliseconds(ms));
            // Read after the advance, so the caller gets the new time.
            return Json{{"now", format_time(state_.now())}};
        });
    });
    route("POST", P + "/reset", [this](Call& call) {
        guarded(call, [&] {
            reset();
            return Json::object();
        });
    });
    route("GET", P + "/endpoints", [this](Call& call) { guarded(call, [&] { return endpoints(); }); });
}

}  // namespace orvane::fakecloud
