#pragma once
// Glob matching with the wildcard semantics of git's ignore files: "*", "?", "[...]" classes
// (with "!"/"^" negation, ranges and "[:name:]" classes), backslash escapes and "**" spanning
// folders. Matching is byte-wise and case-sensitive.

#include <optional>
#include <string>
#include <string_view>

namespace orvane::sync {

// With `pathname`, "*", "?" and classes never match "/", and "**" between slashes (or at either
// end) matches any number of folders. Without it, "/" is an ordinary character.
bool wildmatch(std::string_view pattern, std::string_view text, bool pathname);

// Why a pattern can never match anything (an unterminated class, an unknown "[:name:]", a lone
// trailing backslash), or nothing when it is well formed.
std::optional<std::string> wildmatch_fault(std::string_view pattern);

}  // namespace orvane::sync
