/*
 * Checks SHA-1, HMAC-SHA1 and Base64 against published vectors and against OpenSSL's results for
 * the same input. Digests travel as raw strings of 20 bytes that may hold zeros, so the helpers
 * build them with an explicit length and turn them into hex where a failure should be readable.
 * SHA-1 is tried both in one call and in steps, where SHA1init comes first, then any number of
 * SHA1Update calls, then SHA1Final. Random input comes from engines with fixed seeds, each local
 * to its test, so the tests share no state.
 */
#include "Components/Coders/coders.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace {

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        // Where char is signed, a byte such as 0xff would be negative and b >> 4 would index
        // before the table. As unsigned it is 255 and gives "ff".
        const auto b = static_cast<unsigned char>(c);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string unhex(const std::string& text) {
    std::string out;
    // Writing the bound as i + 1 < size keeps an empty text from wrapping around, and it drops an
    // odd last digit. The pair "0b" gives the byte 11.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// The engine is taken by reference, so each call continues its sequence and two calls in one test
// give different bytes. Only the low 8 bits of each number are kept.
std::string randomBytes(std::mt19937& engine, size_t size) {
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(engine());
    return bytes;
}

std::string opensslSha1(const std::string& data) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    // The three arguments select OpenSSL's function. The tests call ::SHA1 with a single string,
    // which is the overload under test.
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return {reinterpret_cast<const char*>(digest), sizeof digest};
}

std::string opensslHmacSha1(const std::string& text, const std::string& key) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // OpenSSL takes the key before the text, the reverse of this helper and of HMAC_SHA1. The
    // buffer has room for the largest digest, and length says how much of it was filled.
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length);
    return {reinterpret_cast<const char*>(digest), length};
}

// ---------------------------------------------------------------- SHA-1

struct DigestCase {
    std::string message;
    std::string digest;
};

TEST(Sha1, PublishedDigests) {
    // The third message is 56 bytes long. With the padding byte and the 8-byte length it no longer
    // fits one 64-byte block, so it needs a second.
    const std::vector<DigestCase> cases = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex(::SHA1(c.message)), c.digest) << "message: " << c.message;
}

TEST(Sha1, MillionAFedInUnevenPieces) {
    TSHA1Ctx context;
    SHA1init(context);
    // The sizes fill a block exactly (1 + 63), pass a whole one (64), cross a boundary (65) and
    // span many (1000). One cycle is 1331 bytes, so after 751 cycles 419 bytes remain, and
    // std::min cuts the last piece from 1000 to 91.
    const size_t pieces[] = {1, 63, 64, 65, 7, 128, 1000, 3};
    size_t fed = 0;
    for (size_t k = 0; fed < 1000000; ++k) {
        const size_t n = std::min(pieces[k % std::size(pieces)], 1000000 - fed);
        SHA1Update(context, std::string(n, 'a'));
        fed += n;
    }
    EXPECT_EQ(hex(SHA1Final(context)), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Sha1, BlockBoundaryLengthsMatchOpenSsl) {
    // A message of 55 bytes plus 1 padding byte and 8 length bytes fills one block exactly, and 56
    // spills into the next. 119 and 120 are the same edge one block later.
    for (const size_t length : {55, 56, 63, 64, 65, 119, 120, 127, 128}) {
        const std::string message(length, 'q');
        EXPECT_EQ(hex(::SHA1(message)), hex(opensslSha1(message))) << "length " << length;
    }
}

TEST(Sha1, EverySplitOfAMessageGivesTheSameDigest) {
    std::mt19937 engine(7);
    const std::string message = randomBytes(engine, 200);
    const std::string whole = ::SHA1(message);
    for (size_t split = 0; split <= message.size(); ++split) {
        TSHA1Ctx context;
        SHA1init(context);
        SHA1Update(context, message.substr(0, split));
        // An empty update must leave the context unchanged. The splits at 0 and at 200 also make
        // the first or the last piece empty.
        SHA1Update(context, std::string());
        SHA1Update(context, message.substr(split));
        ASSERT_EQ(SHA1Final(context), whole) << "split at " << split;
    }
}

TEST(Sha1, ContextKeepsBufferTailZeroBetweenCalls) {
    TSHA1Ctx context;
    SHA1init(context);
    // Of the 70 bytes, 64 go through as a full block and 6 stay buffered. Filling with 0xff makes
    // leftovers of the first block show up if the tail after Index is not cleared.
    SHA1Update(context, std::string(70, '\xff'));
    ASSERT_EQ(context.Index, 6);
    for (int i = context.Index; i < 64; ++i)
        ASSERT_EQ(context.Buffer[i], 0) << i;
    // The length is counted in bits, 70 * 8 = 560, with Lo as the low half and Hi as the high
    // half.
    EXPECT_EQ(context.Lo, 560U);
    EXPECT_EQ(context.Hi, 0U);
}

TEST(Sha1, DifferentialAgainstOpenSslForLengthsUpTo300) {
    std::mt19937 engine(42);
    for (size_t length = 0; length <= 300; ++length) {
        const std::string message = randomBytes(engine, length);
        ASSERT_EQ(hex(::SHA1(message)), hex(opensslSha1(message))) << "length " << length;
    }
}

// ---------------------------------------------------------------- HMAC-SHA1

struct HmacCase {
    std::string key;
    std::string text;
    std::string digest;
};

TEST(HmacSha1, Rfc2202TestCases) {
    // The keys of 80 bytes exceed the 64-byte block and so are hashed first. The shorter ones are
    // used as they are.
    const std::vector<HmacCase> cases = {
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex(HMAC_SHA1(c.text, c.key)), c.digest) << "message: " << c.text;
}

TEST(HmacSha1, KeyOfOneBlockIsUsedAndLongerKeyIsHashed) {
    // 64 bytes is the longest key used directly. With 65 the key is first replaced by its 20-byte
    // digest.
    const std::string key64(64, 'k');
    const std::string key65(65, 'k');
    EXPECT_EQ(HMAC_SHA1("msg", key64), opensslHmacSha1("msg", key64));
    EXPECT_EQ(HMAC_SHA1("msg", key65), opensslHmacSha1("msg", key65));
    EXPECT_NE(HMAC_SHA1("msg", key64), HMAC_SHA1("msg", key65));
    // A key longer than a block acts as its own digest.
    EXPECT_EQ(HMAC_SHA1("msg", key65), HMAC_SHA1("msg", ::SHA1(key65)));
}

TEST(HmacSha1, EmptyKeyAndEmptyMessage) {
    EXPECT_EQ(hex(HMAC_SHA1("", "")), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
    // A short key is filled up with zero bytes to a full block, so an empty key and 64 zeros are
    // the same key.
    EXPECT_EQ(HMAC_SHA1("", ""), HMAC_SHA1("", std::string(64, '\0')));
}

TEST(HmacSha1, DifferentialAgainstOpenSsl) {
    std::mt19937 engine(2024);
    // The range reaches from an empty key to past two blocks, so both sides of the 64-byte limit
    // come up. Which lengths the seed yields depends on the standard library, as the standard does
    // not fix this distribution's algorithm.
    std::uniform_int_distribution<size_t> keyLength(0, 130);
    for (size_t length = 0; length <= 300; ++length) {
        const std::string text = randomBytes(engine, length);
        const std::string key = randomBytes(engine, keyLength(engine));
        const std::string ours = HMAC_SHA1(text, key);
        ASSERT_EQ(ours.size(), 20U);
        ASSERT_EQ(hex(ours), hex(opensslHmacSha1(text, key))) << "length " << length << " key " << key.size();
    }
}

TEST(HmacSha1, DigestWithZeroBytesComesBackWhole) {
    // Search for a message whose digest holds a zero byte, then check nothing is cut at it.
    for (int i = 0;; ++i) {
        const std::string text = "challenge:" + std::to_string(i);
        const std::string digest = HMAC_SHA1(text, "key");
        // A 20-byte digest holds a zero byte in roughly 7.5 percent of cases, so the search takes
        // about 13 tries on average.
        if (digest.find('\0') == std::string::npos)
            continue;
        EXPECT_EQ(digest.size(), 20U);
        EXPECT_EQ(digest, opensslHmacSha1(text, "key"));
        EXPECT_EQ(DecodeBase64(EncodeBase64(digest)), digest);
        break;
    }
}

// ---------------------------------------------------------------- Base64

struct CodecCase {
    std::string input;
    std::string output;
};

TEST(Base64, EncodesRfc4648Vectors) {
    // The lengths cover all three endings: one byte left over gives two characters and "==", two
    // give three characters and "=", and none gives no padding. Each row is checked in both
    // directions.
    const std::vector<CodecCase> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"M", "TQ=="},
        {"Ma", "TWE="},
        {"Man", "TWFu"},
        {"Many", "TWFueQ=="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeBase64(c.input), c.output) << c.input;
        EXPECT_EQ(DecodeBase64(c.output), c.input) << c.output;
    }
}

TEST(Base64, DecodesLeniently) {
    // Characters outside the alphabet are skipped, '=' among them, and the 6-bit values of the
    // rest are joined. "TQ==TQ==" is therefore read as TQTQ, values 19, 16, 19, 16, which make the
    // bytes 4d 04 d0 rather than "MM". A lone "T" carries only 6 bits, too few for a byte, and
    // gives nothing.
    const std::vector<CodecCase> cases = {
        {"TWFu", "Man"},
        {"TWE=", "Ma"},
        {"TWE", "Ma"},
        {"TQ", "M"},
        {"T", ""},
        {"TW Fu\r\n", "Man"},
        {"T=W=F=u", "Man"},
        {"====", ""},
        {"", ""},
        {"!!\t\x01\x7f\x80\xff", ""},
        {"TQ==TQ==", "\x4d\x04\xd0"},
        {"Zm9v\r\nYmFy\r\n", "foobar"},
        {"Zm9vYmFyZm9vYmFy\nZm9v", "foobarfoobarfoo"},
        {"\xffZm9vYmFyZm9vYmFyZm9v", "foobarfoobarfoo"},
        {"Zm9vYm\tFyZm9vYmFyZm9v", "foobarfoobarfoo"},
        {"TR==", "M"}, // non-canonical trailing bits are dropped
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecodeBase64(c.input), c.output) << c.input;
}

TEST(Base64, RandomBytesRoundTripAndMatchOpenSsl) {
    std::mt19937 engine(99);
    for (size_t length = 0; length <= 300; ++length) {
        std::string data = randomBytes(engine, length);
        if (length > 2)
            data[length / 2] = '\0';
        const std::string encoded = EncodeBase64(data);
        // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 =
        // 8, and 0 bytes give 0.
        ASSERT_EQ(encoded.size(), (length + 2) / 3 * 4);
        // EVP_EncodeBlock also writes a closing zero byte, hence one byte more. Its return value
        // leaves that byte out, so the resize below removes it.
        std::string reference(encoded.size() + 1, '\0');
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(reference.data()),
                                            reinterpret_cast<const unsigned char*>(data.data()),
                                            static_cast<int>(data.size()));
        reference.resize(static_cast<size_t>(written));
        ASSERT_EQ(encoded, reference) << "length " << length;
        ASSERT_EQ(DecodeBase64(encoded), data) << "length " << length;
    }
}

TEST(Base64, LineBrokenTextDecodesLikeOneLine) {
    std::mt19937 engine(5);
    const std::string data = randomBytes(engine, 1000);
    const std::string encoded = EncodeBase64(data);
    std::string broken;
    // 1000 bytes encode to 1336 characters, which is 17 lines of 76 and one of 44. As 76 is a
    // multiple of 4, the breaks fall between groups here; breaks inside a group are covered by
    // DecodesLeniently.
    for (size_t i = 0; i < encoded.size(); i += 76)
        broken += encoded.substr(i, 76) + "\r\n";
    EXPECT_EQ(DecodeBase64(broken), data);
}

TEST(Base64, TwentyBytesGiveTwentyEightCharacters) {
    // The length is passed because the literal starts with a zero byte, and without it the string
    // would be empty.
    const std::string digest("\0\x01\x02\0\xff\xfe\0abcdefghijklm", 20);
    const std::string encoded = EncodeBase64(digest);
    ASSERT_EQ(encoded.size(), 28U);
    // 20 bytes are six groups of three and two bytes over. That makes seven groups of four
    // characters, the last with a single '=', so index 26 still holds data.
    EXPECT_EQ(encoded.back(), '=');
    EXPECT_NE(encoded[26], '=');
    EXPECT_EQ(DecodeBase64(encoded), digest);
}

TEST(Base64, TableOfOnly64CharactersDropsThePadding) {
    // The 65th character of a table is the padding. A table cut to 64 has none, so "M" ends after
    // its two data characters.
    const std::string_view table = TableBase64.substr(0, 64);
    EXPECT_EQ(Encode3to4("M", table), "TQ");
    EXPECT_EQ(Encode3to4("Ma", table), "TWE");
    EXPECT_EQ(Encode3to4("Man", table), "TWFu");
}

TEST(Base64, OtherAlphabetsGoThroughTheTableArguments) {
    // The URL-safe alphabet, with its reverse table built the same way as the standard one.
    const std::string urlTable = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=";
    std::array<uint8_t, 96> reverse{};
    // 64 marks a code outside the alphabet, as real values run from 0 to 63. Entry 0 stands for
    // code 33, so 96 entries cover codes 33 to 128.
    reverse.fill(64);
    for (uint8_t v = 0; v < 64; ++v)
        reverse[static_cast<uint8_t>(urlTable[v]) - 33] = v;
    const std::string data = "\xfb\xff\xfe\xfb\xef";
    const std::string encoded = Encode3to4(data, urlTable);
    EXPECT_EQ(encoded, "-__---8=");
    EXPECT_EQ(Decode4to3Ex(encoded, reverse), data);
    // '+' and '/' are not in the URL-safe alphabet and are skipped, leaving nothing. The standard
    // table on the next line reads them as 62 and 63 and gives three bytes.
    EXPECT_EQ(Decode4to3Ex("+//+", reverse), "");
    EXPECT_EQ(Decode4to3Ex("+//+", ReTablebase64), "\xfb\xff\xfe");
}

TEST(Base64, ReverseTableMatchesAlphabet) {
    // These are just the codes the table has entries for. The '=' at position 64 of the alphabet
    // must map to 64, the same mark as a foreign character, which is why the decoder passes over
    // padding.
    for (int code = 33; code <= 128; ++code) {
        const size_t at = TableBase64.find(static_cast<char>(code));
        const uint8_t expected = (at == std::string_view::npos || at == 64) ? 64 : static_cast<uint8_t>(at);
        EXPECT_EQ(ReTablebase64[code - 33], expected) << "code " << code;
    }
}

} // namespace
