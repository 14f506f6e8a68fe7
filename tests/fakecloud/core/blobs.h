#pragma once
// File contents, shared between items, revisions and accounts. A blob is either held bytes
// (stored once per distinct content) or generated on the fly from a seed, so a test can put a
// 10 GB file in the cloud without 10 GB of memory. Blobs are immutable; their hashes are computed
// once, on first use.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace orvane::fakecloud {

class Blob {
public:
    static std::shared_ptr<const Blob> from_data(std::string data);
    static std::shared_ptr<const Blob> generated(std::uint64_t size, std::uint64_t seed);

    std::uint64_t size() const { return size_; }
    // Copies `n` bytes from `offset` (the caller keeps within the size).
    void read(std::uint64_t offset, std::size_t n, char* out) const;
    std::string read(std::uint64_t offset, std::size_t n) const;
    std::string all() const { return read(0, static_cast<std::size_t>(size_)); }
    bool is_generated() const { return generated_; }
    std::uint64_t seed() const { return seed_; }
    // Lower-case hex of "md5", "sha1", "sha256", "qxor" or "dx" (base64 for "qxor64").
    std::string hash(std::string_view algo) const;

    Blob(std::string data, bool generated, std::uint64_t size, std::uint64_t seed);

private:
    std::string data_;
    bool generated_ = false;
    std::uint64_t size_ = 0;
    std::uint64_t seed_ = 0;
    mutable std::mutex mutex_;
    mutable std::map<std::string, std::string, std::less<>> hashes_;
};

using BlobPtr = std::shared_ptr<const Blob>;

// Keeps one copy of each distinct held content.
class BlobStore {
public:
    BlobPtr put(std::string data);
    BlobPtr generated(std::uint64_t size, std::uint64_t seed);
    void clear();

private:
    std::mutex mutex_;
    std::map<std::string, BlobPtr> by_sha256_;
};

}  // namespace orvane::fakecloud
