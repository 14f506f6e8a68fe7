/*
 * Checks table, index and join declarations while they are constructed, and turns them into the
 * SQL text that creates or selects from them. Because the constructors validate names and index
 * columns, get_ddl only has to put stored pieces together. Schema and DBClass hold plain pointers
 * and own no table, so the tables must outlive them. Schema::get_ddl gathers the statements of its
 * tables in list order.
 */
#include "db/table.h"

#include <fmt/format.h>

namespace orvane::db {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// "a, b DESC" -> checked, and the name "a_b".
std::string checked_index_cols(std::string_view cols) {
    std::string name;
    std::size_t start = 0;
    // The bound is <= so that empty text or a trailing comma still yields a last, empty item,
    // which check_identifier refuses: "a," has size 2 and start becomes 2.
    while (start <= cols.size()) {
        auto comma = cols.find(',', start);
        auto item = trim(cols.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        // For "b DESC" the split is at 1, giving column "b" and order "DESC"; "b DESC x" leaves
        // "DESC x", which is refused.
        auto space = item.find(' ');
        auto column = item.substr(0, space);
        check_identifier(column, "index column");
        if (space != std::string_view::npos) {
            auto order = trim(item.substr(space));
            if (order != "ASC" && order != "DESC" && order != "asc" && order != "desc")
                throw DBError(fmt::format("Invalid index column: {}.", quote_text(item)));
        }
        if (!name.empty()) name += '_';
        name += column;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return name;
}

std::string join_name(const std::vector<const Table*>& tables, bool outer,
                      const std::vector<std::string>& using_columns) {
    if (tables.size() < 2) throw DBError("A join needs at least two tables.");
    // Tables a and b give "a NATURAL JOIN b"; with the column id they give "a JOIN b USING (id)".
    std::string_view sep = using_columns.empty() ? (outer ? " NATURAL LEFT JOIN " : " NATURAL JOIN ")
                                                 : (outer ? " LEFT JOIN " : " JOIN ");
    std::string out;
    for (std::size_t i = 0; i < tables.size(); ++i) {
        if (tables[i]->name().empty())
            throw DBError("A join must be declared after the tables it joins.");
        if (i) out += sep;
        out += tables[i]->name();
    }
    if (!using_columns.empty()) {
        out += " USING (";
        for (std::size_t i = 0; i < using_columns.size(); ++i) {
            check_identifier(using_columns[i], "join column");
            if (i) out += ", ";
            out += using_columns[i];
        }
        out += ")";
    }
    return out;
}

}  // namespace

BasicTable::IndexDecl::IndexDecl(std::string_view cols)
    : index{checked_index_cols(cols), std::string(cols)} {}

BasicTable::BasicTable(std::string name, std::vector<SqlText> columns,
                       std::vector<SqlText> constraints, std::vector<IndexDecl> indexes)
    : Table(std::move(name)), columns_(std::move(columns)), constraints_(std::move(constraints)) {
    // The parameter has been moved into the base by now, so the checks read the stored name.
    check_identifier(this->name(), "table");
    if (columns_.empty()) throw DBError(fmt::format("Table {} declares no column.", this->name()));
    for (auto& decl : indexes) {
        check_identifier(decl.index.name, "index");
        // Called for its errors alone: an Index given with its own name has not had its columns
        // checked yet.
        checked_index_cols(decl.index.cols);
        indexes_.push_back(std::move(decl.index));
    }
}

std::vector<std::string> BasicTable::get_ddl() const {
    std::string create = "CREATE TABLE " + name() + " (";
    // One flag spans both lists, so the first constraint gets a comma after the last column.
    bool first = true;
    for (const auto* items : {&columns_, &constraints_}) {
        for (const auto& item : *items) {
            if (!first) create += ", ";
            first = false;
            create += item.text();
        }
    }
    create += ")";
    std::vector<std::string> out{std::move(create)};
    // Indexes follow the CREATE TABLE they depend on; table nodes with index by_name gives
    // nodes_by_name.
    for (const auto& index : indexes_)
        out.push_back(fmt::format("CREATE INDEX {0}_{1} ON {0} ({2})", name(), index.name, index.cols));
    return out;
}

KeyValueTable::KeyValueTable(std::string name)
    : BasicTable(std::move(name), {"key TEXT PRIMARY KEY", "encoded_value BLOB"}) {}

Join::Join(std::vector<const Table*> tables, bool outer, std::vector<std::string> using_columns)
    : Table(join_name(tables, outer, using_columns)) {}

Schema::Schema(std::vector<const Table*> tables) : tables_(std::move(tables)) {}

std::vector<std::string> Schema::get_ddl() const {
    std::vector<std::string> out;
    // A join contributes nothing here, since it inherits the empty get_ddl of Table.
    for (const auto* table : tables_)
        for (auto& statement : table->get_ddl()) out.push_back(std::move(statement));
    return out;
}

const Table& Schema::table(std::string_view name) const {
    // If two tables share a name, the first in the list wins.
    for (const auto* table : tables_)
        if (table->name() == name) return *table;
    throw DBError(fmt::format("Schema has no table {}.", quote_text(name)));
}

std::vector<const Table*> DBClass::get_tables() const {
    std::vector<const Table*> out;
    for (const auto* table : tables)
        if (table->is_real()) out.push_back(table);
    return out;
}

}  // namespace orvane::db
