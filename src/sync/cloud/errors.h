#pragma once
// The cloud error hierarchy. Every provider maps its HTTP errors onto these classes; callers catch
// the generic ones (NotFound, RateLimitExceeded, ServerError, ...) and never need to know which
// provider they talk to.
//
// An ErrorClass is what a provider's client names as its error class: a registry binding statuses
// and reason texts to error types, and the parser of an error response. A provider's ErrorClass
// starts as a copy of the base registry and adds bindings seen only through it.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/errors.h"

namespace orvane::cloud {

class Error : public orvane::Error {
public:
    explicit Error(const std::string& text = {}) : orvane::Error(text) {}

    std::optional<int> code;        // the HTTP status, when there was one
    std::optional<std::string> reason;  // the provider's reason text
    std::string message;            // the provider's own message, before composing
    virtual bool should_retry() const { return true; }

    // Throws this error as its own most-derived type.
    [[noreturn]] virtual void raise() const { throw *this; }
    virtual std::unique_ptr<Error> clone() const { return std::make_unique<Error>(*this); }
};

// Declares an error type: inherits the base's constructors, throws and copies as itself.
#define ORVANE_CLOUD_ERROR(Name, Base)                                                          \
    class Name : public Base {                                                                  \
    public:                                                                                     \
        using Base::Base;                                                                       \
        [[noreturn]] void raise() const override { throw *this; }                               \
        std::unique_ptr<::orvane::cloud::Error> clone() const override {                        \
            return std::make_unique<Name>(*this);                                               \
        }                                                                                       \
    };

ORVANE_CLOUD_ERROR(InvalidToken, Error)
ORVANE_CLOUD_ERROR(ClientError, Error)
ORVANE_CLOUD_ERROR(ServerError, Error)
ORVANE_CLOUD_ERROR(RateLimitExceeded, Error)
ORVANE_CLOUD_ERROR(StorageQuotaExceeded, Error)
ORVANE_CLOUD_ERROR(UploadSessionExpired, Error)
ORVANE_CLOUD_ERROR(MiscClientError, ClientError)
ORVANE_CLOUD_ERROR(MiscServerError, ServerError)
ORVANE_CLOUD_ERROR(BadRequest, ClientError)
ORVANE_CLOUD_ERROR(AuthError, ClientError)
ORVANE_CLOUD_ERROR(InsufficientPermissions, ClientError)
ORVANE_CLOUD_ERROR(NotFound, ClientError)
ORVANE_CLOUD_ERROR(RangeNotSatisfiable, ClientError)
ORVANE_CLOUD_ERROR(InternalServerError, ServerError)
ORVANE_CLOUD_ERROR(ServiceUnavailableError, ServerError)

// Downloaded content whose checksum differs from the cloud's. Not an API error: the transfer
// worked, the bytes are wrong.
class ChecksumMismatchError : public orvane::Error {
public:
    using orvane::Error::Error;
};

class ErrorClass {
public:
    using Factory = std::function<std::unique_ptr<Error>(const std::string& text)>;

    // The base class: the status bindings every provider starts from.
    static const ErrorClass& base();

    // A provider's class, starting from a copy of parent's bindings.
    ErrorClass(std::string name, const ErrorClass& parent);
    virtual ~ErrorClass() = default;

    const std::string& name() const { return name_; }

    template <class E>
    void kind(int status) {
        by_status_[status] = [](const std::string& t) { return std::unique_ptr<Error>(std::make_unique<E>(t)); };
    }
    template <class E>
    void kind(std::string reason) {
        by_reason_[std::move(reason)] = [](const std::string& t) {
            return std::unique_ptr<Error>(std::make_unique<E>(t));
        };
    }

    // The error for a status and reason: bound by reason first, then by status, else
    // MiscClientError below 500 and MiscServerError otherwise.
    std::unique_ptr<Error> build(std::optional<int> code, std::optional<std::string> reason,
                                 std::optional<std::string> message) const;

    // The error an HTTP error response stands for. The base takes the whole body as the message
    // and knows no reason; providers read their error bodies.
    virtual std::unique_ptr<Error> from_response(int status, std::string_view content_type,
                                                 std::string_view body) const;

private:
    ErrorClass() = default;
    std::string name_ = "Error";
    std::map<int, Factory> by_status_;
    std::map<std::string, Factory, std::less<>> by_reason_;
};

// "Retry-After" as a whole number of seconds, capped at an hour so a confused or hostile server
// cannot park an account for days. Absent for anything else (dates, fractions, garbage).
std::optional<int> retry_after_seconds(std::string_view header_value);

inline constexpr int MAX_RETRY_AFTER_SECONDS = 3600;

}  // namespace orvane::cloud
