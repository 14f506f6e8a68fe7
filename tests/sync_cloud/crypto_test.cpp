/*
 * Checks the encryption, randomness, Base64 and PKCE helpers of the cloud login. Fixed published
 * vectors pin the exact output where there is one right answer, and random input is used for round
 * trips and for checks of tampering and distribution. Failure has two forms for encryption: data
 * that does not authenticate opens to an empty result, while input of an impossible size throws
 * CryptoError.
 */
#include <gtest/gtest.h>

#include <map>

#include "sync/cloud/crypto.h"
#include "sync/cloud/oauth2_provider.h"

namespace orvane::cloud {
namespace {

// Turns each pair of hex digits into one byte, so "F7FB" gives two bytes. Writing the bound as i +
// 1 < size avoids an underflow on an empty text, and a single digit left at the end is dropped.
std::string unhex(std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// The test vectors of the EAX paper (Bellare, Rogaway, Wagner), AES-128.
struct EaxVector {
    // All fields are hex. The cipher is the encrypted message followed by a 16-byte tag: the
    // 2-byte message F7FB gives 18 bytes, and the empty message gives the tag alone.
    const char *msg, *key, *nonce, *header, *cipher;
};
// The messages run from 0 to 21 bytes, so they include an empty one, ones shorter than the 16-byte
// AES block and ones that spill into a second block.
constexpr EaxVector EAX_VECTORS[] = {
    {"", "233952DEE4D5ED5F9B9C6D6FF80FF478", "62EC67F9C3A4A407FCB2A8C49031A8B3", "6BFB914FD07EAE6B",
     "E037830E8389F27B025A2D6527E79D01"},
    {"F7FB", "91945D3F4DCBEE0BF45EF52255F095A4", "BECAF043B0A23D843194BA972C66DEBD",
     "FA3BFD4806EB53FA", "19DD5C4C9331049D0BDAB0277408F67967E5"},
    {"1A47CB4933", "01F74AD64077F2E704C0F60ADA3DD523", "70C3DB4F0D26368400A10ED05D2BFF5E",
     "234A3463C1264AC6", "D851D5BAE03A59F238A23E39199DC9266626C40F80"},
    {"481C9E39B1", "D07CF6CBB7F313BDDE66B727AFD3C5E8", "8408DFFF3C1A2B1292DC199E46B7D617",
     "33CCE2EABFF5A79D", "632A9D131AD4C168A4225D8E1FF755939974A7BEDE"},
    {"40D0C07DA5E4", "35B6D0580005BBC12B0587124557D2C2", "FDB6B06676EEDC5C61D74276E1F8E816",
     "AEB96EAEBE2970E9", "071DFE16C675CB0677E536F73AFE6A14B74EE49844DD"},
    {"4DE3B35C3FC039245BD1FB7D", "BD8E6E11475E60B268784C38C62FEB22", "6EAC5C93072D8E8513F750935E46DA1B",
     "D4482D1CA78DCE0F", "835BB4F15D743E350E728414ABB8644FD6CCB86947C5E10590210A4F"},
    {"8B0A79306C9CE7ED99DAE4F87F8DD61636", "7C77D6E813BED5AC98BAA417477A2E7D",
     "1A8C98DCD73D38393B2BF1569DEEFC19", "65D2017990D62528",
     "02083E3979DA014812F59F11D52630DA30137327D10649B0AA6E1C181DB617D7F2"},
    {"1BDA122BCE8A8DBAF1877D962B8592DD2D56", "5FFF20CAFAB119CA2FC73549E20F5B0D",
     "DDE59B97D722156D4D9AFF2BC7559826", "54B9F04E6A09189A",
     "2EC47B2C4954A489AFC7BA4897EDCDAE8CC33B60450599BD02C96382902AEF7F832A"},
    {"6CF36720872B8513F6EAB1A8A44438D5EF11", "A4A4782BCFFD3EC5E7EF6D8C34A56123",
     "B781FCF2F75FA5A8DE97A9CA48E522EC", "899A175897561D7E",
     "0DE18FD0FDD91E7AF19F1D8EE8733938B1E8E7F6D2231618102FDB7FE55FF1991700"},
    {"CA40D7446E545FFAED3BD12A740A659FFBBB3CEAB7", "8395FCF1E95BEBD697BD010BC766AAC3",
     "22E7ADD93CFC6393C57EC0B3C17D6B44", "126735FCC320D25A",
     "CB8920F87A6C75CFF39627B56E3ED197C552D295A7CFC46AFC253B4652B1AF3795B124AB6E"},
};

TEST(Eax, MatchesThePaperVectors) {
    for (const auto& v : EAX_VECTORS) {
        std::string key = unhex(v.key), nonce = unhex(v.nonce), header = unhex(v.header);
        EXPECT_EQ(aes_eax_seal(key, nonce, header, unhex(v.msg)), unhex(v.cipher)) << v.cipher;
        EXPECT_EQ(aes_eax_open(key, nonce, header, unhex(v.cipher)), unhex(v.msg)) << v.cipher;
    }
}

// The key has 32 bytes here, so this also covers AES-256, which the paper's vectors do not.
TEST(Eax, RefusesEveryFlippedBit) {
    std::string key = random_bytes(32), nonce = random_bytes(16);
    std::string sealed = aes_eax_seal(key, nonce, {}, R"({"code":"abc"})");
    ASSERT_EQ(aes_eax_open(key, nonce, {}, sealed), R"({"code":"abc"})");
    // The 14-byte message and its 16-byte tag make 30 bytes, so 240 flips are tried, in the
    // encrypted text and in the tag alike.
    for (size_t bit = 0; bit < sealed.size() * 8; ++bit) {
        std::string bad = sealed;
        // Bit 13, for example, is bit 5 of byte 1.
        bad[bit / 8] = static_cast<char>(bad[bit / 8] ^ (1 << (bit % 8)));
        EXPECT_FALSE(aes_eax_open(key, nonce, {}, bad)) << "bit " << bit;
    }
    EXPECT_FALSE(aes_eax_open(key, random_bytes(16), {}, sealed));
    // Fifteen bytes cannot even hold the tag, so this counts as misuse and throws, unlike the
    // wrong nonce above, which just fails to open.
    EXPECT_THROW(aes_eax_open(key, nonce, {}, sealed.substr(0, 15)), CryptoError);
    EXPECT_THROW(aes_eax_seal("short", nonce, {}, "x"), CryptoError);
}

TEST(Random, AlnumTextsUseTheWholeAlphabetEvenly) {
    std::map<char, int> counts;
    std::string text = random_alnum(62 * 400);
    ASSERT_EQ(text.size(), 62u * 400);
    for (char c : text) {
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // can hold.
        ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
        ++counts[c];
    }
    EXPECT_EQ(counts.size(), 62u);
    // Expected 400 each; a modulo-biased draw would give the first 8 characters about 25% more.
    for (const auto& [c, n] : counts) {
        // With 24800 draws over 62 characters a count has a standard deviation of about 20, so
        // both limits lie some six deviations from 400 and an even draw practically never fails
        // here.
        EXPECT_GT(n, 280) << c;
        EXPECT_LT(n, 520) << c;
    }
    EXPECT_NE(random_alnum(16), random_alnum(16));
}

// Lengths 0 to 3 cover each padding case, and the bytes fb ff fe encode to "+//+", which uses both
// characters in which the alphabets differ. One decoder must take either alphabet, with or without
// padding.
TEST(Base64, RoundTripsBothAlphabets) {
    for (std::string data : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                             std::string("\xfb\xff\xfe", 3), random_bytes(100)}) {
        EXPECT_EQ(base64_decode(base64_encode(data)), data);
        EXPECT_EQ(base64_decode(base64url_encode(data, false)), data);
    }
    EXPECT_EQ(base64_encode(std::string_view("\xfb\xff", 2)), "+/8=");
    EXPECT_EQ(base64url_encode(std::string_view("\xfb\xff", 2)), "-_8=");
    EXPECT_EQ(base64url_encode(std::string_view("\xfb\xff", 2), false), "-_8");
    // In order: a character of neither alphabet, padding in the middle, and twice a lone last
    // character, whose six bits cannot fill a byte.
    for (const char* bad : {"a$bc", "ab=c", "a===", "abcde"}) EXPECT_THROW(base64_decode(bad), CryptoError) << bad;
}

TEST(Pkce, ChallengeIsTheS256OfTheVerifier) {
    // RFC 7636, appendix B.
    EXPECT_EQ(code_challenge_of("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    auto pair = make_code_challenge();
    // 40 bytes make 54 Base64 characters; only letters and digits remain.
    EXPECT_GE(pair.verifier.value().size(), 43u);
    // 43 is the shortest verifier RFC 7636 allows, so at most 11 of the 54 characters may be lost
    // when the others are removed.
    EXPECT_LE(pair.verifier.value().size(), 54u);
    for (char c : pair.verifier.value()) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
    // The provider recomputes the challenge from the verifier, so the two must belong together or
    // the login is refused.
    EXPECT_EQ(pair.challenge, code_challenge_of(pair.verifier.value()));
    EXPECT_NE(make_code_challenge().verifier, pair.verifier);
}

}  // namespace
}  // namespace orvane::cloud
