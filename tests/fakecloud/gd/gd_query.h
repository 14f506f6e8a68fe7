#pragma once
// The Drive v3 search query language (files.list `q`): comparisons on name, mimeType, fullText,
// times and flags, `'x' in parents|owners|writers|readers`, `appProperties has {...}`, joined
// with and/or/not and parentheses; strings in single quotes with \' and \\ escapes.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakecloud/gd/gd_model.h"

namespace orvane::fakecloud::gd {

class QueryError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct QueryNode;

class Query {
public:
    // Throws QueryError for text that is not a valid query.
    static Query parse(const std::string& text);
    Query();
    ~Query();
    Query(Query&&) noexcept;
    Query& operator=(Query&&) noexcept;

    bool matches(const File& file, const GdAccount& account, const std::string& me_email) const;
    // A parent every match must have ('x' in parents as a top-level conjunct): lets a listing
    // walk one folder's children instead of the whole drive.
    std::optional<std::string> required_parent() const;

private:
    std::unique_ptr<QueryNode> root_;
};

}  // namespace orvane::fakecloud::gd
