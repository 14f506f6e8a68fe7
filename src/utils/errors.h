#pragma once
// The base of our exception hierarchies. It captures the stack where it was thrown, so an error
// record in the log says where a failure came from (C++ has no traceback of its own).

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace orvane {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message);
    // The frames captured at construction, one "  at <symbol>" line each.
    std::string trace_text() const;

private:
    std::vector<void*> frames_;
};

// The calling thread's stack as "  at <symbol>" lines, without the frames of this call.
std::string stack_text();

// Demangled name of a type ("orvane::db::DBError").
std::string type_name(const std::type_info& type);
// A qualified name without its namespaces ("orvane::sync::Upload<int>" -> "Upload<int>"); the
// template arguments keep theirs. Log lines and text forms show classes this way.
std::string unqualified_name(std::string_view qualified);
// Demangled type of the exception held (any type, not only std::exception); empty for null.
std::string exception_type_name(std::exception_ptr error);

// "<Type>: <message>" then the captured trace, for any exception (also ones not derived from
// std::exception). Empty for a null pointer.
std::string exception_text(std::exception_ptr error);

// The message alone ("<Type>" when there is none).
std::string exception_message(std::exception_ptr error);

}  // namespace orvane
