/*
 * Turns a caught exception into a link whose query string carries its class name, its text and a
 * few facts about the program. make_error_report gathers the fields, passing the message through
 * conceal_paths; report_url percent-encodes the values onto the endpoint, and open_report_url
 * hands the result to the caller's function. No state is kept between calls.
 */
#include "core/logs/error_reporting.h"

#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "utils/errors.h"

namespace orvane::core {

namespace {

// Query values as HTML forms send them: unreserved characters stay, a space becomes "+".
std::string quote_plus(std::string_view text) {
    std::string out;
    // Bytes are read as unsigned because std::isalnum is undefined for most negative values, and a
    // negative one would not print as two hex digits. The UTF-8 letter "é", bytes C3 A9, becomes
    // "%C3%A9".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
        else if (c == ' ') out += '+';
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string exception_class(std::exception_ptr error) {
    // Rethrowing a null exception_ptr is undefined, so a null one gets an empty class name here.
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // Through the reference typeid sees the dynamic type, so a std::runtime_error is not
        // reported as std::exception.
        return type_name(typeid(e));
    } catch (...) {
        // Not a std::exception: its message is its type's name.
        return exception_message(std::current_exception());
    }
}

}  // namespace

std::string conceal_paths(std::string_view text) {
    auto is_path = [](std::string_view inner) {
        if (inner.find('\0') != std::string_view::npos) return false;
        return inner == "." || inner == ".." || inner.starts_with("/") || inner.starts_with("./") ||
               inner.starts_with("../");
    };
    // A scan rather than a regular expression: error texts may be long, and the library's
    // matcher recurses per character.
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '\'' || c == '[') {
            char close = c == '[' ? ']' : '\'';
            auto end = text.find(close, i + 1);
            // When the text up to the closing mark is no path, just the opening mark is copied and
            // the scan resumes right behind it, so a stray apostrophe cannot hide a later path:
            // "can't open '/a b'" becomes "can't open <path>".
            if (end != std::string_view::npos && is_path(text.substr(i + 1, end - i - 1))) {
                out += "<path>";
                i = end + 1;
                continue;
            }
        }
        out += c;
        ++i;
    }
    return out;
}

ErrorReport make_error_report(std::exception_ptr error, std::string app_version, std::string platform,
                              std::string email, std::string work_class, std::string app_data_path) {
    ErrorReport report;
    report.app_ver = std::move(app_version);
    report.os = std::move(platform);
    report.email = std::move(email);
    report.work = std::move(work_class);
    report.exception = exception_class(error);
    report.err_msg = conceal_paths(exception_message(error));
    report.path = std::move(app_data_path);
    return report;
}

std::string report_url(std::string_view endpoint, const ErrorReport& r) {
    const std::pair<std::string_view, const std::string*> fields[] = {
        {"app_ver", &r.app_ver}, {"os", &r.os},         {"email", &r.email},  {"work", &r.work},
        {"exception", &r.exception}, {"err_msg", &r.err_msg}, {"path", &r.path}};
    std::string url(endpoint);
    char sep = '?';
    for (const auto& [key, value] : fields) {
        url += sep;
        url += key;
        url += '=';
        url += quote_plus(*value);
        sep = '&';
    }
    return url;
}

void open_report_url(std::string_view endpoint, const ErrorReport& report,
                     const std::function<void(const std::string&)>& open_url) {
    open_url(report_url(endpoint, report));
}

}  // namespace orvane::core
