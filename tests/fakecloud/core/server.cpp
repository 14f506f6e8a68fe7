/*
 * Runs the HTTP server behind all fake providers. Every route registered through route() ends in
 * dispatch(), which journals the request, lets a matching fault answer or alter it, runs the
 * handler and completes the journal entry; requests under /_fakecloud/ skip both journal and
 * faults. The constructor installs the control and provider routes, and start() adds the catch-all
 * routes, binds and listens on its own thread until stop(). Accounts, grants and blobs are guarded
 * by state_.mutex, while delays and stalls wait on stall_mutex_ and its generation counter.
 */
#include "fakecloud/core/server.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <httplib.h>
#include <strings.h>

#include "sync/cloud/hashes/hashes.h"

namespace orvane::fakecloud {

bool Call::has_param(const std::string& name) const { return req.has_param(name); }

// The fallback is for an absent parameter only; one sent with no value returns "".
std::string Call::param(const std::string& name, const std::string& fallback) const {
    return req.has_param(name) ? req.get_param_value(name) : fallback;
}

std::string Call::header(const std::string& name) const { return req.get_header_value(name); }

// Index 0 is the whole path and captures start at 1; an index past the last gives "". A '+' stays
// a plus, since it means a space in queries, not in paths.
std::string Call::match(std::size_t i) const {
    return i < req.matches.size() ? url_decode(req.matches[i].str(), false) : std::string();
}

std::string Call::body() const { return req.body; }

// Works for both kinds of route. On a plain route the body is already in memory and journaled by
// dispatch(), so it is handed over in one piece. On a streaming route it is read here, and hashed
// and counted on the way. With a sink, out is left untouched.
bool Call::read_body(std::string& out, const std::function<bool(const char*, std::size_t)>& sink) {
    if (!reader) {
        if (sink) return sink(req.body.data(), req.body.size());
        out = req.body;
        return true;
    }
    sync::hashes::EvpHasher digest(sync::hashes::EvpHasher::Algorithm::SHA256);
    std::uint64_t size = 0;
    bool ok = (*reader)([&](const char* data, std::size_t n) {
        // Hashing comes before the sink, so a piece the sink refuses is still counted. Returning
        // false stops the reading, and the journal then describes the bytes received so far.
        digest.update(data, n);
        size += n;
        if (sink) return sink(data, n);
        out.append(data, n);
        return true;
    });
    cloud.journal_seq_body(journal_seq, size, digest.hex_digest());
    return ok;
}

FakeCloud::FakeCloud() : FakeCloud(Options{}) {}

FakeCloud::FakeCloud(Options options) : options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
    // A lower setting is raised: asking for 8 threads still gives 64.
    int threads = std::max(options_.threads, 64);
    // Streams and stalls hold a worker each; the default eight would starve.
    server_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
    // Headers and body leave in separate writes: without this, each answer waits out the
    // client's delayed acknowledgement (about 40 ms a request on loopback).
    server_->set_tcp_nodelay(true);
    server_->set_keep_alive_max_count(1000);
    server_->set_keep_alive_timeout(5);
    server_->set_read_timeout(30);
    server_->set_write_timeout(30);
    // An exception that escapes a handler becomes a JSON 500 with its text; one not derived from
    // std::exception keeps the generic message.
    server_->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "internal error";
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        reply_json(res, 500, Json{{"error", {{"code", 500}, {"message", what}}}});
    });
    install_control();
    install_providers(*this);
}

// Destroying a std::thread that is still joinable ends the process, so the server is stopped and
// joined first.
FakeCloud::~FakeCloud() { stop(); }

// With port 0 in the options, the real port is known only after start() has bound it.
std::string FakeCloud::url() const { return "http://" + options_.host + ":" + std::to_string(port_.load()); }

void FakeCloud::add_provider(std::unique_ptr<Provider> provider) {
    provider->install(*this);
    std::lock_guard lock(state_.mutex);
    // A provider with an empty client_id gets no OAuth client, so no token can be issued through
    // it.
    if (!provider->client_id().empty()) state_.oauth.add_client(provider->oauth_client());
    providers_.push_back(std::move(provider));
}

Provider* FakeCloud::provider(const std::string& key) const {
    for (const auto& p : providers_) {
        if (p->key() == key) return p.get();
    }
    return nullptr;
}

int FakeCloud::start() {
    // A second call while running returns the port already in use.
    if (thread_.joinable()) return port_;
    // httplib tries routes in the order they were registered, so the catch-all must come after all
    // the others.
    install_fallback();
    int port = options_.port;
    // Binding happens on the calling thread, so a failure can be thrown to the caller and the port
    // is known before start() returns.
    if (port == 0) {
        port = server_->bind_to_any_port(options_.host);
        if (port <= 0) throw std::runtime_error("fakecloud cannot bind to " + options_.host);
    } else if (!server_->bind_to_port(options_.host, port)) {
        throw std::runtime_error("fakecloud cannot bind to " + options_.host + ":" + std::to_string(port));
    }
    port_ = port;
    {
        std::lock_guard lock(stall_mutex_);
        // stop() leaves this flag set, and while it is set every stall and delay returns at once.
        stopping_ = false;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    return port;
}

// Order matters: stalled workers are woken and providers let go of their streams before the join,
// because the listening thread waits for its workers to finish. A second call finds no joinable
// thread and only repeats the signals.
void FakeCloud::stop() {
    {
        std::lock_guard lock(stall_mutex_);
        stopping_ = true;
        ++stall_generation_;
    }
    stall_cv_.notify_all();
    for (auto& p : providers_) p->stop();
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

// A counter rather than a flag frees the requests waiting now without affecting later ones: a
// stall that began at generation 3 wakes at 4, and one that begins then waits for 5. It changes
// under the lock so that a waiter cannot miss it.
void FakeCloud::release_stalls() {
    {
        std::lock_guard lock(stall_mutex_);
        ++stall_generation_;
    }
    stall_cv_.notify_all();
}

void FakeCloud::stall_until_released() {
    std::unique_lock lock(stall_mutex_);
    auto generation = stall_generation_;
    // A stall never outlives ten minutes, so a forgotten fault cannot pin a worker for ever.
    stall_cv_.wait_for(lock, std::chrono::minutes(10),
                       [&] { return stopping_ || stall_generation_ != generation; });
}

void FakeCloud::route(const std::string& method, const std::string& pattern, Handler handler, bool streaming) {
    // httplib keeps its own copies of the callbacks, so they share a single Handler through this
    // pointer.
    auto h = std::make_shared<Handler>(std::move(handler));
    auto plain = [this, h, method](const httplib::Request& req, httplib::Response& res) {
        dispatch(method, *h, req, res, nullptr);
    };
    auto with_reader = [this, h, method](const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& reader) {
        dispatch(method, *h, req, res, &reader);
    };
    // Only POST, PUT and PATCH honour streaming; with it httplib leaves the body unread and passes
    // a reader instead. HEAD needs no branch, as httplib serves it through the GET routes.
    if (method == "GET") server_->Get(pattern, plain);
    else if (method == "DELETE") server_->Delete(pattern, plain);
    else if (method == "OPTIONS") server_->Options(pattern, plain);
    else if (method == "POST") streaming ? (void)server_->Post(pattern, with_reader) : (void)server_->Post(pattern, plain);
    else if (method == "PUT") streaming ? (void)server_->Put(pattern, with_reader) : (void)server_->Put(pattern, plain);
    else if (method == "PATCH") streaming ? (void)server_->Patch(pattern, with_reader) : (void)server_->Patch(pattern, plain);
    else throw std::invalid_argument("fakecloud cannot route method " + method);
}

void FakeCloud::dispatch(const std::string& method, Handler& handler, const httplib::Request& req,
                         httplib::Response& res, const httplib::ContentReader* reader) {
    // Byte ranges are the providers' business (their 206 and 416 answers differ); keep the
    // library from cutting bodies on its own.
    const_cast<httplib::Request&>(req).ranges.clear();
    // A HEAD request arrives through a GET route, so the real method is restored for the journal
    // and for fault matching.
    const std::string real_method = req.method == "HEAD" ? "HEAD" : method;

    JournalEntry entry;
    entry.method = real_method;
    entry.path = req.path;
    auto q = req.target.find('?');
    entry.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
        // httplib adds these four entries to the headers itself; the client never sent them, so
        // they stay out of the journal.
        if (strcasecmp(k.c_str(), "REMOTE_ADDR") == 0 || strcasecmp(k.c_str(), "REMOTE_PORT") == 0 ||
            strcasecmp(k.c_str(), "LOCAL_ADDR") == 0 || strcasecmp(k.c_str(), "LOCAL_PORT") == 0) {
            continue;
        }
        entry.headers.emplace_back(k, v);
    }
    // A streamed body has not been read yet; read_body() fills in its size and digest later.
    if (!reader) {
        entry.body_size = req.body.size();
        entry.body_sha256 = sha256_hex(req.body);
    }
    bool control = req.path.rfind("/_fakecloud/", 0) == 0;
    // Journal numbers start at 1, so 0 can mean "not journaled", and the later journal calls are
    // skipped for it.
    std::uint64_t seq = control ? 0 : journal_.begin(std::move(entry));

    Call call{req, res, base_url(req, url()), *this, reader, seq};
    std::optional<Fault> fault;
    // For "/a?x=1" the '?' is at 2 and the query is taken from 3, "x=1". Without a '?' the cut
    // starts at the end of the target and gives "".
    if (!control) fault = faults_.match(real_method, req.path, req.target.substr(q == std::string::npos ? req.target.size() : q + 1));
    // A fault that answers by itself skips the handler but still goes through the second step, so
    // a replaced status can also be stalled or cut short.
    if (fault && apply_fault_before(*fault, call)) {
        apply_fault_after(*fault, call);
        if (seq) journal_.finish(seq, res.status, std::to_string(fault->id));
        return;
    }
    handler(call);
    if (fault) apply_fault_after(*fault, call);
    // This records the status as set so far; httplib writes the response only after dispatch()
    // returns.
    if (seq) journal_.finish(seq, res.status, fault ? std::to_string(fault->id) : "");
}

void FakeCloud::journal_seq_body(std::uint64_t seq, std::uint64_t size, std::string sha256) {
    if (seq) journal_.set_body(seq, size, std::move(sha256));
}

// True when the fault answered the request itself (the real handler is skipped).
bool FakeCloud::apply_fault_before(const Fault& fault, Call& call) {
    // Only stop() ends a delay early; release_stalls() does not, since the condition ignores the
    // generation. The wait gives up the mutex, so delayed requests do not hold up each other.
    if (fault.delay_ms > 0) {
        std::unique_lock lock(stall_mutex_);
        stall_cv_.wait_for(lock, std::chrono::milliseconds(fault.delay_ms), [&] { return stopping_; });
    }
    if (fault.bad_status_line) {
        // Two digits where the status line needs three: no HTTP client accepts it.
        call.res.status = 99;
        call.res.set_content("", "text/plain");
        return true;
    }
    // When several answers are configured, a bad status line wins over a redirect, and a redirect
    // over a plain status.
    if (!fault.redirect.empty()) {
        std::string target = fault.redirect[0] == '/' ? call.base + fault.redirect : fault.redirect;
        // 307 makes the client repeat the same method and body at the new address. A target
        // starting with '/' is made absolute on the base the client used.
        call.res.status = 307;
        call.res.set_header("Location", target);
        return true;
    }
    if (fault.status) {
        call.res.status = fault.status;
        std::string type = "text/plain";
        for (const auto& [k, v] : fault.headers) {
            // The type is passed to set_content() below instead of being set as a separate header.
            if (strcasecmp(k.c_str(), "Content-Type") == 0) type = v;
            else call.res.set_header(k, v);
        }
        call.res.set_content(fault.body, type);
        return true;
    }
    return false;
}

void FakeCloud::apply_fault_after(const Fault& fault, Call& call) {
    auto& res = call.res;
    // With a status, the headers belong to the replacement answer built in apply_fault_before();
    // set_header() appends, so setting them again would send them twice.
    if (!fault.status) {
        for (const auto& [k, v] : fault.headers) res.set_header(k, v);
    }
    // The announced length and type are kept but the content is dropped. The client sees complete
    // headers, then nothing until the stall is released, when returning false makes httplib break
    // off the response.
    if (fault.stall_after_headers) {
        std::size_t length = res.content_provider_ ? res.content_length_ : res.body.size();
        std::string type = res.get_header_value("Content-Type");
        res.body.clear();
        res.content_provider_ = nullptr;
        auto provider = [this](std::size_t, std::size_t, httplib::DataSink&) {
            stall_until_released();
            return false;
        };
        // A zero length means an empty or chunked answer; chunked encoding gives the client a body
        // to wait for even then.
        if (length) {
            res.set_content_provider(length, type, provider);
        } else {
            res.set_chunked_content_provider(type, [provider](std::size_t off, httplib::DataSink& sink) {
                return provider(off, 0, sink);
            });
        }
        return;
    }
    // A negative value means no cut, and 0 cuts before the first body byte. A stall has already
    // returned above, so it takes precedence.
    if (fault.close_after_bytes >= 0) {
        auto limit = static_cast<std::size_t>(fault.close_after_bytes);
        std::string type = res.get_header_value("Content-Type");
        if (!res.content_provider_) {
            // The content is sent after this function has returned, so the callback shares
            // ownership of the bytes.
            auto body = std::make_shared<std::string>(std::move(res.body));
            res.body.clear();
            // The full length is still announced. With a 100-byte body and a limit of 30, the
            // first call sends min(100, 30, 100) = 30 bytes and the next, at offset 30, returns
            // false, so the client is left 70 bytes short.
            res.set_content_provider(body->size(), type,
                                     [body, limit](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                         if (offset >= limit) return false;
                                         std::size_t n = std::min({length, limit - offset, body->size() - offset});
                                         return sink.write(body->data() + offset, n);
                                     });
        } else {
            auto inner = res.content_provider_;
            // A body produced on the fly is cut by wrapping its producer in a sink that counts.
            // The producer may write several times per call, so written adds up within one call
            // while offset covers the earlier ones.
            res.content_provider_ = [inner, limit](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                if (offset >= limit) return false;
                std::size_t written = 0;
                bool cut = false;
                httplib::DataSink proxy;
                proxy.write = [&](const char* data, std::size_t n) {
                    // At limit 1000 and offset 900, a first piece of 250 bytes has room for 100:
                    // those are sent, then false tells the producer to stop.
                    std::size_t room = limit - offset - written;
                    std::size_t take = std::min(n, room);
                    if (take && !sink.write(data, take)) return false;
                    written += take;
                    if (take < n) {
                        cut = true;
                        return false;
                    }
                    return true;
                };
                proxy.is_writable = sink.is_writable;
                proxy.done = sink.done;
                bool ok = inner(offset, length, proxy);
                // Reaching the limit exactly also returns false, even when no piece was cut.
                return ok && !cut && offset + written < limit;
            };
        }
    }
}

void FakeCloud::install_fallback() {
    // The routes outlive a stop(), so a restart must not register them twice.
    if (fallback_installed_) return;
    fallback_installed_ = true;
    auto not_found = [](Call& call) {
        reply_json(call.res, 404,
                   Json{{"error", {{"code", 404}, {"message", "fakecloud has no route for " + call.req.path}}}});
    };
    for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
        // Going through route() means that unmatched requests are journaled and open to faults as
        // well.
        route(method, ".*", not_found);
    }
}

Json FakeCloud::create_account(const std::string& provider_key, const std::string& email, const std::string& name,
                               const Json& options) {
    Provider* p = provider(provider_key);
    if (p && !p->has_accounts()) throw std::invalid_argument("\"" + provider_key + "\" has no accounts");
    if (!p) throw std::invalid_argument("unknown provider \"" + provider_key + "\"");
    if (email.empty() || email.find('@') == std::string::npos) {
        throw std::invalid_argument("an account needs an e-mail address");
    }
    // Held from the duplicate check to the insertion, so two calls with the same address cannot
    // both succeed.
    std::lock_guard lock(state_.mutex);
    if (state_.account_by_email(provider_key, email)) {
        throw std::invalid_argument("an account " + email + " already exists for " + provider_key);
    }
    auto account = std::make_unique<Account>();
    account->provider = provider_key;
    account->email = email;
    // An account without a name takes the part of its address before the '@'.
    account->name = name.empty() ? email.substr(0, email.find('@')) : name;
    if (options.is_object()) account->options = options;
    // This sets the account's id, which the login code and the map key below depend on.
    p->init_account(*account);
    account->login_code = state_.oauth.issue_standing_code(account->id, p->client_id());
    // Built before the account is moved into the map, because the pointer is null afterwards.
    Json out = {{"id", account->id}, {"provider", provider_key}, {"email", account->email},
                {"name", account->name}, {"login_code", account->login_code}};
    state_.accounts[account->id] = std::move(account);
    return out;
}

// An array is applied in order under one lock, so other lock holders never see it half done. If an
// operation throws, the earlier ones are not undone here.
Json FakeCloud::apply(const std::string& account_id, const Json& op) {
    std::lock_guard lock(state_.mutex);
    Account* account = state_.account(account_id);
    if (!account) throw std::out_of_range("no account " + account_id);
    Provider* p = provider(account->provider);
    if (op.is_array()) {
        Json out = Json::array();
        for (const auto& one : op) out.push_back(p->apply(*account, one));
        return out;
    }
    return p->apply(*account, op);
}

Json FakeCloud::dump(const std::string& account_id) {
    std::lock_guard lock(state_.mutex);
    Account* account = state_.account(account_id);
    if (!account) throw std::out_of_range("no account " + account_id);
    // No null check is needed, as create_account() admits known providers only.
    return provider(account->provider)->dump(*account);
}

int FakeCloud::add_fault(const Json& rule) { return faults_.add(Fault::from_json(rule)); }

void FakeCloud::clear_faults() {
    faults_.clear();
    // Removing the rules does not wake requests they have already stalled, so those are released
    // too.
    release_stalls();
}

void FakeCloud::expire_tokens(const std::string& account_id) {
    std::lock_guard lock(state_.mutex);
    state_.oauth.expire_access_tokens(account_id);
}

// Clears what tests leave behind but keeps the providers, their routes and their OAuth clients, so
// the running server can be used again at once.
void FakeCloud::reset() {
    clear_faults();
    journal_.clear();
    {
        std::lock_guard lock(state_.mutex);
        state_.accounts.clear();
        state_.oauth.clear();
        state_.blobs.clear();
        state_.reset_clock();
    }
    // Outside the state lock: a provider's own lock is never taken inside it.
    for (const auto& p : providers_) p->reset();
}

Json FakeCloud::endpoints() const {
    Json out = Json::object();
    for (const auto& p : providers_) out[p->key()] = p->endpoints(url());
    out["control_url"] = url() + "/_fakecloud";
    return out;
}

// Writes a sibling file and renames it over the target, so a reader polling for the path never
// finds half a document.
void FakeCloud::write_endpoints(const std::string& path) const {
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << endpoints().dump(2) << "\n";
        // The flush brings out write errors, and a failed open ends here as well. The enclosing
        // scope closes the file before the rename.
        if (!out.flush()) throw std::runtime_error("cannot write " + tmp);
    }
    std::filesystem::rename(tmp, path);
}

}  // namespace orvane::fakecloud
