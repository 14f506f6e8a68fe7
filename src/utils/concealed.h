#pragma once
// Secrets (tokens, codes, passwords, session addresses) live in ConcealedStr from the moment they
// are read: the value is intact for whoever needs it, but every printed form is '***'.

#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orvane {

class ConcealedStr {
public:
    static constexpr std::string_view PRINTED = "'***'";

    ConcealedStr() = default;
    explicit ConcealedStr(std::string value) : value_(std::move(value)) {}

    const std::string& value() const { return value_; }
    bool empty() const { return value_.empty(); }
    bool operator==(const ConcealedStr&) const = default;

private:
    std::string value_;
};

inline ConcealedStr conceal(std::string value) { return ConcealedStr(std::move(value)); }

inline std::ostream& operator<<(std::ostream& os, const ConcealedStr&) {
    return os << ConcealedStr::PRINTED;
}

// JSON carries the real value: it is how a secret reaches a database column or a peer that needs
// it. Log texts never go through JSON of a secret (they use the record text form).
inline void to_json(nlohmann::json& j, const ConcealedStr& s) { j = s.value(); }
inline void to_json(nlohmann::ordered_json& j, const ConcealedStr& s) { j = s.value(); }
inline void from_json(const nlohmann::json& j, ConcealedStr& s) { s = ConcealedStr(j.get<std::string>()); }
inline void from_json(const nlohmann::ordered_json& j, ConcealedStr& s) {
    s = ConcealedStr(j.get<std::string>());
}

}  // namespace orvane

template <>
struct fmt::formatter<orvane::ConcealedStr, char> : fmt::formatter<std::string_view, char> {
    template <class Ctx>
    auto format(const orvane::ConcealedStr&, Ctx& ctx) const {
        return fmt::formatter<std::string_view, char>::format(orvane::ConcealedStr::PRINTED, ctx);
    }
};
