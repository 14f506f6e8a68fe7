/*
 * Builds the messages of the HTTP layer's errors and picks the exception type for a libcurl code.
 * Callers get an exception_ptr from make_curl_error, to store or rethrow later.
 */
#include "net/errors.h"

#include <curl/curl.h>
#include <fmt/format.h>

namespace orvane::net {

// The base is initialised before line_, so the text is formatted before the string is moved away.
// {:?} quotes and escapes control characters from the server.
BadStatusLineError::BadStatusLineError(std::string line)
    : NetError(fmt::format("Bad status line: {:?}", line)), line_(std::move(line)) {}

// The body stays out of the message: error texts reach the logs, and bodies may carry anything.
HTTPResponseError::HTTPResponseError(int status, std::string body)
    : NetError(fmt::format("HTTP status {}", status)), status_(status), body_(std::move(body)) {}

CurlError::CurlError(int code, std::string message, std::exception_ptr cause)
    : NetError(fmt::format("Curl error {}: {}", code, message)),
      code_(code),
      curl_message_(std::move(message)),
      cause_(std::move(cause)) {}

// Each case builds the exact subclass, because make_exception_ptr keeps the static type it is
// given. Codes without a subclass become a plain CurlError, still with their code and cause.
std::exception_ptr make_curl_error(int code, std::string message, std::exception_ptr cause) {
    if (message.empty()) message = curl_easy_strerror(static_cast<CURLcode>(code));
    switch (code) {
        case CURLE_ABORTED_BY_CALLBACK:
            return std::make_exception_ptr(CallbackError(code, std::move(message), std::move(cause)));
        case CURLE_OPERATION_TIMEDOUT:
            return std::make_exception_ptr(TimedOutError(code, std::move(message), std::move(cause)));
        case CURLE_TOO_MANY_REDIRECTS:
            return std::make_exception_ptr(
                RedirectLimitError(code, std::move(message), std::move(cause)));
        default:
            return std::make_exception_ptr(CurlError(code, std::move(message), std::move(cause)));
    }
}

HTTPClosedError::HTTPClosedError() : NetError("The response was closed before its transfer completed") {}

}  // namespace orvane::net
