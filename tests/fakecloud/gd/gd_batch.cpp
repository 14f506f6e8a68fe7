// The Drive batch endpoint: a multipart/mixed body of embedded HTTP requests, each run as its own
// call against this server, answered as a multipart/mixed body of embedded responses in order.
#include <strings.h>

#include <httplib.h>

#include "fakecloud/gd/gd_common.h"
#include "fakecloud/gd/gd_provider.h"

namespace orvane::fakecloud::gd {

namespace {

constexpr std::size_t MAX_PARTS = 100;  // Drive's limit per batch

// headers holds the part's own header block, empty when no blank line was found; body holds the
// embedded request as raw text.
struct Part {
    std::string headers;
    std::string body;
};

// Succeeds only on reaching the closing delimiter, so a truncated body gives nullopt, as does a
// missing boundary. A body whose first delimiter is already the closing one gives an empty list,
// which the caller must check separately.
std::optional<std::vector<Part>> parse_multipart(const std::string& content_type, const std::string& body) {
    auto b = content_type.find("boundary=");
    if (b == std::string::npos) return std::nullopt;
    std::string boundary = content_type.substr(b + 9);
    // Later parameters are cut off before the quotes are removed, so "abc"; charset=x becomes abc.
    if (auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
    if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
    const std::string delim = "--" + boundary;
    std::vector<Part> parts;
    std::size_t pos = body.find(delim);
    if (pos == std::string::npos) return std::nullopt;
    while (true) {
        // pos stands on a delimiter at the top of each pass. Stepping over it can reach the end of
        // body but not pass it, so the compares below cannot throw.
        pos += delim.size();
        if (body.compare(pos, 2, "--") == 0) return parts;
        if (body.compare(pos, 2, "\r\n") == 0) pos += 2;
        // The line break before a delimiter belongs to the delimiter, so it is searched for
        // together with it and stays out of the part's content.
        auto next = body.find("\r\n" + delim, pos);
        if (next == std::string::npos) return std::nullopt;
        std::string raw = body.substr(pos, next - pos);
        auto split = raw.find("\r\n\r\n");
        if (split == std::string::npos) parts.push_back({"", raw});
        else parts.push_back({raw.substr(0, split), raw.substr(split + 4)});
        // Skips that line break, putting pos back on the dashes as the next pass expects.
        pos = next + 2;
    }
}

// Header lines "Name: value" of a block, in order.
std::vector<std::pair<std::string, std::string>> header_lines(const std::string& block) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = 0;
    while (start < block.size()) {
        auto end = block.find("\r\n", start);
        std::string line = block.substr(start, end == std::string::npos ? std::string::npos : end - start);
        auto colon = line.find(':');
        // Lines without a colon are ignored. The split is at the first colon, so a value may
        // contain more of them.
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            // For a value made only of spaces the search returns npos, and erase then clears the
            // whole string.
            value.erase(0, value.find_first_not_of(' '));
            out.emplace_back(line.substr(0, colon), value);
        }
        if (end == std::string::npos) break;
        start = end + 2;
    }
    return out;
}

}  // namespace

// No state lock is taken here, and none may be: the embedded requests come back to this server,
// whose handlers lock state.mutex while this one waits for them. The server must also be able to
// serve them during that wait.
void GdProvider::install_batch(FakeCloud& cloud) {
    cloud.route("POST", "/batch/drive/v3", [&cloud](Call& call) {
        auto parts = parse_multipart(call.header("Content-Type"), call.body());
        if (!parts || parts->empty()) {
            return reply_error(call, 400, "badRequest", "Batch requests must be multipart/mixed with at least one part.");
        }
        if (parts->size() > MAX_PARTS) {
            return reply_error(call, 400, "badRequest", "A batch request cannot contain more than 100 calls.");
        }
        httplib::Client self("127.0.0.1", cloud.port());
        self.set_read_timeout(60);
        // The boundary is random so that it is very unlikely to occur in a reply body; the bodies
        // are not searched for it.
        std::string boundary = "batch_" + random_token(24, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
        std::string out;
        for (const auto& part : *parts) {
            // The id comes from the outer part headers, not from the embedded request, and lets
            // the caller pair replies with requests.
            std::string content_id;
            for (const auto& [k, v] : header_lines(part.headers)) {
                if (strcasecmp(k.c_str(), "Content-ID") == 0) content_id = v;
            }
            // The embedded request: request line, headers, blank line, body.
            const std::string& inner = part.body;
            auto line_end = inner.find("\r\n");
            std::string request_line = inner.substr(0, line_end);
            std::string rest = line_end == std::string::npos ? "" : inner.substr(line_end + 2);
            auto head_end = rest.find("\r\n\r\n");
            std::string inner_headers = head_end == std::string::npos ? rest : rest.substr(0, head_end);
            std::string inner_body = head_end == std::string::npos ? "" : rest.substr(head_end + 4);
            auto sp1 = request_line.find(' ');
            // A request line without a version has no second space, and the target then runs to
            // the end of the line.
            auto sp2 = request_line.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
            std::string status_line, reply_type = "application/json; charset=UTF-8", reply_body;
            // A malformed part gets its own 400 and the loop goes on, so there is still one reply
            // for each part, in order.
            if (sp1 == std::string::npos) {
                status_line = "HTTP/1.1 400 Bad Request";
                reply_body = error_body(400, "badRequest", "Bad embedded request line.").dump();
            } else {
                std::string method = request_line.substr(0, sp1);
                std::string target = request_line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
                // An absolute URL is cut down to its path and query, so the call goes to this
                // server whatever host was named. A URL with no path becomes "/".
                if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
                    auto slash = target.find('/', target.find("//") + 2);
                    target = slash == std::string::npos ? "/" : target.substr(slash);
                }
                httplib::Headers headers;
                bool has_auth = false;
                std::string type = "application/json";
                for (const auto& [k, v] : header_lines(inner_headers)) {
                    // The type is held apart from the other headers because the client calls with
                    // a body take it as an argument of their own.
                    if (strcasecmp(k.c_str(), "Content-Type") == 0) {
                        type = v;
                        continue;
                    }
                    if (strcasecmp(k.c_str(), "Authorization") == 0) has_auth = true;
                    headers.emplace(k, v);
                }
                // Outer headers such as Authorization apply to every part that does not set its own.
                if (!has_auth && call.req.has_header("Authorization")) {
                    headers.emplace("Authorization", call.header("Authorization"));
                }
                auto send = [&]() -> httplib::Result {
                    if (method == "DELETE") return self.Delete(target, headers, inner_body, type);
                    if (method == "POST") return self.Post(target, headers, inner_body, type);
                    if (method == "PATCH") return self.Patch(target, headers, inner_body, type);
                    if (method == "PUT") return self.Put(target, headers, inner_body, type);
                    return self.Get(target, headers);
                };
                httplib::Result res = send();
                // An empty result means no HTTP response came back at all, for example after a
                // timeout. Error statuses from a handler take the other branch and are passed
                // through.
                if (!res) {
                    status_line = "HTTP/1.1 503 Service Unavailable";
                    reply_body = error_body(503, "backendError", "Backend Error").dump();
                } else {
                    status_line = "HTTP/1.1 " + std::to_string(res->status) + " " +
                                  (res->status < 300 ? "OK" : res->status < 500 ? "Client Error" : "Server Error");
                    // This replaces the JSON default even with an empty string, and the header is
                    // then left out of the part below.
                    reply_type = res->get_header_value("Content-Type");
                    reply_body = res->body;
                }
            }
            out += "--" + boundary + "\r\nContent-Type: application/http\r\n";
            if (!content_id.empty()) {
                std::string id = content_id;
                // The angle brackets are removed before the prefix goes in: <item1> becomes
                // <response-item1>.
                if (id.size() >= 2 && id.front() == '<') id = id.substr(1, id.size() - 2);
                out += "Content-ID: <response-" + id + ">\r\n";
            }
            out += "\r\n" + status_line + "\r\n";
            if (!reply_type.empty()) out += "Content-Type: " + reply_type + "\r\n";
            // The length counts the bytes of the body alone; the final line break belongs to the
            // delimiter that follows.
            out += "Content-Length: " + std::to_string(reply_body.size()) + "\r\n\r\n" + reply_body + "\r\n";
        }
        out += "--" + boundary + "--\r\n";
        // The batch itself answers 200 even when parts failed, so callers must read the status
        // line of each part.
        call.res.status = 200;
        call.res.set_content(out, "multipart/mixed; boundary=" + boundary);
    });
}

}  // namespace orvane::fakecloud::gd
