#pragma once
// The result of the retrying request method: status, headers and a reader of the body (the body
// already read when the request pre-read it, else read from the live transfer).

#include <functional>
#include <string>

#include "async/task.h"
#include "net/headers.h"

namespace orvane::net {

struct HTTPResponse {
    int status = 0;
    Headers headers;
    std::function<async::Task<std::string>()> read;
};

}  // namespace orvane::net
