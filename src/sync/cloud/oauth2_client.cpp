/*
 * Sends the OAuth2 token and user-information requests, and keeps one access token fresh for many
 * callers. The free functions build a request through the provider, send it and turn a refusal
 * into a typed error. OAuth2Client runs a single refresher task that publishes each outcome in a
 * shared Pending, while get_token reads or waits on it and trigger_refresh or update_account wakes
 * the task early. Client, task and waiting callers share one State, so it lives until the last of
 * them lets go. The client must be opened before tokens are asked for, and it cannot be reopened
 * once closed.
 */
#include "sync/cloud/oauth2_client.h"

#include <fmt/format.h>

#include "async/control_flow.h"
#include "async/sync_primitives.h"
#include "net/errors.h"
#include "net/http_client.h"
#include "sync/cloud/errors.h"
#include "sync/cloud/url_text.h"
#include "utils/log.h"
#include "utils/record.h"

namespace orvane::cloud {

using Json = nlohmann::ordered_json;

namespace {

// What the HTTP client needs of a described request: the header list and the body's type apart.
struct Prepared {
    net::Headers headers;
    std::optional<std::string> content_type;
};

Prepared prepare(const RequestSpec& request) {
    Prepared out;
    for (const auto& [name, value] : request.headers) {
        // Header names are case-insensitive, so any spelling is caught. The type travels as its
        // own argument and is left out of the list; if it is given twice, the last one wins.
        if (net::iequals(name, "content-type")) out.content_type = value;
        else out.headers.add(name, value);
    }
    return out;
}

async::Task<net::HTTPResponse> send(std::shared_ptr<net::CurlHTTPClient> http, RequestSpec request,
                                    int64_t max_attempts) {
    Prepared p = prepare(request);
    std::optional<std::string> body;
    // An empty body is sent as no body at all rather than as one of zero length.
    if (!request.body.empty()) body = request.body.value();
    auto response = co_await http->request(request.method, request.url, std::move(body), std::move(p.headers),
                                           net::DEFAULT_TIMEOUT, max_attempts, true,
                                           std::move(p.content_type));
    co_return response;
}

Json parse_answer(const std::string& text, std::string_view what) {
    try {
        Json j = Json::parse(text);
        // Valid JSON of another kind, such as [1], falls through to the same error as unreadable
        // text. The error names the request but not the text, which can hold tokens.
        if (j.is_object()) return j;
    } catch (const Json::parse_error&) {
    }
    throw Error(fmt::format("The {} answer is no JSON object.", what));
}

std::string status_text(int status) { return fmt::format("HTTP {}", status); }

}  // namespace

async::Task<std::pair<OAuth2ApiKey, ConcealedStr>> get_api_key(
    std::shared_ptr<net::CurlHTTPClient> http, std::shared_ptr<OAuth2Provider> provider,
    std::string api_id, ConcealedStr api_secret, std::optional<std::string> redirect_uri,
    ConcealedStr code, ConcealedStr verifier, int64_t max_attempts) {
    RequestSpec request =
        provider->code_exchange_request(api_id, api_secret, redirect_uri, code, verifier);
    // The refusal is copied out of the handler because the exception object ends with it. Other
    // failures, such as a lost connection, pass through to the caller unchanged.
    std::optional<int> refused_status;
    std::string refused_body;
    net::HTTPResponse response;
    try {
        response = co_await send(http, std::move(request), max_attempts);
    } catch (const net::HTTPResponseError& e) {
        refused_status = e.status();
        refused_body = e.body();
    }
    if (refused_status) {
        log::warning("The {} token endpoint refused the authorisation code ({}).",
                     provider->config().display_name, status_text(*refused_status));
        code_exchange_error(*refused_status, refused_body)->raise();
    }
    std::string text = co_await response.read();
    // The id and secret that were used go into the key too, since a later refresh is built from
    // the key alone.
    co_return OAuth2Provider::read_code_exchange(api_id, api_secret, parse_answer(text, "token"));
}

async::Task<std::pair<OAuth2ApiKey, ConcealedStr>> get_api_key_by_auth_code(
    std::shared_ptr<net::CurlHTTPClient> http, std::shared_ptr<OAuth2Provider> provider,
    ConcealedStr code, int64_t max_attempts) {
    // Fails here, before anything is sent, when the client is not configured.
    RequestSpec check = provider->code_exchange_request_by_auth_code(code);
    (void)check;
    const auto& c = provider->config();
    // get_api_key builds the request again from the same configuration, so both logins share one
    // path for sending and for errors.
    auto result = co_await get_api_key(http, provider, c.client_id, c.client_secret, c.redirect_uri,
                                       code, provider->code_verifier(), max_attempts);
    co_return result;
}

// Returns only with an answer or an exception. Rate limiting leads to a wait and another round,
// without a limit on rounds; any other refusal means that a new login is needed.
async::Task<Json> get_access_token(std::shared_ptr<net::CurlHTTPClient> http,
                                   std::shared_ptr<OAuth2Provider> provider, OAuth2ApiKey key) {
    while (true) {
        // Built anew in each round because sending moves the request away.
        RequestSpec request = provider->refresh_request(key);
        // Only the status leaves the handler: C++ forbids co_await inside a catch block, and the
        // rate-limit wait below needs one.
        std::optional<int> refused_status;
        net::HTTPResponse response;
        try {
            response = co_await send(http, std::move(request), TOKEN_REQUEST_UNLIMITED);
        } catch (const net::HTTPResponseError& e) {
            refused_status = e.status();
        }
        if (!refused_status) {
            std::string text = co_await response.read();
            co_return parse_answer(text, "token");
        }
        std::string what = quote_text(status_text(*refused_status));
        if (refresh_failure_of(*refused_status) == RefreshFailure::RATE_LIMITED) {
            log::warning("Encountered {} while refreshing, assuming it's rate-limiting", what);
            co_await async::sleep(REFRESH_RATE_LIMIT_WAIT);
            continue;
        }
        if (*refused_status == 400) log::warning("Encountered {} while refreshing, bad request?", what);
        else log::warning("Unexpected response while refreshing: {}", what);
        InvalidToken error(fmt::format(
            "The {} refresh token was refused ({}); the account must be logged in again.",
            provider->config().display_name, status_text(*refused_status)));
        // The status stays readable as a number for callers that branch on it, besides appearing
        // in the text.
        error.code = *refused_status;
        throw error;
    }
}

async::Task<UserInfo> get_user_info(std::shared_ptr<net::CurlHTTPClient> http,
                                    std::shared_ptr<OAuth2Provider> provider,
                                    ConcealedStr access_token) {
    RequestSpec request = provider->user_info_request(access_token);
    std::optional<int> refused_status;
    std::string refused_body;
    net::HTTPResponse response;
    try {
        response = co_await send(http, std::move(request), 3);
    } catch (const net::HTTPResponseError& e) {
        refused_status = e.status();
        refused_body = e.body();
    }
    // raise() throws the concrete type, such as AuthError for 401; throwing the dereferenced base
    // pointer would slice it to Error. The content type is left empty because the base registry
    // does not read it.
    if (refused_status) ErrorClass::base().from_response(*refused_status, "", refused_body)->raise();
    std::string text = co_await response.read();
    co_return provider->read_user_info(parse_answer(text, "user information"));
}

// ---- the token keeper ----

namespace {

// The next access token, or the error of getting it. Many callers wait on one.
struct Pending {
    async::Event ready;
    std::optional<ConcealedStr> token;
    std::exception_ptr error;
    // True only for a token, whereas done() is true for an error as well.
    bool fulfilled() const { return token.has_value(); }
    bool done() const { return ready.is_set(); }
    void fulfil(ConcealedStr t) {
        // The value is stored before the event is set, so a woken waiter finds it in place.
        token = std::move(t);
        ready.set();
    }
    void fail(std::exception_ptr e) {
        error = std::move(e);
        ready.set();
    }
};

}  // namespace

// Held by the client, the refresher and each running get_token, so a task that ends after the
// client still has valid state.
struct OAuth2Client::State {
    std::shared_ptr<net::CurlHTTPClient> http;
    std::shared_ptr<OAuth2Provider> provider;
    Account account;
    std::optional<OAuth2ApiKey> key;
    std::exception_ptr key_error;  // the account holds no usable key
    std::shared_ptr<Pending> pending = std::make_shared<Pending>();
    async::Event refresh_requested;
    // The token last handed to a caller, not the last one fetched. While it is empty, callers wait
    // on the pending one.
    std::optional<ConcealedStr> last;
    std::function<void(const Account&)> callback;
    async::TaskRef task;
    bool open = false;
    bool closed = false;
    // Counts refreshes started, including those that fail.
    int refreshes = 0;

    void read_key() {
        // Both are cleared first, so a key and an error from different accounts never stand side
        // by side.
        key.reset();
        key_error = nullptr;
        try {
            key = OAuth2ApiKey::from_extras(account.extras);
        } catch (const InvalidToken&) {
            key_error = std::current_exception();
        }
    }
    void renew_pending_if_done() {
        // One that is still open may have waiters, and replacing it would leave them waiting on an
        // object nobody settles.
        if (pending->done()) pending = std::make_shared<Pending>();
    }
};

OAuth2Client::OAuth2Client(std::shared_ptr<net::CurlHTTPClient> http, Account account,
                           std::shared_ptr<OAuth2Provider> provider)
    : state_(std::make_shared<State>()) {
    state_->http = std::move(http);
    state_->provider = std::move(provider);
    state_->account = std::move(account);
    // An account without a usable key does not fail construction; the refresher passes the stored
    // error on to whoever asks for a token.
    state_->read_key();
}

OAuth2Client::~OAuth2Client() { close(); }

void OAuth2Client::open() {
    // A closed client stays closed, because its pending token may already carry the closing error.
    if (state_->open || state_->closed) throw Error("OAuth2Client has already been opened.");
    state_->open = true;
    state_->task = async::spawn(refresher(state_), "OAuth2Client.refresher");
}

void OAuth2Client::close() {
    // Makes a second call harmless, including the one from the destructor after an explicit close.
    if (!state_->open) return;
    state_->open = false;
    state_->closed = true;
    if (state_->task) state_->task.cancel();
    // The cancelled refresher will not settle this any more, so waiting callers are woken with an
    // error here. A token or error already stored is left alone.
    if (!state_->pending->done())
        state_->pending->fail(std::make_exception_ptr(OAuth2ClientClosed("The OAuth2 client is closed.")));
}

bool OAuth2Client::is_open() const { return state_->open; }
const Account& OAuth2Client::account() const { return state_->account; }
int OAuth2Client::refreshes() const { return state_->refreshes; }

void OAuth2Client::add_token_refresh_callback(std::function<void(const Account&)> callback) {
    state_->callback = std::move(callback);
}

async::Task<void> OAuth2Client::refresher(std::shared_ptr<State> s) {
    while (s->open) {
        std::exception_ptr failure;
        TokenAnswer answer;
        // Without a key no request is made, and the stored error takes the same path as a failed
        // refresh.
        if (!s->key) {
            failure = s->key_error;
        } else {
            log::info("Getting new access token for {}...", quote_text(s->account.id));
            ++s->refreshes;
            try {
                Json j = co_await get_access_token(s->http, s->provider, *s->key);
                answer = OAuth2Provider::read_token_answer(j);
            } catch (const std::exception&) {
                failure = std::current_exception();
            }
        }
        if (failure) {
            log::warning_exc(failure, "While getting access token");
            if (!s->pending->done()) s->pending->fail(failure);
            // No retry of our own: a refused token needs a new login, which arrives through
            // update_account; anything else was already retried by the HTTP client.
            co_await s->refresh_requested.wait();
            s->refresh_requested.clear();
            s->renew_pending_if_done();
            continue;
        }
        // Some providers replace the refresh token with each use, which can make the old one
        // worthless. The account is updated and the callback told before the access token is
        // released, so waiters proceed only after the new one has been handed over for keeping.
        if (answer.refresh_token && *answer.refresh_token != s->key->refresh_token) {
            s->key->set_refresh_token(*answer.refresh_token);
            s->key->to_extras(s->account.extras);
            if (s->callback) s->callback(s->account);
        }
        // Affects only the log line: a provider may return the token that callers already have.
        bool same = s->last && *s->last == answer.access_token;
        double delay = next_refresh_delay(answer.expires_in);
        if (!s->pending->done()) s->pending->fulfil(answer.access_token);
        log::info("{} access token retrieved which will expire in {} seconds.", same ? "Old" : "New",
                  answer.expires_in ? fmt::format("{}", *answer.expires_in) : std::string("None"));
        // Ends when the delay has passed or as soon as a refresh is requested, whichever comes
        // first; both lead to the next round.
        co_await s->refresh_requested.wait_for(async::seconds(delay));
        s->refresh_requested.clear();
        // After a timed wait this opens a fresh pending token. After trigger_refresh it is open
        // already and kept, so the callers waiting on it receive the next result.
        s->renew_pending_if_done();
    }
}

// The coroutine works on the shared state, so a caller still waiting when the client is destroyed
// gets OAuth2ClientClosed from close().
async::Task<ConcealedStr> OAuth2Client::get_token() { return get_token_task(state_); }

async::Task<ConcealedStr> OAuth2Client::get_token_task(std::shared_ptr<State> s) {
    if (s->closed) throw OAuth2ClientClosed("The OAuth2 client is closed.");
    // Nothing would ever fulfil the pending token: fail rather than wait for ever.
    if (!s->open) throw OAuth2ClientClosed("The OAuth2 client has not been opened.");
    auto pending = s->pending;
    // A failed refresh is reported at once, even while last still holds a token, until the pending
    // one is replaced.
    if (pending->done() && pending->error) std::rethrow_exception(pending->error);
    if (!s->last || s->refresh_requested.is_set()) {
        // Waiting on the shared result, not on the refresh itself: one caller's cancellation
        // leaves the refresh running for the others.
        co_await pending->ready.wait();
        if (pending->error) std::rethrow_exception(pending->error);
        // Recorded as handed out, so that trigger_refresh can recognise it when a caller reports
        // it refused.
        s->last = *pending->token;
        co_return *pending->token;
    }
    if (pending->fulfilled()) {
        s->last = *pending->token;
        co_return *pending->token;
    }
    // During a timed refresh the pending token is still open, so callers go on with the previous
    // one instead of waiting.
    co_return *s->last;
}

void OAuth2Client::trigger_refresh(const ConcealedStr& used) {
    auto& s = *state_;
    // If two callers were refused with token A, the first report clears last and starts one
    // refresh; the second finds last empty and returns. A late report of A after B was handed out
    // is ignored too.
    if (!s.last || *s.last != used) return;  // this token was already reported
    // Callers now wait for the next token rather than resend the refused one.
    s.last.reset();
    // A pending token that is still open already has a refresh on its way, so no second one is
    // asked for. One that failed stays as it is: another attempt with the same refresh token is
    // not started from here.
    if (s.pending->fulfilled()) {
        s.pending = std::make_shared<Pending>();
        s.refresh_requested.set();
    }
}

void OAuth2Client::update_account(Account account) {
    auto& s = *state_;
    std::optional<ConcealedStr> old_refresh;
    // Copied before the account is replaced, because read_key overwrites the key it is compared
    // with.
    if (s.key) old_refresh = s.key->refresh_token;
    s.account = std::move(account);
    s.read_key();
    std::optional<ConcealedStr> new_refresh;
    if (s.key) new_refresh = s.key->refresh_token;
    // With the same refresh token, or none on either side, only the account data changes and the
    // current access token stays in use.
    if (new_refresh == old_refresh) return;
    // The old access token belongs to the replaced login, so callers must wait for the next one.
    // This also clears a stored error and wakes a refresher that stopped after a refusal.
    s.last.reset();
    s.renew_pending_if_done();
    s.refresh_requested.set();
}

}  // namespace orvane::cloud
