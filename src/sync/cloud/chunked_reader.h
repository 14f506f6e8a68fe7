#pragma once
// What provider upload calls read a file through. The sync engine implements it over a local file
// (watching that the file does not change while it is sent); BytesChunkedReader serves bodies that
// are already in memory.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "utils/errors.h"

namespace orvane::cloud {

// The file changed while it was being read: what was sent so far is not one version of it.
class ReadStopped : public orvane::Error {
public:
    using orvane::Error::Error;
};

// Reading the file failed.
class ReadError : public orvane::Error {
public:
    using orvane::Error::Error;
};

// One pass over a byte range; next() gives the following chunk, or absent at the end.
class ChunkCursor {
public:
    virtual ~ChunkCursor() = default;
    virtual std::optional<std::string> next() = 0;
};

class ChunkedReader {
public:
    virtual ~ChunkedReader() = default;
    // Total bytes of the content.
    virtual std::uint64_t size() const = 0;
    // The bytes from start, at most max_bytes of them (to the end when absent).
    virtual std::unique_ptr<ChunkCursor> read_chunks(std::uint64_t start,
                                                     std::optional<std::uint64_t> max_bytes) = 0;
};

class BytesChunkedReader : public ChunkedReader {
public:
    static constexpr std::size_t DEFAULT_CHUNK_SIZE = 1 << 16;

    explicit BytesChunkedReader(std::string data, std::size_t chunk_size = DEFAULT_CHUNK_SIZE);
    std::uint64_t size() const override { return data_->size(); }
    std::unique_ptr<ChunkCursor> read_chunks(std::uint64_t start,
                                             std::optional<std::uint64_t> max_bytes) override;

private:
    std::shared_ptr<const std::string> data_;
    std::size_t chunk_size_;
};

}  // namespace orvane::cloud
