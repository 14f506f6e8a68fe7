/*
 * Looks up a row's values by position or by column name and prints them; name lookups go through
 * find, a case-sensitive linear scan, so the first of several equal column names wins.
 */
#include "db/row.h"

#include <fmt/format.h>

namespace orvane::db {

const Value& Row::operator[](std::size_t index) const {
    if (index >= values_.size())
        throw DBError(fmt::format("Row has {} columns, no column {}.", values_.size(), index));
    return values_[index];
}

std::size_t Row::find(std::string_view column) const {
    const auto& names = *names_;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == column) return i;
    return NPOS;
}

const Value& Row::operator[](std::string_view column) const {
    auto i = find(column);
    if (i == NPOS) throw DBError(fmt::format("Row has no column {}.", quote_text(column)));
    return values_[i];
}

std::string Row::repr() const {
    std::string out = "Row(";
    for (std::size_t i = 0; i < values_.size(); ++i) {
        if (i) out += ", ";
        // The value's position also indexes the names, so names_ needs at least as many entries as
        // values_.
        out += (*names_)[i];
        out += '=';
        out += values_[i].repr();
    }
    return out + ")";
}

}  // namespace orvane::db
