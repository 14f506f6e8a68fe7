#pragma once
// A request body: its length (announced to the server), its parts, pulled one chunk at a time
// only as libcurl asks for bytes, and its MIME type.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane::net {

// The next chunk of a body, or nullopt at its end. May throw: the transfer then fails with
// CallbackError carrying that error as its cause.
using PartReader = std::function<std::optional<std::string>()>;

struct Content {
    int64_t length = 0;
    // Opens a reader at the start of the body. Called again when a redirect makes libcurl send
    // the body anew; an empty function is a body without parts.
    std::function<PartReader()> parts;
    std::optional<std::string> type;
    // False for bodies that can be read only once: a redirect that needs the body again then
    // fails the transfer instead of sending half a body.
    bool rewindable = true;

    static Content empty();
    static Content from_bytes(std::string bytes, std::optional<std::string> type = std::nullopt);
    // Several buffers sent back to back (multi-part bodies built by the cloud clients).
    static Content from_parts(std::vector<std::string> parts,
                              std::optional<std::string> type = std::nullopt);
    // Bytes [offset, offset + length) of a file, read in chunks while sending.
    static Content from_file(std::filesystem::path path, int64_t offset, int64_t length,
                             std::optional<std::string> type = std::nullopt);
    // A producer that can run only once.
    static Content from_reader(int64_t length, PartReader reader,
                               std::optional<std::string> type = std::nullopt);
};

}  // namespace orvane::net
