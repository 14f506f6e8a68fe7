#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// The version of this build, from the project's CMake version.
std::string_view app_version();

struct Date {
    int year;
    int month;
    int day;
    bool operator==(const Date&) const = default;
};

struct Release {
    std::string version;
    Date release_date;
    std::vector<std::string> changes;
};

// Every release, newest first; the first one's version is app_version().
const std::vector<Release>& releases();

}  // namespace orvane
