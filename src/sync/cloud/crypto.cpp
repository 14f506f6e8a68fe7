/*
 * Wraps OpenSSL and nettle so that callers pass and receive plain byte strings. Output buffers are
 * sized up front, filled by the library and, for Base64, cut to the real length. Library failures
 * and malformed input throw CryptoError, but a tag mismatch in aes_eax_open is an expected outcome
 * and gives an empty optional. Sealing and opening share one EAX routine, chosen by key size.
 */
#include "sync/cloud/crypto.h"

#include <nettle/aes.h>
#include <nettle/eax.h>
#include <nettle/memops.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cctype>

#include <fmt/format.h>

namespace orvane::cloud {

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    // RAND_bytes reports success as exactly 1; its other results must not be taken for random
    // data. A request for no bytes skips the call.
    if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw CryptoError("the secure random source failed");
    return out;
}

std::string random_alnum(std::size_t n) {
    static constexpr std::string_view ALPHABET =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // 62 * 4 = 248: bytes at or above it are dropped, so every character has the same odds.
    constexpr unsigned LIMIT = 248;
    std::string out;
    out.reserve(n);
    while (out.size() < n) {
        // Asks for 8 bytes more than needed, since about one in 32 is dropped, and loops if that
        // is still too few. Byte 247 maps to index 61, "z"; 248 would wrap to "0" and favour the
        // first characters.
        for (unsigned char b : random_bytes(n - out.size() + 8)) {
            if (b >= LIMIT) continue;
            out += ALPHABET[b % ALPHABET.size()];
            if (out.size() == n) break;
        }
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    // Each group of up to three bytes becomes four characters, so 4 bytes need 8. EVP_EncodeBlock
    // also writes a terminating zero, which lands on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string base64url_encode(std::string_view bytes, bool pad) {
    std::string out = base64_encode(bytes);
    for (char& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    // base64_decode accepts the shortened form, as it restores the padding itself.
    if (!pad)
        while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

std::string base64_decode(std::string_view text) {
    std::string s;
    s.reserve(text.size() + 3);
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=')
            throw CryptoError("the text is not Base64");
        s += c;
    }
    // Padding may stand only at the end, so two padded texts joined together, such as "QQ==QQ==",
    // are refused.
    size_t first_pad = s.find('=');
    if (first_pad != std::string::npos && s.find_first_not_of('=', first_pad) != std::string::npos)
        throw CryptoError("the text is not Base64");
    while (s.size() % 4) s += '=';
    std::string out(s.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(s.data()),
                            static_cast<int>(s.size()));
    if (n < 0) throw CryptoError("the text is not Base64");
    // EVP_DecodeBlock counts the padding as zero bytes.
    size_t pads = 0;
    // "QQ==" decodes to three bytes, and taking off its two pads leaves the one real byte.
    for (size_t i = s.size(); i > 0 && s[i - 1] == '='; --i) ++pads;
    // A lone leftover character carries only 6 bits, less than a byte; "Q" was filled up to "Q==="
    // above and is refused here.
    if (pads > 2) throw CryptoError("the text is not Base64");
    out.resize(static_cast<size_t>(n) - pads);
    return out;
}

std::string sha256(std::string_view data) {
    std::string out(SHA256_DIGEST_LENGTH, '\0');
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
                   EVP_sha256(), nullptr) != 1)
        throw CryptoError("SHA-256 failed");
    return out;
}

namespace {

const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The EAX state for one AES key size; the nettle macros bind the matching block function.
template <class Cipher>
struct EaxCtx EAX_CTX(Cipher);

// The steps must keep this order: key, nonce, header, data, then digest. EAX runs the cipher
// forwards in both directions, so decrypting also uses the encryption key schedule and block
// function. The tag written to tag_out is the one computed from this input; comparing it is left
// to the caller.
template <class Cipher, class SetKey, class Encrypt>
std::string eax_run(SetKey set_key, Encrypt encrypt, bool decrypting, std::string_view key,
                    std::string_view nonce, std::string_view header, std::string_view input,
                    std::string* tag_out) {
    EaxCtx<Cipher> ctx;
    EAX_SET_KEY(&ctx, set_key, encrypt, bytes(key));
    EAX_SET_NONCE(&ctx, encrypt, nonce.size(), bytes(nonce));
    if (!header.empty()) EAX_UPDATE(&ctx, encrypt, header.size(), bytes(header));
    std::string out(input.size(), '\0');
    auto* dst = reinterpret_cast<uint8_t*>(out.data());
    if (decrypting) EAX_DECRYPT(&ctx, encrypt, input.size(), dst, bytes(input));
    else EAX_ENCRYPT(&ctx, encrypt, input.size(), dst, bytes(input));
    tag_out->assign(EAX_TAG_SIZE, '\0');
    EAX_DIGEST(&ctx, encrypt, EAX_TAG_SIZE, reinterpret_cast<uint8_t*>(tag_out->data()));
    return out;
}

std::string eax(bool decrypting, std::string_view key, std::string_view nonce,
                std::string_view header, std::string_view input, std::string* tag) {
    switch (key.size()) {
        case AES128_KEY_SIZE:
            return eax_run<aes128_ctx>(aes128_set_encrypt_key, aes128_encrypt, decrypting, key,
                                       nonce, header, input, tag);
        case AES192_KEY_SIZE:
            return eax_run<aes192_ctx>(aes192_set_encrypt_key, aes192_encrypt, decrypting, key,
                                       nonce, header, input, tag);
        case AES256_KEY_SIZE:
            return eax_run<aes256_ctx>(aes256_set_encrypt_key, aes256_encrypt, decrypting, key,
                                       nonce, header, input, tag);
        default:
            throw CryptoError(fmt::format("an AES key has 16, 24 or 32 bytes, not {}", key.size()));
    }
}

}  // namespace

std::string aes_eax_seal(std::string_view key, std::string_view nonce, std::string_view header,
                        std::string_view plaintext) {
    std::string tag;
    std::string out = eax(false, key, nonce, header, plaintext, &tag);
    // The nonce is not part of the result, so the caller must keep it for aes_eax_open, and it
    // must not be used twice with the same key.
    return out + tag;
}

std::optional<std::string> aes_eax_open(std::string_view key, std::string_view nonce,
                                       std::string_view header, std::string_view sealed) {
    if (sealed.size() < EAX_TAG_SIZE) throw CryptoError("the sealed data is shorter than its tag");
    // Input of exactly 16 bytes is all tag and opens to an empty text if the tag matches.
    std::string_view ciphertext = sealed.substr(0, sealed.size() - EAX_TAG_SIZE);
    std::string_view tag = sealed.substr(sealed.size() - EAX_TAG_SIZE);
    std::string expected;
    std::string plain = eax(true, key, nonce, header, ciphertext, &expected);
    // The text is already decrypted at this point, but it is returned only once the tag has
    // matched.
    if (!memeql_sec(expected.data(), tag.data(), EAX_TAG_SIZE)) return std::nullopt;
    return plain;
}

}  // namespace orvane::cloud
