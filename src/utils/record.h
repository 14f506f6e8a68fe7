/*
 * Derives text, JSON and field access from one tuple of names and member pointers per struct. The
 * macros emit two functions that take a pointer to the struct, and argument-dependent lookup finds
 * them from the templates here. The field visitors walk the tuple; repr(), the JSON serializer and
 * the fmt formatter build on that walk and recurse into optionals, vectors and nested records. A
 * namespace-level macro therefore belongs in the struct's own namespace, after the struct and
 * before anything tests the type against Record.
 */
#pragma once
// Records: plain aggregate structs whose fields are listed once with ORVANE_RECORD. That list
// gives JSON in declaration order, the text form used in logs ("Name(field=value, ...)") and a
// field visitor for database rows. Equality is the struct's own defaulted operator==.
//
//   struct FSItem { std::string path; std::optional<int64_t> size;
//                   bool operator==(const FSItem&) const = default; };
//   ORVANE_RECORD(FSItem, path, size)
//
// Composite records derive from their parts (ORVANE_RECORD_EXTENDS) and offer as_<Part>() through
// ORVANE_AS(Part) inside the struct.

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "utils/concealed.h"
#include "utils/float_text.h"
#include "utils/macros.h"
#include "utils/string_enum.h"

namespace orvane {

// The name views a string literal made by the macro, so it stays valid for the whole run.
template <class Owner, class M>
struct RecordField {
    std::string_view name;
    M Owner::*member;
};

// The pointer only selects the overload and is not read, so null will do. A class derived from a
// record without a list of its own also qualifies, through the conversion to its base pointer, and
// then shows just the base's name and fields.
template <class T>
concept Record = std::is_class_v<T> && requires(const T* p) {
    { orvane_record_fields(p) };
    { orvane_record_name(p) } -> std::convertible_to<std::string_view>;
};

template <Record T>
constexpr auto record_fields() {
    return orvane_record_fields(static_cast<const T*>(nullptr));
}

template <Record T>
constexpr std::string_view record_name() {
    return orvane_record_name(static_cast<const T*>(nullptr));
}

// Calls f(name, value) for each field, in declaration order (bases first).
template <Record T, class F>
void for_each_field(const T& rec, F&& f) {
    // A comma fold evaluates left to right, which is what guarantees the order. Member pointers of
    // a base also apply to the derived object.
    std::apply([&](const auto&... field) { (f(field.name, rec.*(field.member)), ...); },
               record_fields<T>());
}

// Same walk with writable references; from_json fills a record through it.
template <Record T, class F>
void for_each_field_mut(T& rec, F&& f) {
    std::apply([&](const auto&... field) { (f(field.name, rec.*(field.member)), ...); },
               record_fields<T>());
}

// The instance whose fields are all empty.
template <Record T>
T record_null() {
    return T{};
}

// Copies the Base part out of d, so the result does not follow later changes to d.
template <class Base, class Derived>
    requires std::derived_from<Derived, Base>
Base record_as(const Derived& d) {
    return static_cast<const Base&>(d);
}

// ---- text form (Python-like repr, so log lines read the same everywhere) ----

template <class T>
struct is_optional : std::false_type {};
// These traits match the bare type: a const std::optional<int> is not recognised, so callers strip
// const and references first.
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};

std::string quote_text(std::string_view s);

template <class T>
std::string repr(const T& v);

// The first matching branch wins, so their order matters: bool stands before the arithmetic types,
// which would print it as true instead of True, and text enums stand before plain enums, which
// print as numbers. Containers recurse, so a vector of optionals holding 1 and nothing gives [1,
// None].
template <class T>
std::string repr(const T& v) {
    using U = std::remove_cvref_t<T>;
    // Tested first, so a concealed value gives its fixed printed text at whatever depth the
    // recursion meets it.
    if constexpr (std::is_same_v<U, ConcealedStr>) {
        return std::string(ConcealedStr::PRINTED);
    } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view> ||
                         std::is_same_v<U, const char*>) {
        return quote_text(v);
    } else if constexpr (std::is_same_v<U, bool>) {
        return v ? "True" : "False";
    } else if constexpr (std::is_floating_point_v<U>) {
        return float_text(static_cast<double>(v));
    } else if constexpr (std::is_arithmetic_v<U>) {
        return fmt::format("{}", v);
    } else if constexpr (StringEnum<U>) {
        return quote_text(to_text(v));
    } else if constexpr (std::is_enum_v<U>) {
        return fmt::format("{}", static_cast<std::underlying_type_t<U>>(v));
    } else if constexpr (is_optional<U>::value) {
        return v ? repr(*v) : std::string("None");
    } else if constexpr (is_vector<U>::value) {
        std::string out = "[";
        for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + repr(v[i]);
        return out + "]";
    } else if constexpr (is_map<U>::value) {
        std::string out = "{";
        bool first = true;
        // std::map iterates in key order, so equal maps give equal texts.
        for (const auto& [k, val] : v) {
            out += (first ? "" : ", ") + repr(k) + ": " + repr(val);
            first = false;
        }
        return out + "}";
    } else if constexpr (Record<U>) {
        // Must stand before the fmt branch: a record's formatter calls repr() itself, and the two
        // would recurse without end. A record with a path and an empty size reads
        // FSItem(path='/a', size=None).
        std::string out(record_name<U>());
        out += '(';
        bool first = true;
        for_each_field(v, [&](std::string_view name, const auto& value) {
            if (!first) out += ", ";
            first = false;
            out += name;
            out += '=';
            out += repr(value);
        });
        return out + ')';
    } else if constexpr (std::is_same_v<U, nlohmann::json> || std::is_same_v<U, nlohmann::ordered_json>) {
        // dump() throws if a string inside is not valid UTF-8.
        return v.dump();
    } else if constexpr (requires { v.repr(); }) {
        return v.repr();
    } else if constexpr (requires { fmt::format("{}", v); }) {
        return fmt::format("{}", v);
    } else {
        // The condition depends on U, so it fires only when a type really ends up in this branch.
        static_assert(sizeof(U) == 0, "repr: no text form for this type");
    }
}

// ---- JSON ----

template <class J, class T>
void record_value_to_json(J& out, const T& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (is_optional<U>::value) {
        // An empty optional is written as null, so its key is still present in the object.
        if (v) record_value_to_json(out, *v);
        else out = nullptr;
    } else if constexpr (is_vector<U>::value) {
        // Set before the loop, so an empty vector gives [] and not null.
        out = J::array();
        for (const auto& e : v) {
            J item;
            record_value_to_json(item, e);
            out.push_back(std::move(item));
        }
    } else {
        // The assignment uses the type's own serializer, which is how nested records return to
        // this code.
        out = v;
    }
}

template <class J, class T>
void record_value_from_json(const J& in, T& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (is_optional<U>::value) {
        if (in.is_null()) {
            v.reset();
        } else {
            // Converted aside and moved in last, so a conversion that throws leaves v as it was.
            // The inner type must be default-constructible.
            typename U::value_type inner{};
            record_value_from_json(in, inner);
            v = std::move(inner);
        }
    } else if constexpr (is_vector<U>::value) {
        // Drops old elements first; if an element then fails to convert, v holds those read before
        // it.
        v.clear();
        for (const auto& e : in) {
            typename U::value_type item{};
            record_value_from_json(e, item);
            v.push_back(std::move(item));
        }
    } else {
        v = in.template get<U>();
    }
}

}  // namespace orvane

// Expands to a leading comma and a one-element tuple, to be appended to the arguments of
// tuple_cat. This is why ORVANE_RECORD puts an empty std::tuple<>() in front: the first comma
// needs something before it.
#define ORVANE_REC_FIELD(T, f) \
    , std::make_tuple(::orvane::RecordField<T, decltype(T::f)>{#f, &T::f})

#define ORVANE_RECORD(Type, ...)                                                                \
    [[maybe_unused]] constexpr auto orvane_record_fields(const Type*) {                        \
        return std::tuple_cat(std::tuple<>() ORVANE_PP_FOR_EACH(ORVANE_REC_FIELD, Type, __VA_ARGS__)); \
    }                                                                                           \
    [[maybe_unused]] constexpr std::string_view orvane_record_name(const Type*) { return #Type; }

// Base's fields come first, then the listed ones. Base needs its own field list before this point,
// because the function calls the one for Base.
#define ORVANE_RECORD_EXTENDS(Type, Base, ...)                                                  \
    [[maybe_unused]] constexpr auto orvane_record_fields(const Type*) {                        \
        return std::tuple_cat(orvane_record_fields(static_cast<const Base*>(nullptr))          \
                                  ORVANE_PP_FOR_EACH(ORVANE_REC_FIELD, Type, __VA_ARGS__));    \
    }                                                                                           \
    [[maybe_unused]] constexpr std::string_view orvane_record_name(const Type*) { return #Type; }

// Fields run Base1, Base2, then the type's own. A field name found in both bases would appear
// twice in the text but share one JSON key, where the later value wins.
#define ORVANE_RECORD_EXTENDS2(Type, Base1, Base2, ...)                                         \
    [[maybe_unused]] constexpr auto orvane_record_fields(const Type*) {                        \
        return std::tuple_cat(orvane_record_fields(static_cast<const Base1*>(nullptr)),        \
                              orvane_record_fields(static_cast<const Base2*>(nullptr))         \
                                  ORVANE_PP_FOR_EACH(ORVANE_REC_FIELD, Type, __VA_ARGS__));    \
    }                                                                                           \
    [[maybe_unused]] constexpr std::string_view orvane_record_name(const Type*) { return #Type; }

// Inside the struct body (for nested structs such as a work's Fields, which the enclosing class
// uses before a declaration after it would be seen): the same as ORVANE_RECORD.
#define ORVANE_RECORD_IN(Type, ...)                                                             \
    friend constexpr auto orvane_record_fields(const Type*) {                                   \
        return std::tuple_cat(std::tuple<>() ORVANE_PP_FOR_EACH(ORVANE_REC_FIELD, Type, __VA_ARGS__)); \
    }                                                                                           \
    friend constexpr std::string_view orvane_record_name(const Type*) { return #Type; }

// Inside a composite record's struct body: Part as_Part() const.
#define ORVANE_AS(Base) \
    Base as_##Base() const { return static_cast<const Base&>(*this); }

namespace nlohmann {

// Hooks records into nlohmann's own conversions, including get<T>(), which default-constructs T
// before from_json fills it.
template <orvane::Record T>
struct adl_serializer<T, void> {
    template <class J>
    static void to_json(J& j, const T& rec) {
        // Declaration order survives in an ordered_json; a plain json sorts its keys by name.
        j = J::object();
        orvane::for_each_field(rec, [&](std::string_view name, const auto& value) {
            orvane::record_value_to_json(j[std::string(name)], value);
        });
    }
    template <class J>
    static void from_json(const J& j, T& rec) {
        if (!j.is_object())
            throw std::invalid_argument(fmt::format("{} must be a JSON object, got {}",
                                                    orvane::record_name<T>(), j.type_name()));
        // Fields are assigned one at a time, so if a later one throws, rec keeps the values
        // already read. Keys that match no field are ignored.
        orvane::for_each_field_mut(rec, [&](std::string_view name, auto& value) {
            using V = std::remove_cvref_t<decltype(value)>;
            auto it = j.find(std::string(name));
            // A missing key means the same as null for an optional and is an error for other
            // types: with path and an optional size, {"path":"/a"} is accepted, while {"size":3}
            // throws "FSItem lacks the field 'path'".
            if (it == j.end()) {
                if constexpr (orvane::is_optional<V>::value) {
                    value.reset();
                    return;
                } else {
                    throw std::invalid_argument(
                        fmt::format("{} lacks the field '{}'", orvane::record_name<T>(), name));
                }
            }
            orvane::record_value_from_json(*it, value);
        });
    }
};

}  // namespace nlohmann

// Inherits the string formatter's parsing, so width and alignment work on the whole text, as in
// {:>40}.
template <orvane::Record T>
struct fmt::formatter<T, char> : fmt::formatter<std::string_view, char> {
    template <class Ctx>
    auto format(const T& rec, Ctx& ctx) const {
        return fmt::formatter<std::string_view, char>::format(orvane::repr(rec), ctx);
    }
};
