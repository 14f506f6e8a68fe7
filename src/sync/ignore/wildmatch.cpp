/*
 * Matches a pattern against a whole text, walking both byte by byte and recursing where a star
 * leaves several places to go on. Matcher::run does the walk and hands bracket classes to
 * parse_class, which looks up names such as [:digit:] through named_class_has. wildmatch_fault
 * uses the same parse_class without a text, so matching and checking agree on where a class ends
 * and whether it is malformed.
 */
#include "sync/ignore/wildmatch.h"

#include <cctype>

#include <fmt/format.h>

namespace orvane::sync {
namespace {

// ABORT_ALL: no later start position can match either (the text ran out under a non-star, or
// the pattern is malformed). ABORT_TO_STARSTAR: a single "*" would have to cross a "/", which
// only an enclosing "**" can do. Both prune the backtracking without changing the answer.
enum class Wild { MATCH, NO_MATCH, ABORT_ALL, ABORT_TO_STARSTAR };

// `known` lets the caller tell a byte outside the class from a class name that does not exist;
// both return false.
bool named_class_has(std::string_view name, unsigned char c, bool& known) {
    known = true;
    // ASCII only, whatever the process locale says, so every user sees the same result.
    auto ascii = [&](auto pred) { return c < 128 && pred(c); };
    if (name == "alnum") return ascii([](unsigned char x) { return std::isalnum(x) != 0; });
    if (name == "alpha") return ascii([](unsigned char x) { return std::isalpha(x) != 0; });
    if (name == "blank") return c == ' ' || c == '\t';
    if (name == "cntrl") return ascii([](unsigned char x) { return std::iscntrl(x) != 0; });
    if (name == "digit") return c >= '0' && c <= '9';
    if (name == "graph") return ascii([](unsigned char x) { return std::isgraph(x) != 0; });
    if (name == "lower") return c >= 'a' && c <= 'z';
    if (name == "print") return ascii([](unsigned char x) { return std::isprint(x) != 0; });
    if (name == "punct") return ascii([](unsigned char x) { return std::ispunct(x) != 0; });
    if (name == "space") return ascii([](unsigned char x) { return std::isspace(x) != 0; });
    if (name == "upper") return c >= 'A' && c <= 'Z';
    if (name == "xdigit") return ascii([](unsigned char x) { return std::isxdigit(x) != 0; });
    known = false;
    return false;
}

// `end` counts only when `ok` is true. `matched` and `negated` stay apart, and the caller combines
// them.
struct ClassResult {
    bool ok = true;        // false: malformed, the whole pattern can never match
    bool matched = false;  // whether `c` is a member (before negation)
    bool negated = false;
    size_t end = 0;  // index of the closing "]"
    std::string fault;
};

// Parses the class that opens at pat[open] == '[' and tests `c` against it. The first member
// may be "]" (so "[]]" is a class of one), "-" between two members is a range, and "[:" that is
// not closed by ":]" is a plain "[".
ClassResult parse_class(std::string_view pat, size_t open, unsigned char c) {
    ClassResult r;
    const size_t n = pat.size();
    size_t p = open + 1;
    // Reads past the end give 0, so the parser can look ahead freely; the p >= n tests tell that 0
    // from a byte of the pattern.
    auto at = [&](size_t i) -> unsigned char { return i < n ? static_cast<unsigned char>(pat[i]) : 0; };
    auto fail = [&](std::string why) {
        r.ok = false;
        r.fault = std::move(why);
        return r;
    };
    unsigned char pc = at(p);
    if (pc == '^' || pc == '!') {
        r.negated = true;
        pc = at(++p);
    }
    // 0 means there is no lower bound, so the "-" in "[-a]" is an ordinary member.
    unsigned char prev = 0;
    // The closing "]" is looked for only at the bottom of the loop, after one member has been
    // read. That is what makes a leading "]" a member.
    while (true) {
        if (p >= n) return fail("unterminated character class");
        if (pc == '\\') {
            pc = at(++p);
            if (p >= n) return fail("unterminated character class");
            if (c == pc) r.matched = true;
        } else if (pc == '-' && prev && p + 1 < n && pat[p + 1] != ']') {
            // pc moves on to the upper bound while prev keeps the lower one, so "[a-c]" tests 'a'
            // <= c <= 'c'. The lower bound was already tested as a single member, so the reversed
            // "[c-a]" still matches 'c' and nothing else.
            pc = at(++p);
            if (pc == '\\') {
                pc = at(++p);
                if (p >= n) return fail("unterminated character class");
            }
            if (c >= prev && c <= pc) r.matched = true;
            pc = 0;  // a range cannot start another range
        } else if (pc == '[' && at(p + 1) == ':') {
            const size_t start = p + 2;
            size_t q = start;
            while (q < n && pat[q] != ']') ++q;
            if (q >= n) return fail("unterminated character class");
            // p stays on the "[" here, so the bytes after it are read as members in their turn:
            // "[[:]" matches '[' or ':'.
            if (q == start || pat[q - 1] != ':') {
                if (c == '[') r.matched = true;
            } else {
                const std::string_view name = pat.substr(start, q - 1 - start);
                bool known = false;
                if (named_class_has(name, c, known)) r.matched = true;
                if (!known) return fail(fmt::format("unknown character class [:{}:]", name));
                // Jumps to the inner "]", so that it does not close the outer class. Clearing pc
                // keeps a following "-" from taking the name as a lower bound.
                p = q;
                pc = 0;
            }
        } else if (c == pc) {
            r.matched = true;
        }
        // After a range pc is 0, so in "[a-c-e]" the second "-" is literal: the class holds a to
        // c, '-' and 'e'.
        prev = pc;
        pc = at(++p);
        if (p < n && pc == ']') break;
    }
    r.end = p;
    return r;
}

struct Matcher {
    std::string_view pat;
    std::string_view text;
    bool pathname;

    // Tells whether the pattern from p on matches all of the text from t on. The loop steps both
    // by one, so each case must leave p on the last pattern byte it used and t on the last text
    // byte.
    Wild run(size_t p, size_t t) const {
        const size_t n = pat.size();
        for (; p < n; ++p, ++t) {
            const auto pc = static_cast<unsigned char>(pat[p]);
            // Only a star can match nothing; anything else needs a byte that is no longer there.
            if (t >= text.size() && pc != '*') return Wild::ABORT_ALL;
            const auto tc = t < text.size() ? static_cast<unsigned char>(text[t]) : 0;
            switch (pc) {
                case '\\':
                    if (++p >= n || tc != static_cast<unsigned char>(pat[p])) return Wild::NO_MATCH;
                    break;
                case '?':
                    if (pathname && tc == '/') return Wild::NO_MATCH;
                    break;
                case '[': {
                    const ClassResult cls = parse_class(pat, p, tc);
                    if (!cls.ok) return Wild::ABORT_ALL;
                    // Equal flags mean a refusal: for "[!a]" and 'a' both are true, for "[a]" and
                    // 'b' both are false. With pathname a slash is refused even by a negated
                    // class.
                    if (cls.matched == cls.negated || (pathname && tc == '/')) return Wild::NO_MATCH;
                    p = cls.end;
                    break;
                }
                case '*': {
                    const size_t first = p;
                    while (p + 1 < n && pat[p + 1] == '*') ++p;
                    const size_t next = p + 1;
                    // With pathname, stars cross slashes only if there are two or more and they
                    // fill a whole segment. "a**b" therefore behaves like "a*b".
                    bool match_slash = !pathname;
                    if (pathname && p > first) {
                        const bool starts_segment = first == 0 || pat[first - 1] == '/';
                        const bool ends_segment = next >= n || pat[next] == '/' ||
                                                  (pat[next] == '\\' && next + 1 < n && pat[next + 1] == '/');
                        if (starts_segment && ends_segment) {
                            // "**/" may also stand for no folder at all: "a/**/b" matches "a/b".
                            if (next < n && pat[next] == '/' && run(next + 1, t) == Wild::MATCH)
                                return Wild::MATCH;
                            match_slash = true;
                        }
                    }
                    // Trailing stars are settled without recursion: the rest of the text fits
                    // unless it holds a slash they may not cross.
                    if (next >= n) {
                        if (!match_slash && text.find('/', t) != std::string_view::npos) return Wild::NO_MATCH;
                        return Wild::MATCH;
                    }
                    if (!match_slash && pat[next] == '/') {
                        // One "*" then "/": the star takes the rest of this path segment.
                        const size_t slash = text.find('/', t);
                        if (slash == std::string_view::npos) return Wild::NO_MATCH;
                        t = slash;
                        p = next;
                        break;
                    }
                    // Tries the shortest stretch first and gives the star one more byte after each
                    // NO_MATCH. Other results end the search, except that a star allowed to cross
                    // slashes goes on after ABORT_TO_STARSTAR.
                    for (; t < text.size(); ++t) {
                        const Wild r = run(next, t);
                        if (r != Wild::NO_MATCH) {
                            if (!match_slash || r != Wild::ABORT_TO_STARSTAR) return r;
                        } else if (!match_slash && text[t] == '/') {
                            // Tested after run, because the rest may begin at this very slash, as
                            // in "*\/b".
                            return Wild::ABORT_TO_STARSTAR;
                        }
                    }
                    // The rest does not start with a star, so it needs at least one byte, and the
                    // text has none left.
                    return Wild::ABORT_ALL;
                }
                default:
                    if (tc != pc) return Wild::NO_MATCH;
            }
        }
        // The pattern is used up, so leftover text is a mismatch: "a" does not match "ab".
        return t < text.size() ? Wild::NO_MATCH : Wild::MATCH;
    }
};

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname) {
    return Matcher{pattern, text, pathname}.run(0, 0) == Wild::MATCH;
}

std::optional<std::string> wildmatch_fault(std::string_view pattern) {
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\') {
            if (++i >= pattern.size()) return "ends with a lone backslash";
        } else if (pattern[i] == '[') {
            // The byte 0 is arbitrary: `ok`, `end` and `fault` do not depend on the byte tested.
            const ClassResult cls = parse_class(pattern, i, 0);
            if (!cls.ok) return cls.fault;
            // Continues after the class, so a "[" or backslash inside it is not examined a second
            // time.
            i = cls.end;
        }
    }
    return std::nullopt;
}

}  // namespace orvane::sync
