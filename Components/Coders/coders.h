#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// Base64 (standard alphabet, lenient decoder), SHA-1 and HMAC-SHA1 on byte strings.
// Every byte value, zero included, may appear in inputs and results. Nothing here fails.

/// The Base64 alphabet in the order of the 6-bit values, then the pad character at index 64.
inline constexpr std::string_view TableBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

/// Reverse of TableBase64, indexed by character code minus 33 (codes 33 to 128): the 6-bit value
/// of an alphabet character, 64 for every other character ("=" included).
inline constexpr std::array<uint8_t, 96> ReTablebase64 = [] {
    std::array<uint8_t, 96> table{};
    table.fill(64);
    for (uint8_t value = 0; value < 64; ++value)
        table[static_cast<uint8_t>(TableBase64[value]) - 33] = value;
    return table;
}();

/// Encodes `Value` in groups of three bytes to four characters of `Table` (index = 6-bit value,
/// index 64 = pad). An index that `Table` does not reach writes nothing.
std::string Encode3to4(const std::string& Value, std::string_view Table);

/// Decodes `Value` with a reverse table in the form of ReTablebase64. Characters outside the
/// alphabet are skipped wherever they stand; missing padding is accepted; never fails.
std::string Decode4to3Ex(const std::string& Value, const std::array<uint8_t, 96>& Table);

/// Standard Base64 of `Value` with "=" padding, one unbroken line.
std::string EncodeBase64(const std::string& Value);

/// Lenient Base64 decoding of `Value` (see Decode4to3Ex).
std::string DecodeBase64(const std::string& Value);

/// The state of one running SHA-1 digest.
struct TSHA1Ctx {
    uint32_t Hi;          // upper half of the bit count
    uint32_t Lo;          // lower half of the bit count
    uint8_t Buffer[64];   // the block being filled; bytes from Index on are zero
    int32_t Index;        // bytes held in Buffer
    uint32_t Hash[5];     // chaining values H0 to H4
    uint8_t HashByte[20]; // the finished digest, written by SHA1Final
};

/// Starts a new digest in `SHA1Context`.
void SHA1init(TSHA1Ctx& SHA1Context);

/// Feeds `Data` to the digest; a message may be split anywhere.
void SHA1Update(TSHA1Ctx& Context, const std::string& Data);

/// Finishes the digest and returns its 20 raw bytes. The context is spent until the next SHA1init.
std::string SHA1Final(TSHA1Ctx& Context);

/// The 20-byte SHA-1 digest of `Value`.
std::string SHA1(const std::string& Value);

/// The 20-byte HMAC-SHA1 of the message `Text` under `Key` (message first, key second).
std::string HMAC_SHA1(const std::string& Text, const std::string& Key);
