#pragma once
// HTTP header fields: a case-insensitive mapping that keeps order and repeated fields, and the
// parser of a response's status line and header block.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::net {

class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    Headers() = default;
    Headers(std::initializer_list<Field> fields);

    // The first value of the field, or nullopt.
    std::optional<std::string> get(std::string_view name) const;
    std::vector<std::string> get_all(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }
    void add(std::string name, std::string value);
    // Replaces every field of that name with one.
    void set(std::string name, std::string value);
    void remove(std::string_view name);
    // Appends a folded continuation line to the last field's value.
    void continue_last(std::string_view more);

    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }
    size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<Field> fields_;
};

bool iequals(std::string_view a, std::string_view b);

struct ResponseHead {
    std::string version;  // "HTTP/1.1"
    int status = 0;
    std::string reason;   // may be empty ("HTTP/2 200")
    Headers headers;
};

// Whether the code is a registered HTTP status.
bool is_registered_status(int code);

// Parses the last header block of everything the header callback received, so that redirects,
// interim 1xx responses and proxy tunnel replies are skipped. Throws BadStatusLineError carrying
// the line when the status line is malformed or names an unregistered status.
ResponseHead parse_response_head(std::string_view raw);

}  // namespace orvane::net
