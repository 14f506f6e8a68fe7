/*
 * Serves an in-memory string as a series of chunks. Each read_chunks call makes a cursor with its
 * own position over the shared bytes, so several passes can run side by side.
 */
#include "sync/cloud/chunked_reader.h"

#include <algorithm>

#include <fmt/format.h>

namespace orvane::cloud {

namespace {

class BytesCursor : public ChunkCursor {
public:
    BytesCursor(std::shared_ptr<const std::string> data, std::size_t pos, std::size_t end,
                std::size_t chunk)
        : data_(std::move(data)), pos_(pos), end_(end), chunk_(chunk) {}

    std::optional<std::string> next() override {
        if (pos_ >= end_) return std::nullopt;
        // The last chunk may be short: bytes 4 to 7 with a chunk size of 2 give two bytes, then
        // one.
        std::size_t n = std::min(chunk_, end_ - pos_);
        std::string out = data_->substr(pos_, n);
        pos_ += n;
        return out;
    }

private:
    std::shared_ptr<const std::string> data_;  // shared so a cursor may outlive its reader
    std::size_t pos_, end_, chunk_;
};

}  // namespace

// A chunk size of 0 becomes 1; with 0 the cursor would never advance and would return empty
// strings forever.
BytesChunkedReader::BytesChunkedReader(std::string data, std::size_t chunk_size)
    : data_(std::make_shared<const std::string>(std::move(data))),
      chunk_size_(std::max<std::size_t>(chunk_size, 1)) {}

std::unique_ptr<ChunkCursor> BytesChunkedReader::read_chunks(std::uint64_t start,
                                                             std::optional<std::uint64_t> max_bytes) {
    // A start equal to the size is allowed and gives a cursor that ends at once.
    if (start > data_->size())
        throw ReadError(fmt::format("read from offset {} of {} bytes", start, data_->size()));
    std::uint64_t end = data_->size();
    if (max_bytes) end = std::min<std::uint64_t>(end, start + *max_bytes);
    return std::make_unique<BytesCursor>(data_, static_cast<std::size_t>(start),
                                         static_cast<std::size_t>(end), chunk_size_);
}

}  // namespace orvane::cloud
