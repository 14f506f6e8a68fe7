/*
 * Turns an HTTP status, a reason text and a message into one typed error object. The base registry
 * supplies the status bindings, a derived registry copies them when it is constructed, and
 * from_response feeds build, which composes the text and then picks the type. Errors come back as
 * owned objects rather than being thrown, so the caller decides when to raise them. The
 * Retry-After parser stands apart and touches no registry.
 */
#include "sync/cloud/errors.h"

#include <charconv>

#include <fmt/format.h>

namespace orvane::cloud {

const ErrorClass& ErrorClass::base() {
    // Built once, on first use, and const from then on.
    static const ErrorClass instance = [] {
        ErrorClass c;
        c.kind<BadRequest>(400);
        c.kind<AuthError>(401);
        c.kind<InsufficientPermissions>(403);
        c.kind<NotFound>(404);
        c.kind<RangeNotSatisfiable>(416);
        c.kind<InternalServerError>(500);
        c.kind<ServiceUnavailableError>(503);
        return c;
    }();
    return instance;
}

// The maps are copied, so a binding added later on either side leaves the other as it was.
ErrorClass::ErrorClass(std::string name, const ErrorClass& parent)
    : name_(std::move(name)), by_status_(parent.by_status_), by_reason_(parent.by_reason_) {}

namespace {

std::string compose_message(std::optional<int> code, const std::optional<std::string>& reason,
                            const std::optional<std::string>& message) {
    std::string c = code ? std::to_string(*code) : "None";
    // Empty text counts as absent: 404 with reason "" and message "gone" gives "404: gone", and
    // with neither it gives "error code 404".
    bool has_reason = reason && !reason->empty();
    bool has_message = message && !message->empty();
    if (has_reason && has_message) return fmt::format("{}: {}: {}", c, *reason, *message);
    if (has_reason) return fmt::format("{}: {}", c, *reason);
    if (has_message) return fmt::format("{}: {}", c, *message);
    return fmt::format("error code {}", c);
}

}  // namespace

std::unique_ptr<Error> ErrorClass::build(std::optional<int> code, std::optional<std::string> reason,
                                         std::optional<std::string> message) const {
    // The composed text is what the exception says; the parts stay for callers that branch on them.
    std::string text = compose_message(code, reason, message);
    std::unique_ptr<Error> made;
    // A reason without a binding is no failure; the status lookup below still gets its turn.
    if (reason) {
        if (auto it = by_reason_.find(*reason); it != by_reason_.end()) made = it->second(text);
    }
    if (!made && code) {
        if (auto it = by_status_.find(*code); it != by_status_.end()) made = it->second(text);
    }
    if (!made) {
        // An unbound 418 becomes MiscClientError and an unbound 502 MiscServerError; a missing
        // code counts as a server error.
        if (code && *code < 500) made = std::make_unique<MiscClientError>(text);
        else made = std::make_unique<MiscServerError>(text);
    }
    made->code = code;
    made->reason = std::move(reason);
    made->message = message.value_or("");
    return made;
}

std::unique_ptr<Error> ErrorClass::from_response(int status, std::string_view,
                                                 std::string_view body) const {
    return build(status, std::nullopt, std::string(body));
}

std::optional<int> retry_after_seconds(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    long long seconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // The whole text must be consumed, so "12.5" stops at the dot and is refused. Digits too many
    // for long long are still consumed, which lets them reach the cap on the next line.
    if (end != value.data() + value.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) return MAX_RETRY_AFTER_SECONDS;
    if (ec != std::errc() || seconds < 0) return std::nullopt;
    return static_cast<int>(std::min<long long>(seconds, MAX_RETRY_AFTER_SECONDS));
}

}  // namespace orvane::cloud
