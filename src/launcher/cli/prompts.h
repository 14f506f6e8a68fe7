#pragma once
// Questions asked on the terminal, in the shape users know from other command lines:
// "Text: ", re-asked until the answer is valid; end of input aborts with "Aborted!" and status 1.

#include <string>
#include <vector>

namespace orvane::cli {

// Thrown from a command to end the program with that status.
struct Exit {
    int code;
};

int prompt_int(const std::string& text, int min, int max);
std::string prompt_text(const std::string& text);
std::string prompt_choice(const std::string& text, const std::vector<std::string>& choices);
// Yes or no, default no.
bool confirm(const std::string& text);

}  // namespace orvane::cli
