/*
 * Fills a format string from a log record's attributes and puts the record's exception and stack
 * texts below the line. format() walks the format once, fetches and pads each field, and hands the
 * exception text to format_exception(), which shortens long sections. Module and function names
 * are derived from the source path and the compiler's signature at that moment. The format string
 * is the one piece of state, and formatting only reads it.
 */
#include "core/logs/logs_formatter.h"

#include <cctype>
#include <ctime>
#include <vector>

#include <fmt/format.h>

namespace orvane::core {

namespace {

// Half of 40, so 20 lines stay at each end. Cutting starts above 50 rather than above 40, so a cut
// replaces at least 11 lines with its one marker line.
constexpr int KEPT_LINES = LogsFormatter::max_traceback_lines / 2;
constexpr int TRUNCATE_ABOVE = LogsFormatter::max_traceback_lines + 10;

// The views point into text, which must outlive them. Blank lines are kept, but a final newline
// adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A negative width fills on the right, a positive one on the left, counted in bytes. Width -8
// gives "INFO" four trailing spaces; a longer value is returned whole, not cut.
std::string pad(std::string value, int width) {
    std::size_t w = static_cast<std::size_t>(width < 0 ? -width : width);
    if (value.size() >= w) return value;
    if (width < 0) return value + std::string(w - value.size(), ' ');
    return std::string(w - value.size(), ' ') + value;
}

std::string field_of(const log::Record& r, std::string_view name) {
    if (name == "message") return r.message;
    if (name == "levelname") return std::string(log::level_name(r.level));
    if (name == "levelno") return std::to_string(static_cast<int>(r.level));
    if (name == "asctime") return asctime_of(r.created);
    if (name == "created") return fmt::format("{}", r.created);
    if (name == "module") return module_of(r.file);
    if (name == "funcName") return function_of(r.function);
    if (name == "lineno") return std::to_string(r.line);
    if (name == "threadName") return r.thread_name;
    if (name == "task_name") return r.task_name;
    if (name == "account_id") return r.account_id;
    if (name == "email") return r.email;
    if (name == "name") return r.logger;
    // An unknown name comes back as its own placeholder, so a misspelt field shows in the output
    // instead of vanishing.
    return fmt::format("%({})s", name);
}

}  // namespace

LogsFormatter::LogsFormatter(std::string fmt) : fmt_(std::move(fmt)) {}

std::string LogsFormatter::format(const log::Record& record) const {
    std::string out;
    if (fmt_.empty()) {
        out = record.message;
    } else {
        std::string_view f = fmt_;
        std::size_t i = 0;
        while (i < f.size()) {
            // A "%" that does not open a complete field, such as the one in "50% done", falls
            // through to the plain copy at the end of the loop.
            if (f[i] == '%' && i + 1 < f.size() && f[i + 1] == '(') {
                auto close = f.find(')', i + 2);
                if (close != std::string_view::npos) {
                    std::size_t j = close + 1;
                    std::size_t width_start = j;
                    if (j < f.size() && f[j] == '-') ++j;
                    while (j < f.size() && std::isdigit(static_cast<unsigned char>(f[j]))) ++j;
                    if (j < f.size() && f[j] == 's') {
                        int width = 0;
                        std::string_view width_text = f.substr(width_start, j - width_start);
                        // For "%(levelname)-8s" the text is "-8", and the sign survives for pad().
                        // No digits, or a lone "-", leave the width at 0, which pads nothing.
                        if (!width_text.empty() && width_text != "-") width = std::stoi(std::string(width_text));
                        out += pad(field_of(record, f.substr(i + 2, close - i - 2)), width);
                        i = j + 1;
                        continue;
                    }
                }
            }
            out += f[i++];
        }
    }
    if (!record.exc_text.empty()) {
        if (out.empty() || out.back() != '\n') out += '\n';
        out += format_exception(record.exc_text);
    }
    if (!record.stack_info.empty()) {
        if (out.empty() || out.back() != '\n') out += '\n';
        out += record.stack_info;
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string LogsFormatter::format_exception(std::string_view exc_text) const {
    auto lines = split_lines(exc_text);
    std::string out;
    auto emit_section = [&](std::size_t begin, std::size_t end) {
        std::size_t n = end - begin;
        auto add = [&](std::size_t from, std::size_t to) {
            for (std::size_t k = from; k < to; ++k) {
                out += lines[k];
                out += '\n';
            }
        };
        // A section of 60 lines gives its first 20, "**[Truncated 20 lines]**" and its last 20;
        // one of exactly 50 is written whole.
        if (n > static_cast<std::size_t>(TRUNCATE_ABOVE)) {
            add(begin, begin + KEPT_LINES);
            out += fmt::format("**[Truncated {} lines]**\n", n - 2 * KEPT_LINES);
            add(end - KEPT_LINES, end);
        } else {
            add(begin, end);
        }
    };
    std::size_t section = 0;
    // k runs one past the last line so that the final section is closed too. Starting at 1 keeps
    // the first line in the first section even when it is indented; empty input skips the loop.
    for (std::size_t k = 1; k <= lines.size(); ++k) {
        bool starts = k == lines.size() ||
                      (!lines[k].empty() && !std::isspace(static_cast<unsigned char>(lines[k][0])));
        if (starts) {
            emit_section(section, k);
            section = k;
        }
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string module_of(std::string_view file) {
    auto slash = file.rfind('/');
    if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
    auto dot = file.find('.');
    if (dot != std::string_view::npos) file = file.substr(0, dot);
    return std::string(file);
}

// Three cuts: "void orvane::sync::Syncer::run(int)" loses its parameters, then "void ", and is
// then split at "::" into four parts, of which "Syncer" and "run" stay. Each pass tracks the "<"
// depth, so brackets, spaces and colons inside template arguments do not count.
std::string function_of(std::string_view signature) {
    // The parameter list: the first "(" outside template arguments.
    int depth = 0;
    std::size_t open = signature.size();
    for (std::size_t i = 0; i < signature.size(); ++i) {
        char c = signature[i];
        if (c == '<') ++depth;
        else if (c == '>' && depth > 0) --depth;
        else if (c == '(' && depth == 0) {
            open = i;
            break;
        }
    }
    std::string_view name = signature.substr(0, open);
    // The return type ends at the last space outside template arguments.
    depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '<') ++depth;
        else if (c == '>' && depth > 0) --depth;
        else if (c == ' ' && depth == 0) start = i + 1;
    }
    name = name.substr(start);
    // Namespaces (lower-case words and "{anonymous}") go; classes and the function stay.
    std::vector<std::string_view> parts;
    depth = 0;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '<') ++depth;
        else if (c == '>' && depth > 0) --depth;
        else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
            parts.push_back(name.substr(begin, i - begin));
            begin = i + 2;
            ++i;
        }
    }
    parts.push_back(name.substr(begin));
    std::string out;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        auto part = parts[k];
        bool last = k + 1 == parts.size();
        // The last part stays whatever its case, so a free function such as
        // "orvane::core::module_of" still gets a name.
        bool keep = last || (!part.empty() && std::isupper(static_cast<unsigned char>(part[0])));
        if (!keep) continue;
        if (!out.empty()) out += "::";
        out += part;
    }
    return out;
}

std::string asctime_of(double created) {
    auto secs = static_cast<std::time_t>(created);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    // The fraction is cut, not rounded: 12.5 gives 500. A time before 1970 has a negative
    // fraction, which the clamp turns into 0, and the upper bound keeps the field at three digits.
    int millis = static_cast<int>((created - static_cast<double>(secs)) * 1000);
    if (millis < 0) millis = 0;
    if (millis > 999) millis = 999;
    return fmt::format("{},{:03d}", when, millis);
}

}  // namespace orvane::core
