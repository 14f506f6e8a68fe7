#pragma once
// The error-report link offered for unexpected errors: the report page's address with what the
// maker needs to recognise the failure, with every path in the error text concealed.

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace orvane::core {

// Replaces every path written in single quotes ('/home/u/My Files/a.txt', as our errors quote
// them) or in brackets ([/home/u/a.txt], as std::filesystem errors print them), the quotes or
// brackets included, by "<path>". A path starts with "/", "./" or "../", or is "." or "..".
std::string conceal_paths(std::string_view text);

struct ErrorReport {
    std::string app_ver;
    std::string os;
    std::string email;
    std::string work;       // class name of the failing work
    std::string exception;  // class name of the exception
    std::string err_msg;    // its text, paths concealed
    std::string path;       // the configuration folder
};

// The report for an exception (its class name, its message with paths concealed).
ErrorReport make_error_report(std::exception_ptr error, std::string app_version, std::string platform,
                              std::string email, std::string work_class, std::string app_data_path);

// endpoint + "?" + the URL-encoded fields in their order (app_ver, os, email, work, exception,
// err_msg, path).
std::string report_url(std::string_view endpoint, const ErrorReport& report);

// Opens the report page with the desktop's open_url.
void open_report_url(std::string_view endpoint, const ErrorReport& report,
                     const std::function<void(const std::string&)>& open_url);

}  // namespace orvane::core
