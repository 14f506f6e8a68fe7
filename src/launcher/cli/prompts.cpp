/*
 * Asks questions on standard output and reads the answers from standard input, one line each.
 * Every prompt loops over read_answer, which trims the line, until the answer passes its own
 * check. End of input leaves the loop by throwing Exit, so callers get either a valid value or the
 * exception.
 */
#include "launcher/cli/prompts.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iostream>

#include <fmt/format.h>

namespace orvane::cli {

namespace {

std::string read_answer(const std::string& prompt) {
    fmt::print("{}", prompt);
    std::fflush(stdout);
    std::string line;
    // getline fails only when nothing could be read, so a last line without a newline still counts
    // as an answer. The throw is also what stops the re-asking loops once input has ended.
    if (!std::getline(std::cin, line)) {
        fmt::print(stderr, "\nAborted!\n");
        throw Exit{1};
    }
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    size_t start = 0;
    while (start < line.size() && std::isspace(static_cast<unsigned char>(line[start]))) ++start;
    return line.substr(start);
}

}  // namespace

int prompt_int(const std::string& text, int min, int max) {
    while (true) {
        std::string answer = read_answer(text + ": ");
        int value = 0;
        auto [ptr, ec] = std::from_chars(answer.data(), answer.data() + answer.size(), value);
        // The whole answer must be consumed: "12a" stops at the "a" and is refused, as is "+5",
        // since from_chars takes no plus sign. A number too large for int sets ec and gets the
        // same message.
        if (answer.empty() || ec != std::errc{} || ptr != answer.data() + answer.size()) {
            fmt::print("Error: '{}' is not a valid integer.\n", answer);
            continue;
        }
        if (value < min || value > max) {
            fmt::print("Error: {} is not in the range {}<=x<={}.\n", value, min, max);
            continue;
        }
        return value;
    }
}

std::string prompt_text(const std::string& text) {
    while (true) {
        std::string answer = read_answer(text + ": ");
        if (!answer.empty()) return answer;
    }
}

std::string prompt_choice(const std::string& text, const std::vector<std::string>& choices) {
    std::string list;
    for (const auto& c : choices) list += (list.empty() ? "" : ", ") + c;
    while (true) {
        std::string answer = read_answer(fmt::format("{} ({}): ", text, list));
        // The match is exact, including case.
        if (std::find(choices.begin(), choices.end(), answer) != choices.end()) return answer;
        fmt::print("Error: '{}' is not one of {}.\n", answer, list);
    }
}

bool confirm(const std::string& text) {
    while (true) {
        std::string answer = read_answer(text + " [y/N]: ");
        std::string lower;
        for (char c : answer) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Just pressing Enter gives an empty answer, which takes the default of no.
        if (lower.empty() || lower == "n" || lower == "no") return false;
        if (lower == "y" || lower == "yes") return true;
        fmt::print("Error: invalid input\n");
    }
}

}  // namespace orvane::cli
