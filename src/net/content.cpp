/*
 * Builds request bodies as a length, an optional type and a function that opens readers. Building
 * a body reads nothing from disk: the sender calls parts for a reader, then pulls chunks from it
 * until it gets nullopt. In-memory and file bodies give each new reader its own position, so they
 * can be sent again from the start, while a body made from a ready reader is marked as not
 * rewindable.
 */
#include "net/content.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "net/errors.h"

namespace orvane::net {

Content Content::empty() { return Content{}; }

Content Content::from_bytes(std::string bytes, std::optional<std::string> type) {
    std::vector<std::string> parts;
    parts.push_back(std::move(bytes));
    return from_parts(std::move(parts), std::move(type));
}

Content Content::from_parts(std::vector<std::string> parts, std::optional<std::string> type) {
    int64_t length = 0;
    for (const auto& p : parts) length += static_cast<int64_t>(p.size());
    auto shared = std::make_shared<const std::vector<std::string>>(std::move(parts));
    Content c;
    c.length = length;
    c.type = std::move(type);
    // The buffers are shared and const, and the index belongs to the reader, so a second reader
    // starts at part 0 again. Chunks are copied out for the same reason.
    c.parts = [shared]() -> PartReader {
        return [shared, i = size_t{0}]() mutable -> std::optional<std::string> {
            if (i >= shared->size()) return std::nullopt;
            return (*shared)[i++];
        };
    };
    return c;
}

namespace {

constexpr int64_t FILE_CHUNK = 256 * 1024;

// Held through a shared_ptr because std::function needs a copyable callable: copies of a reader
// share one descriptor and one count, and the last one closes it.
struct FileReader {
    int fd = -1;
    int64_t left = 0;
    std::string path;
    ~FileReader() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Content Content::from_file(std::filesystem::path path, int64_t offset, int64_t length,
                           std::optional<std::string> type) {
    Content c;
    c.length = length;
    c.type = std::move(type);
    c.parts = [path = std::move(path), offset, length]() -> PartReader {
        auto state = std::make_shared<FileReader>();
        state->left = length;
        state->path = path.string();
        return [state, offset]() mutable -> std::optional<std::string> {
            if (state->left <= 0) return std::nullopt;
            // The file is opened at the first pull, so a body of length 0 never touches it.
            if (state->fd < 0) {
                state->fd = ::open(state->path.c_str(), O_RDONLY | O_CLOEXEC);
                if (state->fd < 0)
                    throw NetError(fmt::format("Cannot open {:?}: {}", state->path, std::strerror(errno)));
                if (::lseek(state->fd, offset, SEEK_SET) < 0)
                    throw NetError(fmt::format("Cannot seek in {:?}: {}", state->path, std::strerror(errno)));
            }
            // With 600 KiB left the pulls ask for 256, 256 and 88 KiB. A read may return less, so
            // left drops by what really arrived.
            std::string chunk(static_cast<size_t>(std::min(state->left, FILE_CHUNK)), '\0');
            ssize_t n;
            do {
                n = ::read(state->fd, chunk.data(), chunk.size());
            } while (n < 0 && errno == EINTR);
            if (n < 0)
                throw NetError(fmt::format("Cannot read {:?}: {}", state->path, std::strerror(errno)));
            // A file that shrank under us must not go out as a short body the server would
            // take for the whole file.
            if (n == 0)
                throw NetError(fmt::format("{:?} ended {} bytes early", state->path, state->left));
            chunk.resize(static_cast<size_t>(n));
            state->left -= n;
            return chunk;
        };
    };
    return c;
}

Content Content::from_reader(int64_t length, PartReader reader, std::optional<std::string> type) {
    Content c;
    c.length = length;
    c.type = std::move(type);
    c.rewindable = false;
    c.parts = [reader = std::move(reader)]() { return reader; };
    return c;
}

}  // namespace orvane::net
