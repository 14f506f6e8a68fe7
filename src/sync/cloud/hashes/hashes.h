#pragma once
// Content hashes the clouds report for files: MD5 (Google Drive), SHA-1, QuickXorHash (OneDrive)
// and the Dropbox content hash. Every hasher takes its input in pieces of any size, and its digest
// can be read at any point without disturbing the running state, so a transfer can hash as it
// goes and still compare a partial digest.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX, kept out of this header

namespace orvane::sync::hashes {

class Hasher {
public:
    virtual ~Hasher() = default;
    virtual void update(const void* data, std::size_t size) = 0;
    void update(std::string_view data) { update(data.data(), data.size()); }
    // The digest of everything fed so far, as raw bytes; feeding may go on afterwards.
    virtual std::vector<std::uint8_t> digest() const = 0;
    std::string hex_digest() const;
    std::string base64_digest() const;
    // "md5", "sha1", "sha256", "qxor", "dx"
    virtual std::string_view name() const = 0;
};

// MD5, SHA-1 and SHA-256 through OpenSSL's EVP interface.
class EvpHasher final : public Hasher {
public:
    enum class Algorithm { MD5, SHA1, SHA256 };
    explicit EvpHasher(Algorithm algorithm);
    ~EvpHasher() override;
    // A copy carries the running state, so it can be finished while the original goes on.
    EvpHasher(const EvpHasher& other);
    EvpHasher& operator=(const EvpHasher&) = delete;
    void reset();

    void update(const void* data, std::size_t size) override;
    using Hasher::update;
    std::vector<std::uint8_t> digest() const override;
    std::string_view name() const override;

private:
    Algorithm algorithm_;
    ::evp_md_ctx_st* ctx_;
};

// OneDrive's QuickXorHash: a 160-bit register where input byte i is XORed in at bit (11 * i) mod 160
// (wrapping round the register), and the total length is XORed into the top 64 bits at the end;
// the digest is the register in little-endian order.
class QuickXorHasher final : public Hasher {
public:
    QuickXorHasher();
    void update(const void* data, std::size_t size) override;
    using Hasher::update;
    std::vector<std::uint8_t> digest() const override;
    std::string_view name() const override { return "qxor"; }

private:
    static constexpr std::size_t WIDTH_BYTES = 160;  // bytes 160 apart land on the same bit offset
    // Bytes whose positions agree modulo 160 are folded together first (one wide XOR per 160
    // bytes); the register is built from this accumulator only when a digest is read.
    alignas(64) std::array<std::uint8_t, WIDTH_BYTES> acc_{};
    std::uint64_t length_ = 0;
};

// Dropbox's content hash: SHA-256 over the concatenated SHA-256 digests of each 4 MiB block.
class DXContentHasher final : public Hasher {
public:
    static constexpr std::size_t BLOCK_SIZE = 4 * 1024 * 1024;
    DXContentHasher();
    void update(const void* data, std::size_t size) override;
    using Hasher::update;
    std::vector<std::uint8_t> digest() const override;
    std::string_view name() const override { return "dx"; }

private:
    EvpHasher overall_;
    EvpHasher block_;
    std::size_t block_filled_ = 0;
};

// A hasher for one of the names above; throws std::invalid_argument for another name.
std::unique_ptr<Hasher> make_hasher(std::string_view name);

std::string to_hex(const std::vector<std::uint8_t>& bytes);
std::string to_base64(const std::vector<std::uint8_t>& bytes);

}  // namespace orvane::sync::hashes
