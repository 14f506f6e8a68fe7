/*
 * Checks the hashers against digests obtained elsewhere: fixed vectors for QuickXorHash, and
 * command line tools for the Dropbox content hash and for MD5, SHA-1 and SHA-256. Inputs are fixed
 * texts or bytes from a seeded generator, so each run hashes the same data. The comparisons with
 * those digests also feed the input in uneven pieces with digests read in between, which shows
 * that neither the cuts nor the reads change the result. Where a tool is used, the data first goes
 * to a temporary file that is removed at the end.
 */
#include "sync/cloud/hashes/hashes.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace h = orvane::sync::hashes;

namespace {

// EVP_DecodeBlock gives three bytes for every four characters and counts the padding as zero
// bytes, so those are cut off afterwards. "Sg==" decodes to 3 bytes, has 2 padding signs and
// leaves 1.
std::string from_base64(const std::string& text) {
    std::string out(text.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    EXPECT_GE(n, 0);
    std::size_t pad = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

// The same seed gives the same bytes on each run, so a failure can be repeated.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(rng() & 0xFF);
    return out;
}

// Feeds `data` in pieces whose sizes cycle through awkward values, reading the digest in between
// (which must not disturb the state).
void feed_in_pieces(h::Hasher& hasher, const std::string& data) {
    static constexpr std::size_t STEPS[] = {1, 7, 159, 160, 161, 3, 4096, 65537};
    std::size_t pos = 0;
    for (std::size_t i = 0; pos < data.size(); ++i) {
        // The last piece is cut to what is left: 300001 bytes take four full rounds of the steps
        // and seven more pieces, then 14918 bytes instead of 65537. Empty data makes no call to
        // update.
        std::size_t n = std::min(STEPS[i % std::size(STEPS)], data.size() - pos);
        hasher.update(data.data() + pos, n);
        pos += n;
        (void)hasher.digest();
    }
}

// Returns what the command prints on standard output. Lines longer than the buffer arrive in
// several reads and are joined again.
std::string run_tool(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed");
    char buf[256];
    while (fgets(buf, sizeof buf, pipe)) out += buf;
    pclose(pipe);
    return out;
}

}  // namespace

// Published QuickXorHash vectors (input and digest in base64), as distributed with rclone's tests
// and checked there against OneDrive: short inputs, one of 222 bytes that wraps the 160-byte period.
TEST(QuickXorHash, MatchesPublishedVectorsWholeAndInPieces) {
    // The length is visible in the short vectors: for the one byte of "Sg==", byte 12 of the
    // digest is 1, and for the two bytes of "tbQ=" it is 2.
    const std::pair<const char*, const char*> vectors[] = {
        {"", "AAAAAAAAAAAAAAAAAAAAAAAAAAA="},
        {"Sg==", "SgAAAAAAAAAAAAAAAQAAAAAAAAA="},
        {"tbQ=", "taAFAAAAAAAAAAAAAgAAAAAAAAA="},
        {"0pZP", "0rDEEwAAAAAAAAAAAwAAAAAAAAA="},
        {"luBZlaT6", "lgBHFipBCn0AAAAABgAAAAAAAAA="},
        {"/aNzzCFPS/A=", "/RjFHJgRgicsAR4ACAAAAAAAAAA="},
        {"gQaybEqS/4UlDc8e4IJm", "gDCALNigBEn8oxAlZ8AzPAAOQZg="},
        {"2fuxhBJXtpWFe8dOfdGeHw==", "O9tHLAghgSvYohKFyMMxnNCHaHg="},
        {"DWAAX5/CIfrmErgZa8ot6ZraeSbu", "LR2Z0PjuRYGKQB/mhQAuMrAGZbQ="},
        {"Mb7EGva2rEE5fENDL85P+BsapHEEjv2/siVhKjvAQe02feExVOQSkfmuYzU/kTF1MaKjPmKF/w+cbvwfdWL8aQ==",
         "n1anP5NfvD4XDYWIeRPW3ZkPv1Y="},
        {"PfxMcUd0vIW6VbHG/uj/Y0W6qEoKmyBD0nYebEKazKaKG+UaDqBEcmQjbfQeVnVLuodMoPp7P7TR1htX5n2VnkHh22xDyoJ8C/"
         "ZQKiSNqQfXvh83judf4RVr9exJCud8Uvgip6aVZTaPrJHVjQhMCp/dEnGvqg0oN5OVkM2qqAXvA0teKUDhgNM71sDBVBCGXxNOR2bpbD1iM4dnuT0"
         "ey4L+loXEHTL0fqMeUcEi2asgImnlNakwenDzz0x57aBwyq3AspCFGB1ncX4yYCr/OaCcS5OKi/00WH+wNQU3",
         "QX/YEpG0gDsmhEpCdWhsxDzsfVE="},
    };
    for (const auto& [input, expected] : vectors) {
        std::string data = from_base64(input);
        h::QuickXorHasher whole;
        whole.update(data);
        EXPECT_EQ(whole.base64_digest(), expected) << input;
        h::QuickXorHasher pieces;
        feed_in_pieces(pieces, data);
        EXPECT_EQ(pieces.base64_digest(), expected) << input;
    }
}

TEST(QuickXorHash, PiecesAgreeWithWholeOnLargeInput) {
    // 300001 is 1875 periods of 160 bytes plus one, so the input ends just past the start of a
    // period.
    std::string data = random_bytes(300'001, 5);
    h::QuickXorHasher whole;
    whole.update(data);
    h::QuickXorHasher pieces;
    feed_in_pieces(pieces, data);
    EXPECT_EQ(pieces.hex_digest(), whole.hex_digest());
    // The length is part of the digest: appending zero bytes changes it.
    whole.update(std::string(160, '\0'));
    // The 160 zero bytes fill one whole period and XOR nothing into the state, so only the length
    // can make the digests differ.
    EXPECT_NE(pieces.hex_digest(), whole.hex_digest());
}

// The Dropbox content hash is checked against an independent computation with the coreutils tool:
// SHA-256 of each 4 MiB block, concatenated, hashed again.
TEST(DXContentHash, AgreesWithBlockwiseSha256sum) {
    // The process id keeps test runs at the same time out of each other's files.
    auto dir = std::filesystem::temp_directory_path() / ("orvane-dx-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::size_t MIB = 1024 * 1024;
    // The sizes cover no block, a tiny one, exactly one full block, which must not be followed by
    // an empty one, and two full blocks with a rest of 1 MiB + 123 bytes.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, 4 * MIB, 9 * MIB + 123}) {
        std::string data = random_bytes(size, static_cast<unsigned>(size));
        auto file = dir / "input.bin";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the tool opens the file.
        std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
        std::string expected;
        if (size == 0) {
            // split makes no part file from an empty input, so this case uses the known SHA-256 of
            // no bytes.
            expected = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
        } else {
            // Parts of the previous size are removed first, or they would be hashed again. The
            // shell lists the parts in name order, which is their order in the file. perl turns
            // each hex digest back into 32 raw bytes, because the outer hash runs over the bytes
            // and not their text.
            std::string cmd = "cd '" + dir.string() + "' && rm -f part.* && split -b 4194304 -a 3 input.bin part. && "
                              "for p in part.*; do sha256sum \"$p\" | cut -c1-64 | perl -ne 'chomp; print pack(q(H*), $_)'; done | sha256sum | cut -c1-64";
            expected = run_tool(cmd);
            expected.erase(expected.find_last_not_of("\n") + 1);
        }
        h::DXContentHasher whole;
        whole.update(data);
        EXPECT_EQ(whole.hex_digest(), expected) << size;
        h::DXContentHasher pieces;
        feed_in_pieces(pieces, data);
        EXPECT_EQ(pieces.hex_digest(), expected) << size;
    }
    std::filesystem::remove_all(dir);
}

TEST(EvpHashes, AgreeWithCoreutilsAndReadMidStream) {
    auto file = std::filesystem::temp_directory_path() / ("orvane-md5-" + std::to_string(::getpid()));
    std::string data = random_bytes(1'000'003, 9);
    std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    for (auto [algo, tool] : {std::pair{"md5", "md5sum"}, std::pair{"sha1", "sha1sum"}, std::pair{"sha256", "sha256sum"}}) {
        auto hasher = h::make_hasher(algo);
        feed_in_pieces(*hasher, data);
        // The tool prints the digest and then the file name, so the text is cut to the length of
        // the hasher's own digest, such as 32 characters for MD5.
        std::string expected = run_tool(std::string(tool) + " '" + file.string() + "'").substr(0, hasher->hex_digest().size());
        EXPECT_EQ(hasher->hex_digest(), expected) << algo;
    }
    std::filesystem::remove(file);
    // A hasher that was never fed gives the digest of empty input, and an unknown name throws
    // instead of returning null.
    EXPECT_EQ(h::make_hasher("md5")->hex_digest(), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_THROW(h::make_hasher("crc32"), std::invalid_argument);
}
