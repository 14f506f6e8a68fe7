#pragma once
// The account's ignore rules: gitignore syntax and semantics, case-sensitive, matched against a
// path relative to the synced top that holds it. The last rule that matches decides, "!" rules
// re-include, and everything below an ignored folder is ignored (a rule cannot re-include a file
// whose folder is excluded, as in git).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::sync {

// A line that was skipped because its pattern can never match.
struct IgnoreRuleFault {
    size_t line = 0;  // 1-based
    std::string rule;
    std::string reason;
};

class IgnoreRules {
public:
    IgnoreRules() = default;

    // One rule per line. Malformed rules are skipped, each with a logged warning and a fault.
    static IgnoreRules compile(std::string_view text);

    // `path` is relative to the synced top, "/"-separated; folders are tested with `is_dir`.
    bool is_ignored(std::string_view path, bool is_dir) const;
    // The same with a trailing "/" marking a folder ("build/" is the folder build).
    bool is_ignored(std::string_view path) const;

    bool empty() const { return rules_.empty(); }
    size_t size() const { return rules_.size(); }
    const std::vector<IgnoreRuleFault>& faults() const { return faults_; }

private:
    enum class Shape { LITERAL, SUFFIX, GLOB };
    struct Rule {
        std::string pattern;   // without "!", the trailing "/" and an anchoring leading "/"
        bool negative = false;
        bool dir_only = false;
        bool basename = false;  // no "/" inside: matched against the last path segment only
        Shape shape = Shape::GLOB;
    };

    // 1: the last matching rule excludes, 0: it re-includes, -1: no rule matched.
    int last_match(std::string_view path, bool is_dir) const;

    std::vector<Rule> rules_;
    std::vector<IgnoreRuleFault> faults_;
};

}  // namespace orvane::sync
