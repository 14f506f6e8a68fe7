/*
 * Turns a text into a quoted, escaped literal in one pass over its bytes.
 */
#include "utils/record.h"

namespace orvane {

std::string quote_text(std::string_view s) {
    // Single quotes unless the text holds one and no double quote, like Python's repr.
    bool has_single = s.find('\'') != std::string_view::npos;
    bool has_double = s.find('"') != std::string_view::npos;
    // A text holding both kinds keeps single quotes and escapes them: it's "x" becomes 'it\'s
    // "x"'.
    char q = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, q);
    // Read as unsigned, so that UTF-8 bytes from 0x80 up pass through unchanged; as negative chars
    // they would count as below 0x20.
    for (unsigned char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c == static_cast<unsigned char>(q)) {
                    out += '\\';
                    out += static_cast<char>(c);
                } else if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\x{:02x}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += q;
    return out;
}

}  // namespace orvane
