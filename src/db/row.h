#pragma once
// One result row: values addressable by position and by column name. The column names are shared
// by every row of one statement.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/value.h"

namespace orvane::db {

class Row {
public:
    using Names = std::shared_ptr<const std::vector<std::string>>;

    Row(Names names, std::vector<Value> values) : names_(std::move(names)), values_(std::move(values)) {}

    std::size_t size() const { return values_.size(); }
    const std::vector<std::string>& keys() const { return *names_; }
    const std::vector<Value>& values() const { return values_; }

    const Value& operator[](std::size_t index) const;
    const Value& operator[](std::string_view column) const;  // DBError when there is no such column
    bool has(std::string_view column) const { return find(column) != NPOS; }

    template <class T>
    T get(std::size_t index) const {
        return from_value<T>((*this)[index], index < names_->size() ? (*names_)[index] : std::string_view{});
    }
    template <class T>
    T get(std::string_view column) const {
        return from_value<T>((*this)[column], column);
    }

    // "Row(id=1, name='a')", secrets stay '***'.
    std::string repr() const;
    bool operator==(const Row& other) const { return keys() == other.keys() && values_ == other.values_; }

private:
    static constexpr std::size_t NPOS = static_cast<std::size_t>(-1);
    std::size_t find(std::string_view column) const;

    Names names_;
    std::vector<Value> values_;
};

// A row read into a record whose fields were selected in declaration order.
template <Record R>
R to_record(const Row& row) {
    R out{};
    std::size_t i = 0;
    for_each_field_mut(out, [&](std::string_view name, auto& field) {
        using F = std::remove_cvref_t<decltype(field)>;
        field = from_value<F>(row[i++], name);
    });
    return out;
}

}  // namespace orvane::db
