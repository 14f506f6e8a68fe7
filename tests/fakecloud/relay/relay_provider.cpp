// The connect page, the relay's REST and event-stream endpoints, and the relay's control routes.
#include "fakecloud/relay/relay_provider.h"

#include <nettle/aes.h>
#include <nettle/eax.h>

#include <httplib.h>

#include "fakecloud/dx/dx_provider.h"
#include "fakecloud/gd/gd_provider.h"
#include "fakecloud/od/od_provider.h"
#include "sync/cloud/crypto.h"

namespace orvane::fakecloud::relay {

namespace {

// Checked after each wait rather than by a timer, so a stream can outlive it by one keep-alive
// interval: with the default 30000 ms, about ten and a half minutes.
constexpr auto LONGEST_STREAM = std::chrono::minutes(10);

// Works one character at a time, so "a&b" becomes "a&amp;b" and its own output is not escaped
// again. Single quotes pass through, so attributes filled with the result must be written in
// double quotes.
std::string html_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// The title is escaped here, but the body goes in as markup: callers must run html_escape over any
// text they put in it.
void page(Call& call, int status, const std::string& title, const std::string& body) {
    call.res.status = status;
    call.res.set_content("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + html_escape(title) +
                             "</title></head><body><h1>" + html_escape(title) + "</h1>\n" + body + "\n</body></html>\n",
                         "text/html; charset=utf-8");
}

// One data line is enough because dump() without an indent gives a single line and escapes
// newlines inside strings. The blank line ends the event for the reader.
std::string event(const std::string& name, const Json& data) {
    return "event: " + name + "\ndata: " + data.dump() + "\n\n";
}

}  // namespace

std::string eax_seal(const std::string& key, const std::string& nonce, const std::string& plain) {
    // Nettle takes only a pointer and reads 32 bytes from it, so a shorter key would be read past
    // its end.
    if (key.size() != AES256_KEY_SIZE) throw std::invalid_argument("the key must be 32 bytes");
    aes256_ctx cipher;
    aes256_set_encrypt_key(&cipher, reinterpret_cast<const std::uint8_t*>(key.data()));
    // EAX runs the block cipher in the encrypt direction only. The cast fits the AES function to
    // nettle's generic signature, whose context is an untyped pointer.
    auto* f = reinterpret_cast<nettle_cipher_func*>(aes256_encrypt);
    eax_key ekey;
    eax_ctx ctx;
    eax_set_key(&ekey, &cipher, f);
    eax_set_nonce(&ctx, &ekey, &cipher, f, nonce.size(), reinterpret_cast<const std::uint8_t*>(nonce.data()));
    // Room for the ciphertext, as long as the plaintext, and the 16-byte tag after it: 100 bytes
    // in give 116 out.
    std::string out(plain.size() + EAX_DIGEST_SIZE, '\0');
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
    eax_encrypt(&ctx, &ekey, &cipher, f, plain.size(), dst, reinterpret_cast<const std::uint8_t*>(plain.data()));
    // The tag covers what eax_encrypt has processed, so it must come after that call.
    eax_digest(&ctx, &ekey, &cipher, f, EAX_DIGEST_SIZE, dst + plain.size());
    return out;
}

Json RelayProvider::endpoints(const std::string& base) const {
    return {{"connect_url", base + "/connect"}, {"relay_url", base}};
}

void RelayProvider::reset() {
    {
        std::lock_guard lock(mutex_);
        records_.clear();
        deleted_.clear();
        keepalive_ms_ = 30000;
        // Counts up instead of going back to zero, so that a waiting stream sees a value other
        // than its snapshot and wakes. Finding no record, it sends a keep-alive and waits with the
        // restored interval.
        ++generation_;
    }
    changed_.notify_all();
}

void RelayProvider::stop() {
    {
        std::lock_guard lock(mutex_);
        // Nothing in this class clears the flag, reset() included. A stream opened afterwards
        // sends its first event and then ends.
        stopping_ = true;
        ++generation_;
    }
    changed_.notify_all();
}

// Replaces an earlier record of the same login. A stream that has already sent its patch does not
// send the new value.
void RelayProvider::write(const std::string& login_id, const Json& record) {
    {
        std::lock_guard lock(mutex_);
        records_[login_id] = record;
        ++generation_;
    }
    changed_.notify_all();
}

// Returns a copy made under the lock, so the caller may use it while other threads write or
// delete.
std::optional<Json> RelayProvider::record(const std::string& login_id) const {
    std::lock_guard lock(mutex_);
    auto it = records_.find(login_id);
    if (it == records_.end()) return std::nullopt;
    return it->second;
}

void RelayProvider::install(FakeCloud& cloud) {
    cloud_ = &cloud;
    install_connect(cloud);
    install_relay(cloud);
}

void RelayProvider::install_connect(FakeCloud& cloud) {
    cloud.route("GET", "/connect/([A-Za-z0-9]+)", [this, &cloud](Call& call) {
        std::string login_id = call.match(1);
        std::string key = call.param("key");
        std::string cloud_key = call.param("cloud");
        std::string nonce;
        try {
            nonce = cloud::base64_decode(call.param("nonce"));
        } catch (const std::exception&) {
            return page(call, 400, "Login failed", "<p>The nonce is not Base64.</p>");
        }
        // The characters themselves serve as the AES-256 key, with no decoding. Checking here
        // turns a bad length into a page instead of an exception from eax_seal.
        if (key.size() != 32) return page(call, 400, "Login failed", "<p>The key must be 32 characters.</p>");
        if (nonce.empty()) return page(call, 400, "Login failed", "<p>The nonce is missing.</p>");
        std::string method = call.param("code_challenge_method", "plain");
        if (call.param("code_challenge").empty() || (method != "S256" && method != "plain")) {
            return page(call, 400, "Login failed", "<p>A PKCE code challenge (S256 or plain) is required.</p>");
        }
        std::string client_id, client_secret;
        // Held as Json so that it can be null in the payload, which a string could not express.
        Json redirect_uri = call.base + "/auth-login";
        if (cloud_key == "gd") {
            client_id = gd::CLIENT_ID;
            client_secret = gd::CLIENT_SECRET;
        } else if (cloud_key == "od") {
            client_id = od::CLIENT_ID;
        } else if (cloud_key == "dx") {
            client_id = dx::CLIENT_ID;
            client_secret = dx::CLIENT_SECRET;
            redirect_uri = nullptr;  // Dropbox logins name no redirect address
        } else {
            return page(call, 400, "Login failed", "<p>Unknown cloud \"" + html_escape(cloud_key) + "\".</p>");
        }
        State& state = cloud.state();
        std::string code_text;
        std::string email;
        {
            // Held from the account lookup until the code is issued, because the raw account
            // pointers refer to shared state. It is released before write() takes the relay's own
            // mutex.
            std::lock_guard lock(state.mutex);
            std::vector<Account*> candidates;
            for (auto& [id, a] : state.accounts) {
                if (a->provider == cloud_key) candidates.push_back(a.get());
            }
            Account* account = nullptr;
            // A hint switches off the single-account shortcut: with one account and a hint that
            // finds none, the visitor gets the list, not a login.
            if (call.has_param("login_hint")) account = state.account_by_email(cloud_key, call.param("login_hint"));
            else if (candidates.size() == 1) account = candidates.front();
            if (!account) {
                std::string list;
                for (Account* a : candidates) {
                    // The target already has a query, since the key check above has passed, so "&"
                    // is enough to add the hint. The link repeats the same key, nonce and
                    // challenge.
                    list += "<li><a href=\"" + html_escape(call.req.target + "&login_hint=" + url_encode(a->email)) +
                            "\">" + html_escape(a->email) + "</a></li>";
                }
                return page(call, candidates.empty() ? 400 : 200, "Choose an account",
                            candidates.empty() ? "<p>No account of that cloud exists on this fake.</p>"
                                               : "<ul>" + list + "</ul>");
            }
            AuthCode code;
            code.account_id = account->id;
            code.client_id = client_id;
            code.redirect_uri = redirect_uri.is_string() ? redirect_uri.get<std::string>() : "";
            code.code_challenge = call.param("code_challenge");
            code.challenge_method = method;
            code.expires = state.now() + std::chrono::minutes(10);
            code_text = state.oauth.issue_code(code);
            // Swaps the first two characters for "M.", so a code "xy123" would go out as "M.123".
            if (cloud_key == "od") code_text = "M." + code_text.substr(2);
            email = account->email;
        }
        Json payload = {{"api_id", client_id},
                        {"api_secret", client_secret.empty() ? Json(nullptr) : Json(client_secret)},
                        {"redirect_uri", redirect_uri},
                        {"code", code_text}};
        std::string sealed = eax_seal(key, nonce, payload.dump());
        // Base64 because JSON cannot carry raw bytes. The record is stored before the page is
        // answered, so whoever has received the page can fetch the record at once.
        write(login_id, Json{{"auth_data", cloud::base64_encode(sealed)}});
        page(call, 200, "You are signed in",
             "<p>Signed in as <span id=\"email\">" + html_escape(email) + "</span>. You can close this window.</p>");
    });

    cloud.route("GET", "/auth-login", [](Call& call) {
        page(call, 200, "Signing in", "<p>Return to the application.</p>");
    });
}

void RelayProvider::install_relay(FakeCloud& cloud) {
    // One address serves two kinds of reader, told apart by the Accept header. A plain GET answers
    // 200 with null when there is no record, not 404.
    cloud.route("GET", "/logins/([A-Za-z0-9]+)\\.json", [this](Call& call) {
        std::string login_id = call.match(1);
        if (call.header("Accept").find("text/event-stream") == std::string::npos) {
            auto value = record(login_id);
            return reply_json(call.res, 200, value ? *value : Json(nullptr));
        }
        // Shared because the callback runs again and again after this handler has returned, and
        // std::function needs it to be copyable.
        struct Stream {
            bool opened = false;
            bool patched = false;
            std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
        };
        auto stream = std::make_shared<Stream>();
        call.res.set_header("Cache-Control", "no-cache");
        call.res.set_chunked_content_provider(
            "text/event-stream; charset=utf-8", [this, login_id, stream](std::size_t, httplib::DataSink& sink) {
                if (!stream->opened) {
                    stream->opened = true;
                    // The stream opens with the value the client is assumed to have: nothing yet.
                    std::string first = event("put", Json{{"path", "/"}, {"data", nullptr}});
                    return sink.write(first.data(), first.size());
                }
                std::unique_lock lock(mutex_);
                // Taken under the same lock as the check for a record, so a write cannot slip in
                // between unnoticed. The counter covers all logins: a write for another one also
                // ends the wait and brings an early keep-alive.
                auto generation = generation_;
                auto ready = [&] { return !stream->patched && records_.count(login_id); };
                // A record written before the stream was opened skips the wait and follows
                // directly after the first event.
                if (!ready() && !stopping_) {
                    changed_.wait_for(lock, std::chrono::milliseconds(keepalive_ms_),
                                      [&] { return stopping_ || generation_ != generation; });
                }
                // Tested before the record, so a stopping server ends the stream even if a patch
                // is due.
                if (stopping_ || std::chrono::steady_clock::now() - stream->start > LONGEST_STREAM) {
                    lock.unlock();
                    sink.done();
                    return true;
                }
                std::string text;
                if (ready()) {
                    // Each stream sends one patch; from then on it sends keep-alives until the
                    // reader leaves or the stream ends.
                    stream->patched = true;
                    text = event("patch", Json{{"path", "/"}, {"data", records_.at(login_id)}});
                } else {
                    text = event("keep-alive", nullptr);
                }
                // The text is complete by now, so a slow reader does not hold up writers or other
                // streams during the send.
                lock.unlock();
                return sink.write(text.data(), text.size());
            });
    });

    // The id is journalled on each request, even when there was no record to erase, so a repeated
    // delete appears twice.
    cloud.route("DELETE", "/logins/([A-Za-z0-9]+)\\.json", [this](Call& call) {
        {
            std::lock_guard lock(mutex_);
            records_.erase(call.match(1));
            deleted_.push_back(call.match(1));
        }
        call.res.status = 200;
        call.res.set_content("null", "application/json; charset=utf-8");
    });

    // Control: keep-alive interval, records written by hand (e.g. a payload whose tag fails),
    // and what was deleted.
    cloud.route("POST", "/_fakecloud/relay/settings", [this](Call& call) {
        try {
            Json j = Json::parse(call.body());
            std::lock_guard lock(mutex_);
            // A missing field keeps the current value, so posting {} just reads the setting. Zero
            // and negative values become 1, which keeps the stream from looping without a pause. A
            // wait already under way keeps its old length.
            keepalive_ms_ = std::max(1LL, j.value("keepalive_ms", keepalive_ms_));
            reply_json(call.res, 200, Json{{"keepalive_ms", keepalive_ms_}});
        } catch (const Json::exception& e) {
            reply_json(call.res, 400, Json{{"error", e.what()}});
        }
    });
    cloud.route("POST", "/_fakecloud/relay/logins/([A-Za-z0-9]+)", [this](Call& call) {
        try {
            // The body is parsed before write() is entered, so malformed JSON answers 400 and
            // leaves the old record in place.
            write(call.match(1), Json::parse(call.body()));
            reply_json(call.res, 200, Json::object());
        } catch (const Json::exception& e) {
            reply_json(call.res, 400, Json{{"error", e.what()}});
        }
    });
    cloud.route("GET", "/_fakecloud/relay/logins", [this](Call& call) {
        std::lock_guard lock(mutex_);
        reply_json(call.res, 200, Json{{"records", records_}, {"deleted", deleted_}});
    });
}

}  // namespace orvane::fakecloud::relay
