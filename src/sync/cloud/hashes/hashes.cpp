/*
 * Computes content digests incrementally, either through OpenSSL contexts or with a hand-written
 * XOR register, behind one Hasher interface. Callers get an object from make_hasher, feed it with
 * update and read it with digest, from which the hex and base64 forms are derived. Reading works
 * on copies or on local variables, which is why digest can be const and feeding can go on. The
 * block hash is composed of two SHA-256 hashers, one restarted for each block and one collecting
 * the block digests. OpenSSL failures surface as std::runtime_error.
 */
#include "sync/cloud/hashes/hashes.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <openssl/evp.h>

namespace orvane::sync::hashes {

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        // The high half of the byte comes first, so 0xAF becomes "af".
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 0xF]);
    }
    return out;
}

std::string to_base64(const std::vector<std::uint8_t>& bytes) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes. 20 bytes need 4 * 7 + 1 = 29, and the resize below drops the NUL to
    // leave 28.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string Hasher::hex_digest() const { return to_hex(digest()); }
std::string Hasher::base64_digest() const { return to_base64(digest()); }

namespace {
const EVP_MD* evp_md(EvpHasher::Algorithm algorithm) {
    switch (algorithm) {
        case EvpHasher::Algorithm::MD5: return EVP_md5();
        case EvpHasher::Algorithm::SHA1: return EVP_sha1();
        case EvpHasher::Algorithm::SHA256: return EVP_sha256();
    }
    return nullptr;
}
}  // namespace

EvpHasher::EvpHasher(Algorithm algorithm) : algorithm_(algorithm), ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, evp_md(algorithm), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is released here;
        // freeing a null one does nothing.
        EVP_MD_CTX_free(ctx_);
        throw std::runtime_error("OpenSSL could not start a digest");
    }
}

EvpHasher::EvpHasher(const EvpHasher& other) : algorithm_(other.algorithm_), ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) {
        EVP_MD_CTX_free(ctx_);
        throw std::runtime_error("OpenSSL could not copy a digest");
    }
}

EvpHasher::~EvpHasher() { EVP_MD_CTX_free(ctx_); }

// Starts an empty digest in the same context, which spares DXContentHasher an allocation for each
// block.
void EvpHasher::reset() {
    if (EVP_DigestInit_ex(ctx_, evp_md(algorithm_), nullptr) != 1) {
        throw std::runtime_error("OpenSSL could not restart a digest");
    }
}

void EvpHasher::update(const void* data, std::size_t size) {
    // An empty piece is skipped before its pointer is looked at, so it may come with a null
    // pointer.
    if (size && EVP_DigestUpdate(ctx_, data, size) != 1) {
        throw std::runtime_error("OpenSSL digest update failed");
    }
}

std::vector<std::uint8_t> EvpHasher::digest() const {
    // Finishing a copy leaves the running context as it was.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    bool ok = copy && EVP_MD_CTX_copy_ex(copy, ctx_) == 1 && EVP_DigestFinal_ex(copy, out.data(), &len) == 1;
    EVP_MD_CTX_free(copy);
    if (!ok) {
        throw std::runtime_error("OpenSSL digest failed");
    }
    // The buffer was sized for the longest digest; it is cut to the real length, such as 16 bytes
    // for MD5 or 32 for SHA-256.
    out.resize(len);
    return out;
}

std::string_view EvpHasher::name() const {
    switch (algorithm_) {
        case Algorithm::MD5: return "md5";
        case Algorithm::SHA1: return "sha1";
        case Algorithm::SHA256: return "sha256";
    }
    return "";
}

QuickXorHasher::QuickXorHasher() = default;

void QuickXorHasher::update(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    // The position comes from the length before this piece is added, so splitting the input
    // differently gives the same result. With 150 bytes already fed, a 200-byte piece puts 10
    // bytes in the head, 160 in one whole period and 30 in the tail.
    std::size_t pos = static_cast<std::size_t>(length_ % WIDTH_BYTES);
    length_ += size;
    // Head: up to the next 160-byte boundary of the stream.
    while (size && pos != 0) {
        acc_[pos] ^= *p++;
        --size;
        pos = (pos + 1) % WIDTH_BYTES;
    }
    // Whole periods: word-wide XOR the compiler turns into vector code.
    constexpr std::size_t WORDS = WIDTH_BYTES / 8;
    std::uint64_t acc[WORDS];
    // Copying through memcpy lets the input start at any address, whatever its alignment.
    std::memcpy(acc, acc_.data(), WIDTH_BYTES);
    while (size >= WIDTH_BYTES) {
        std::uint64_t block[WORDS];
        std::memcpy(block, p, WIDTH_BYTES);
        for (std::size_t w = 0; w < WORDS; ++w) {
            acc[w] ^= block[w];
        }
        p += WIDTH_BYTES;
        size -= WIDTH_BYTES;
    }
    std::memcpy(acc_.data(), acc, WIDTH_BYTES);
    // Either the input is used up or the stream stands at a multiple of 160, so the tail starts at
    // index 0.
    for (std::size_t i = 0; i < size; ++i) {
        acc_[i] ^= p[i];
    }
}

std::vector<std::uint8_t> QuickXorHasher::digest() const {
    // The register as three 64-bit cells, the last one 32 bits wide.
    std::uint64_t cells[3] = {0, 0, 0};
    for (std::size_t i = 0; i < WIDTH_BYTES; ++i) {
        std::uint64_t value = acc_[i];
        if (!value) {
            continue;
        }
        // Byte 20 goes to bit 220 mod 160 = 60 of cell 0, so its upper four bits spill into cell
        // 1. Byte 14 goes to bit 154, which is offset 26 of the 32-bit cell 2, and its upper two
        // bits wrap to cell 0.
        std::size_t bit = (11 * i) % 160;
        std::size_t cell = bit / 64;
        std::size_t offset = bit % 64;
        std::size_t cell_bits = cell == 2 ? 32 : 64;
        cells[cell] ^= value << offset;
        if (offset + 8 > cell_bits) {
            cells[cell == 2 ? 0 : cell + 1] ^= value >> (cell_bits - offset);
        }
    }
    std::vector<std::uint8_t> out(20);
    // Only the low four bytes of the last cell are read, so bits shifted past its 32nd are dropped
    // here; the spill above has already placed them.
    for (std::size_t i = 0; i < 20; ++i) {
        out[i] = static_cast<std::uint8_t>(cells[i / 8] >> (8 * (i % 8)));
    }
    for (std::size_t i = 0; i < 8; ++i) {
        out[12 + i] ^= static_cast<std::uint8_t>(length_ >> (8 * i));
    }
    return out;
}

DXContentHasher::DXContentHasher()
    : overall_(EvpHasher::Algorithm::SHA256), block_(EvpHasher::Algorithm::SHA256) {}

void DXContentHasher::update(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size) {
        // Never takes more than the open block can hold, so a large piece is cut at block
        // boundaries.
        std::size_t n = std::min(size, BLOCK_SIZE - block_filled_);
        block_.update(p, n);
        block_filled_ += n;
        p += n;
        size -= n;
        // A full block is closed at once, so between calls block_filled_ stays below BLOCK_SIZE
        // and zero means no open block.
        if (block_filled_ == BLOCK_SIZE) {
            auto d = block_.digest();
            overall_.update(d.data(), d.size());
            block_.reset();
            block_filled_ = 0;
        }
    }
}

std::vector<std::uint8_t> DXContentHasher::digest() const {
    if (block_filled_ == 0) {
        return overall_.digest();
    }
    // The open block's digest goes into a copy, because adding it to overall_ would count an
    // unfinished block for good. After 5 MiB, overall_ holds one block digest and the last 1 MiB
    // is added only here.
    EvpHasher total(overall_);
    auto partial = block_.digest();
    total.update(partial.data(), partial.size());
    return total.digest();
}

// Names match exactly, including case, and equal what name() returns, so a hasher's name can be
// used to make another of its kind.
std::unique_ptr<Hasher> make_hasher(std::string_view name) {
    if (name == "md5") return std::make_unique<EvpHasher>(EvpHasher::Algorithm::MD5);
    if (name == "sha1") return std::make_unique<EvpHasher>(EvpHasher::Algorithm::SHA1);
    if (name == "sha256") return std::make_unique<EvpHasher>(EvpHasher::Algorithm::SHA256);
    if (name == "qxor") return std::make_unique<QuickXorHasher>();
    if (name == "dx") return std::make_unique<DXContentHasher>();
    throw std::invalid_argument("unknown hash algorithm \"" + std::string(name) + "\" (use md5, sha1, sha256, qxor or dx)");
}

}  // namespace orvane::sync::hashes
