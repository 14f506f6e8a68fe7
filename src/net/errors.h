#pragma once
// Errors of the HTTP layer. Network failures are CurlError subclasses carrying libcurl's code and
// message; HTTP statuses are not errors here, except in the retrying request method.

#include <exception>
#include <string>

#include "utils/errors.h"

namespace orvane::net {

class NetError : public orvane::Error {
public:
    using Error::Error;
};

// Text that is not an http(s) URL we can request.
class InvalidURIError : public NetError {
public:
    using NetError::NetError;
};

// The server's status line did not parse or named a status that does not exist.
class BadStatusLineError : public NetError {
public:
    explicit BadStatusLineError(std::string line);
    const std::string& line() const { return line_; }

private:
    std::string line_;
};

// The retrying request method got a status outside 2xx.
class HTTPResponseError : public NetError {
public:
    HTTPResponseError(int status, std::string body);
    int status() const { return status_; }
    const std::string& body() const { return body_; }

private:
    int status_;
    std::string body_;
};

// libcurl ended a transfer with an error. Build these through make_curl_error only, so that the
// subclass registered for the code is the one callers catch.
class CurlError : public NetError {
public:
    int code() const { return code_; }
    const std::string& curl_message() const { return curl_message_; }
    // What made the transfer fail on our side (the body producer's error), or null.
    std::exception_ptr cause() const { return cause_; }

protected:
    CurlError(int code, std::string message, std::exception_ptr cause);
    friend std::exception_ptr make_curl_error(int, std::string, std::exception_ptr);

private:
    int code_;
    std::string curl_message_;
    std::exception_ptr cause_;
};

// CURLE_ABORTED_BY_CALLBACK: the body producer failed; cause() is its error.
class CallbackError : public CurlError {
    using CurlError::CurlError;
    friend std::exception_ptr make_curl_error(int, std::string, std::exception_ptr);
};

// CURLE_OPERATION_TIMEDOUT: nothing moved for the request's time-out.
class TimedOutError : public CurlError {
    using CurlError::CurlError;
    friend std::exception_ptr make_curl_error(int, std::string, std::exception_ptr);
};

// CURLE_TOO_MANY_REDIRECTS.
class RedirectLimitError : public CurlError {
    using CurlError::CurlError;
    friend std::exception_ptr make_curl_error(int, std::string, std::exception_ptr);
};

// The one factory of CurlError: the subclass registered for the code, else the base class. An
// empty message takes libcurl's own text for the code.
std::exception_ptr make_curl_error(int code, std::string message = {},
                                   std::exception_ptr cause = nullptr);

// The response was closed before its transfer completed.
class HTTPClosedError : public NetError {
public:
    HTTPClosedError();
};

}  // namespace orvane::net
