#pragma once
// The small cryptographic helpers logins need: secure random texts, Base64, SHA-256 and AES-EAX.
// Nothing here is hand-rolled: randomness and digests come from OpenSSL, EAX from nettle.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "utils/errors.h"

namespace orvane::cloud {

class CryptoError : public orvane::Error {
public:
    using orvane::Error::Error;
};

// n bytes from the operating system's secure source.
std::string random_bytes(std::size_t n);
// n characters drawn uniformly from the ASCII digits and letters (rejection sampling, so no
// character is likelier than another).
std::string random_alnum(std::size_t n);

std::string base64_encode(std::string_view bytes);
// The URL-safe alphabet ("-" and "_"), with "=" padding unless told otherwise.
std::string base64url_encode(std::string_view bytes, bool pad = true);
// Standard or URL-safe alphabet, padding optional, surrounding white space ignored. Throws
// CryptoError on anything else.
std::string base64_decode(std::string_view text);

std::string sha256(std::string_view data);

inline constexpr std::size_t EAX_TAG_SIZE = 16;

// AES in EAX mode with a 16, 24 or 32 byte key. The result is the ciphertext followed by the tag.
std::string aes_eax_seal(std::string_view key, std::string_view nonce, std::string_view header,
                        std::string_view plaintext);

// The plain text of ciphertext ‖ tag, or absent when the tag does not match (compared in constant
// time). Throws CryptoError for a bad key size or input shorter than a tag.
std::optional<std::string> aes_eax_open(std::string_view key, std::string_view nonce,
                                       std::string_view header, std::string_view sealed);

}  // namespace orvane::cloud
