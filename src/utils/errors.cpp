/*
 * Captures call stacks and turns stacks, types and exceptions into text. Error stores bare
 * addresses when it is built, and trace_text resolves them to symbols only on request, through the
 * frames_text that stack_text also uses. The functions taking an exception_ptr rethrow it to get
 * at the object and its type, and ask the C++ runtime for the type name where no std::exception is
 * at hand.
 */
#include "utils/errors.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace orvane {

Error::Error(const std::string& message) : std::runtime_error(message) {
    void* buf[64];
    // Frames come innermost first, so on a stack deeper than 64 the outermost callers are left
    // out.
    int n = ::backtrace(buf, 64);
    // Skip this constructor's own frame.
    frames_.assign(buf + (n > 1 ? 1 : 0), buf + n);
}

namespace {
std::string frames_text(const std::vector<void*>& frames) {
    std::string out;
    if (frames.empty()) return out;
    // The array and its strings are one malloc block, so a single free releases it all. The call
    // can return null, and each frame then prints as "?".
    std::unique_ptr<char*, decltype(&std::free)> symbols(
        ::backtrace_symbols(frames.data(), static_cast<int>(frames.size())), &std::free);
    for (size_t i = 0; i < frames.size(); ++i) {
        std::string line = symbols ? symbols.get()[i] : "?";
        // "binary(mangled+0x12) [0x...]": demangle the symbol part when there is one.
        auto open = line.find('(');
        // Without a "(" the search starts at npos and finds nothing, so the test below fails as
        // intended.
        auto plus = line.find('+', open);
        if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
            // For "app(_Z3foov+0x12)" this is "_Z3foov", and the line becomes "app(foo()+0x12)". A
            // name that does not demangle, such as main, is left as it is.
            std::string mangled = line.substr(open + 1, plus - open - 1);
            int status = 0;
            std::unique_ptr<char, decltype(&std::free)> dem(
                abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
            if (status == 0 && dem) line = line.substr(0, open + 1) + dem.get() + line.substr(plus);
        }
        out += "  at " + line + "\n";
    }
    return out;
}
}  // namespace

std::string Error::trace_text() const { return frames_text(frames_); }

std::string stack_text() {
    void* buf[64];
    int n = ::backtrace(buf, 64);
    return frames_text(std::vector<void*>(buf + (n > 1 ? 1 : 0), buf + n));
}

std::string type_name(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> dem(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
    return (status == 0 && dem) ? std::string(dem.get()) : std::string(type.name());
}

std::string unqualified_name(std::string_view name) {
    int depth = 0;
    std::size_t cut = 0;
    // Only a "::" outside angle brackets moves the cut, so "a::B<c::D>" gives "B<c::D>". The bound
    // leaves room to read name[i + 1].
    for (std::size_t i = 0; i + 1 < name.size(); ++i) {
        if (name[i] == '<') ++depth;
        else if (name[i] == '>') --depth;
        else if (depth == 0 && name[i] == ':' && name[i + 1] == ':') cut = i + 2;
    }
    return std::string(name.substr(cut));
}

namespace {
std::string current_type_name() {
    // Works only while an exception is being handled, so it has to be called from within a catch
    // block.
    const std::type_info* t = abi::__cxa_current_exception_type();
    return t ? type_name(*t) : std::string("unknown exception");
}
}  // namespace

std::string exception_text(std::exception_ptr error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        // typeid on the reference gives the thrown class, not Error. This handler must stand
        // before the std::exception one, which would also take an Error and lose its trace.
        std::string out = type_name(typeid(e)) + ": " + e.what() + "\n";
        return out + e.trace_text();
    } catch (const std::exception& e) {
        return type_name(typeid(e)) + ": " + e.what() + "\n";
    } catch (...) {
        return current_type_name() + "\n";
    }
}

std::string exception_type_name(std::exception_ptr error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (...) {
        return current_type_name();
    }
}

std::string exception_message(std::exception_ptr error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::string what = e.what();
        // An empty what() would leave nothing to show, so the type name stands in for it.
        return what.empty() ? type_name(typeid(e)) : what;
    } catch (...) {
        return current_type_name();
    }
}

}  // namespace orvane
