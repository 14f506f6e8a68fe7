#pragma once
// MIME types chosen from file names. The table is the web server's published mime.types list with
// our additions, built into the program, over the system's own list.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::fs {

struct MimeEntry {
    const char* extension;  // without the dot
    const char* type;
};
extern const MimeEntry EMBEDDED_MIME_TABLE[];
extern const size_t EMBEDDED_MIME_TABLE_SIZE;

namespace mime {

// Builds the table once: the system's mime.types (if any), then the embedded table over it.
// Later calls do nothing; get_mime_type calls it on first use.
void init();
// Adds (type, extension without dot) pairs, e.g. a link-file module's own link type.
void add_types(const std::map<std::string, std::string>& type_to_extension);
// The type for a file name by its extension (as written, then lower-cased), or absent. Names that
// end in a compression suffix (.gz, .bz2, .xz, .Z, .br) have no type: the suffix is an encoding.
std::optional<std::string> get_mime_type(std::string_view file_name);

}  // namespace mime

}  // namespace orvane::fs
