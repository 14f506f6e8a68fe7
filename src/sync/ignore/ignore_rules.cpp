/*
 * Turns ignore text into a list of rules and tests paths against it. compile cuts a line into
 * flags and a bare pattern and picks the cheapest comparison that fits, so last_match calls
 * wildmatch for GLOB rules only. is_ignored asks last_match about each parent folder from the top
 * down, then about the path itself. The rules stay in text order, because last_match walks them
 * backwards and stops at the first hit.
 */
#include "sync/ignore/ignore_rules.h"

#include <optional>

#include "sync/ignore/wildmatch.h"
#include "utils/log.h"

namespace orvane::sync {
namespace {

bool is_glob_special(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

bool has_glob(std::string_view s) {
    for (char c : s)
        if (is_glob_special(c)) return true;
    return false;
}

// Trailing spaces go unless escaped with a backslash ("a\ " keeps one space); tabs stay.
std::string_view trim_trailing_spaces(std::string_view line) {
    size_t keep = line.size();
    std::optional<size_t> first_space;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ' ') {
            if (!first_space) first_space = i;
        } else if (line[i] == '\\') {
            // A backslash takes the next character with it, so an escaped space never starts a
            // run. After a lone backslash at the end nothing is trimmed, and the verdict is left
            // to wildmatch_fault.
            if (++i >= line.size()) return line;
            first_space.reset();
        } else {
            first_space.reset();
        }
    }
    if (first_space) keep = *first_space;
    return line.substr(0, keep);
}

}  // namespace

IgnoreRules IgnoreRules::compile(std::string_view text) {
    IgnoreRules rules;
    constexpr std::string_view BOM = "\xEF\xBB\xBF";
    if (text.starts_with(BOM)) text.remove_prefix(BOM.size());
    size_t line_no = 0;
    while (!text.empty()) {
        ++line_no;
        const size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        // The last line may lack a newline; then all the text is consumed, which ends the loop.
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        // This has to go before the trimming, which looks for spaces at the very end and would
        // find "\r" there instead.
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        const std::string_view raw = line;
        line = trim_trailing_spaces(line);

        Rule rule;
        if (line.starts_with('!')) {
            rule.negative = true;
            line.remove_prefix(1);
        }
        if (line.ends_with('/')) {
            rule.dir_only = true;
            line.remove_suffix(1);
        }
        // The order matters: the trailing slash is gone by now but the leading one is not. So
        // "build/" matches at any depth, while "/build" and "a/build" are tied to the whole path.
        rule.basename = line.find('/') == std::string_view::npos;
        if (line.starts_with('/')) line.remove_prefix(1);
        // An empty pattern ("/", "!" or spaces) names nothing, as in git.
        if (line.empty()) continue;
        if (auto fault = wildmatch_fault(line)) {
            log::warning("Skipping ignore rule on line {} ({}): {}", line_no, std::string(raw), *fault);
            rules.faults_.push_back({line_no, std::string(raw), *fault});
            continue;
        }
        rule.pattern = std::string(line);
        if (!has_glob(line)) rule.shape = Shape::LITERAL;
        else if (rule.basename && line.front() == '*' && !has_glob(line.substr(1)))
            rule.shape = Shape::SUFFIX;
        rules.rules_.push_back(std::move(rule));
    }
    return rules;
}

int IgnoreRules::last_match(std::string_view path, bool is_dir) const {
    const size_t slash = path.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
        const Rule& r = *it;
        // Files below such a folder are still caught, because is_ignored tests their parents as
        // folders.
        if (r.dir_only && !is_dir) continue;
        const std::string_view subject = r.basename ? base : path;
        bool hit = false;
        switch (r.shape) {
            case Shape::LITERAL:
                hit = subject == r.pattern;
                break;
            case Shape::SUFFIX:
                hit = subject.ends_with(std::string_view(r.pattern).substr(1));
                break;
            case Shape::GLOB:
                hit = wildmatch(r.pattern, subject, !r.basename);
                break;
        }
        if (hit) return r.negative ? 0 : 1;
    }
    return -1;
}

bool IgnoreRules::is_ignored(std::string_view path, bool is_dir) const {
    while (path.starts_with("./")) path.remove_prefix(2);
    while (path.starts_with('/')) path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
    // With the prefixes and slashes stripped, "./build/" and "/build" both become "build", the
    // form the patterns are stored in. What is left empty or "." is the top itself, which is never
    // ignored.
    if (path.empty() || path == "." || rules_.empty()) return false;
    // A folder that is excluded takes everything below it along, whatever later rules say.
    for (size_t pos = path.find('/'); pos != std::string_view::npos; pos = path.find('/', pos + 1))
        if (last_match(path.substr(0, pos), true) == 1) return true;
    return last_match(path, is_dir) == 1;
}

bool IgnoreRules::is_ignored(std::string_view path) const {
    // The slash is read here because the other overload strips it.
    return is_ignored(path, path.ends_with('/'));
}

}  // namespace orvane::sync
