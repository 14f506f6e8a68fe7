#include "api/apibase.h"

#include <fmt/format.h>

namespace orvane::api {

ApiFailure::ApiFailure(std::string type, const std::string& message, Json record)
    : orvane::Error(message), type_(std::move(type)), record_(std::move(record)) {}

void throw_bad_argument(std::string_view what, const Json& value, const char* reason) {
    // The value is not quoted whole (it may be long, or a secret sent in the wrong place); the
    // reason names what was wrong with it.
    throw BadArgument(fmt::format("Invalid value for '{}' ({}): {}", what, value.type_name(), reason));
}

}  // namespace orvane::api
