/*
 * Converts cloud times and 64-bit integers between JSON and program values, and implements the
 * untyped side of Resource: construction, raw access and printing. The typed accessors in the
 * header call these read and write functions, and convert adds the record's name and key to a
 * ResourceError thrown by a read. Text enters through parse_json_text, which from_json uses.
 */
#include "sync/cloud/resource.h"

#include <charconv>

#include "sync/cloud/cloud_time.h"
#include "utils/concealed.h"
#include "utils/record.h"

namespace orvane::cloud {

double CloudTime::read(const Json& j) {
    if (!j.is_string())
        throw ResourceError(fmt::format("expected a cloud time text, got {}", j.type_name()));
    return cl_to_unix_time(j.get_ref<const std::string&>());
}

Json CloudTime::write(double seconds) { return unix_to_cl_time(seconds); }

std::int64_t LongInt::read(const Json& j) {
    // A JSON integer is accepted too, although write produces text.
    if (j.is_number_integer()) return j.get<std::int64_t>();
    if (!j.is_string())
        throw ResourceError(fmt::format("expected an integer text, got {}", j.type_name()));
    const auto& s = j.get_ref<const std::string&>();
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character that does not fit: "12MB" yields 12 with end before
    // "MB", so it is refused. Overflow shows up in ec.
    if (ec != std::errc() || end != s.data() + s.size() || s.empty())
        throw ResourceError(fmt::format("{} is not an integer that fits 64 bits", quote_text(s)));
    return v;
}

Json LongInt::write(std::int64_t v) { return std::to_string(v); }

Resource::Resource(Json raw) : raw_(std::move(raw)) {
    if (!raw_.is_object())
        throw ResourceError(fmt::format("expected a JSON object, got {}", raw_.type_name()));
}

const Json& Resource::raw(std::string_view key) const {
    // Static, so the returned reference stays valid when the key is missing.
    static const Json NULL_JSON;
    auto it = raw_.find(key);
    return it == raw_.end() ? NULL_JSON : *it;
}

Resource& Resource::set_raw(std::string_view key, Json value) {
    raw_[std::string(key)] = std::move(value);
    return *this;
}

std::string Resource::repr() const {
    std::string out(resource_name());
    out += "({";
    bool first = true;
    for (const auto& [key, value] : raw_.items()) {
        if (!first) out += ", ";
        first = false;
        out += quote_text(key) + ": ";
        // The secret check comes first, so a secret value is masked whatever its JSON type.
        out += is_secret_key(key)   ? std::string(ConcealedStr::PRINTED)
               : value.is_string() ? quote_text(value.get<std::string>())
                                   : value.dump();
    }
    return out + "})";
}

std::optional<Json> parse_json_text(std::string_view text) {
    if (text.empty()) return std::nullopt;
    try {
        return Json::parse(text);
    } catch (const Json::parse_error& e) {
        throw ResourceError(fmt::format("the cloud sent text that is no JSON: {}", e.what()));
    }
}

}  // namespace orvane::cloud
