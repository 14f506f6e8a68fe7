/*
 * Supplies immutable file contents, either held bytes or bytes computed from a seed, behind one
 * read interface. Held bytes go through the store, which keys them by SHA-256 so that equal
 * contents share one blob, while a generated blob is made anew at each call. Hashing pulls
 * generated contents through the same read in chunks and caches the digest inside the blob, under
 * the blob's own mutex.
 */
#include "fakecloud/core/blobs.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "fakecloud/core/http.h"
#include "sync/cloud/hashes/hashes.h"

namespace orvane::fakecloud {

namespace {
std::uint64_t splitmix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}
}  // namespace

Blob::Blob(std::string data, bool generated, std::uint64_t size, std::uint64_t seed)
    : data_(std::move(data)), generated_(generated), size_(size), seed_(seed) {}

BlobPtr Blob::from_data(std::string data) {
    auto size = data.size();
    return std::make_shared<const Blob>(std::move(data), false, size, 0);
}

BlobPtr Blob::generated(std::uint64_t size, std::uint64_t seed) {
    return std::make_shared<const Blob>(std::string(), true, size, seed);
}

void Blob::read(std::uint64_t offset, std::size_t n, char* out) const {
    if (!generated_) {
        std::memcpy(out, data_.data() + offset, n);
        return;
    }
    // Byte i is byte (i mod 8) of splitmix64(seed + i / 8): any window can be produced alone.
    std::uint64_t pos = offset;
    std::uint64_t end = offset + n;
    while (pos < end) {
        std::uint64_t word = splitmix64(seed_ + pos / 8);
        std::size_t in_word = static_cast<std::size_t>(pos % 8);
        // The first and last words may be used in part: offset 6 with n 5 takes 2 bytes of word 0,
        // then 3 of word 1.
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(8 - in_word, end - pos));
        for (std::size_t k = 0; k < take; ++k) {
            *out++ = static_cast<char>((word >> (8 * (in_word + k))) & 0xFF);
        }
        pos += take;
    }
}

std::string Blob::read(std::uint64_t offset, std::size_t n) const {
    std::string out(n, '\0');
    read(offset, n, out.data());
    return out;
}

std::string Blob::hash(std::string_view algo) const {
    // Held for the whole computation, so a second caller waits and then finds the cached digest.
    // read() takes no lock, so calling it below cannot deadlock.
    std::lock_guard lock(mutex_);
    if (auto it = hashes_.find(algo); it != hashes_.end()) {
        return it->second;
    }
    // Both names use the same hasher and differ in the encoding of the digest; the cache key stays
    // the name asked for, so the two forms are kept apart.
    bool base64 = algo == "qxor64";
    auto hasher = sync::hashes::make_hasher(base64 ? "qxor" : algo);
    if (!generated_) {
        hasher->update(data_);
    } else {
        std::vector<char> chunk(1 << 20);
        for (std::uint64_t pos = 0; pos < size_; pos += chunk.size()) {
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size_ - pos));
            read(pos, n, chunk.data());
            hasher->update(chunk.data(), n);
        }
    }
    std::string value = base64 ? hasher->base64_digest() : hasher->hex_digest();
    hashes_.emplace(std::string(algo), value);
    return value;
}

BlobPtr BlobStore::put(std::string data) {
    // The key has to be computed before data is moved into the blob.
    std::string key = sha256_hex(data);
    std::lock_guard lock(mutex_);
    auto& slot = by_sha256_[key];
    if (!slot) {
        slot = Blob::from_data(std::move(data));
    }
    return slot;
}

BlobPtr BlobStore::generated(std::uint64_t size, std::uint64_t seed) { return Blob::generated(size, seed); }

void BlobStore::clear() {
    std::lock_guard lock(mutex_);
    // This drops the store's references only: a blob still held elsewhere lives on, and a later
    // put of the same content makes a new one.
    by_sha256_.clear();
}

}  // namespace orvane::fakecloud
