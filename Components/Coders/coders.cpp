#include "Components/Coders/coders.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

// The processor's SHA-1 instructions are used where they exist; ZENTRIX_PORTABLE_SHA1 turns
// them off (the tests build the coders so too).
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__)) &&               \
    !defined(ZENTRIX_PORTABLE_SHA1)
#define ZENTRIX_SHA_EXTENSIONS 1
#include <cpuid.h>
#include <immintrin.h>
#else
#define ZENTRIX_SHA_EXTENSIONS 0
#endif

namespace {

// ---------------------------------------------------------------- Base64

constexpr uint8_t kSkip = 64;

// Encodes one group of three bytes into four characters of a full table.
inline void encodeGroup(const uint8_t* in, char* out, const char* table) {
    const uint32_t group = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
    out[0] = table[group >> 18];
    out[1] = table[(group >> 12) & 63];
    out[2] = table[(group >> 6) & 63];
    out[3] = table[group & 63];
}

// The standard alphabet by pairs: one lookup per 12 bits of input.
using PairTable = std::array<std::array<char, 2>, 4096>;
constexpr PairTable kStandardPairs = [] {
    PairTable pairs{};
    for (size_t i = 0; i < pairs.size(); ++i)
        pairs[i] = {TableBase64[i >> 6], TableBase64[i & 63]};
    return pairs;
}();

inline void encodeGroupByPairs(const uint8_t* in, char* out) {
    const uint32_t group = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
    std::memcpy(out, kStandardPairs[group >> 12].data(), 2);
    std::memcpy(out + 2, kStandardPairs[group & 4095].data(), 2);
}

// The 6-bit indices of the last, short group; index 64 stands for padding.
std::array<uint8_t, 4> tailIndices(const uint8_t* in, size_t count) {
    if (count == 1)
        return {static_cast<uint8_t>(in[0] >> 2), static_cast<uint8_t>((in[0] & 3) << 4), 64, 64};
    return {static_cast<uint8_t>(in[0] >> 2), static_cast<uint8_t>(((in[0] & 3) << 4) | (in[1] >> 4)),
            static_cast<uint8_t>((in[1] & 15) << 2), 64};
}

// Slow path for tables that do not hold every index: write only what the table reaches.
std::string encodeWithShortTable(const uint8_t* in, size_t size, std::string_view table) {
    std::string result;
    result.reserve((size + 2) / 3 * 4);
    auto put = [&](uint32_t index) {
        if (index < table.size())
            result.push_back(table[index]);
    };
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const uint32_t group = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        put(group >> 18);
        put((group >> 12) & 63);
        put((group >> 6) & 63);
        put(group & 63);
    }
    if (i < size)
        for (const uint8_t index : tailIndices(in + i, size - i))
            put(index);
    return result;
}

// The decoder looks each character up in four tables of 256 words, one per position in a group
// of four, with the 6-bit value already shifted into place; a character outside the alphabet
// sets the kInvalid bit, so one OR over a group tells whether it is clean.
constexpr uint32_t kInvalid = 0x80000000U;
using ReverseTables = std::array<std::array<uint32_t, 256>, 4>;

constexpr ReverseTables buildReverseTables(const std::array<uint8_t, 96>& table) {
    ReverseTables tables{};
    for (int code = 0; code < 256; ++code) {
        // Codes 33 to 127 come from the table; the entry for 128 is never used.
        const uint32_t value = (code >= 33 && code <= 127) ? table[code - 33] : kSkip;
        for (int position = 0; position < 4; ++position)
            tables[position][code] = value > 63 ? kInvalid : value << (18 - 6 * position);
    }
    return tables;
}

constexpr ReverseTables kStandardReverse = buildReverseTables(ReTablebase64);

inline void storeGroup(uint8_t* out, uint32_t group) {
    out[0] = static_cast<uint8_t>(group >> 16);
    out[1] = static_cast<uint8_t>(group >> 8);
    out[2] = static_cast<uint8_t>(group);
}

inline void storeGroupWide(uint8_t* out, uint32_t group) {
    const uint32_t word = group << 8;
    out[0] = static_cast<uint8_t>(word >> 24);
    out[1] = static_cast<uint8_t>(word >> 16);
    out[2] = static_cast<uint8_t>(word >> 8);
    out[3] = static_cast<uint8_t>(word);
}

// Decodes with `t`; `out` must hold at least as many bytes as `in`. Returns the bytes written.
size_t decodeInto(const uint8_t* in, size_t size, uint8_t* out, const ReverseTables& t) {
    uint8_t* const start = out;
    size_t i = 0;
    uint32_t d = 0;
    int dl = 4;
    while (i < size) {
        // Fast path: eight alphabet characters in a row at a group boundary give six bytes.
        if (dl == 4 && i + 8 <= size) {
            const uint32_t g0 = t[0][in[i]] | t[1][in[i + 1]] | t[2][in[i + 2]] | t[3][in[i + 3]];
            const uint32_t g1 = t[0][in[i + 4]] | t[1][in[i + 5]] | t[2][in[i + 6]] | t[3][in[i + 7]];
            if (((g0 | g1) & kInvalid) == 0) {
                // Four-byte stores: each spare byte is overwritten next or cut off at the end; the output
                // is as long as the input, so it has room for them.
                storeGroupWide(out, g0);
                storeGroupWide(out + 3, g1);
                out += 6;
                i += 8;
                continue;
            }
        }
        const uint32_t c = t[3][in[i++]];
        if ((c & kInvalid) != 0)
            continue;
        d = (d << 6) | c;
        if (--dl == 0) {
            storeGroup(out, d);
            out += 3;
            d = 0;
            dl = 4;
        }
    }
    if (dl == 1) {
        d >>= 2;
        *out++ = static_cast<uint8_t>(d >> 8);
        *out++ = static_cast<uint8_t>(d);
    } else if (dl == 2) {
        d >>= 4;
        *out++ = static_cast<uint8_t>(d);
    }
    return static_cast<size_t>(out - start);
}

std::string decodeWith(const std::string& value, const ReverseTables& tables) {
    std::string result(value.size(), '\0');
    const size_t written = decodeInto(reinterpret_cast<const uint8_t*>(value.data()), value.size(),
                                      reinterpret_cast<uint8_t*>(result.data()), tables);
    result.resize(written);
    return result;
}

// ---------------------------------------------------------------- SHA-1

constexpr uint32_t kInitialHash[5] = {0x67452301U, 0xEFCDAB89U, 0x98BADCFEU, 0x10325476U, 0xC3D2E1F0U};

inline uint32_t LRot32(uint32_t x, int c) {
    return std::rotl(x, c);
}

inline uint32_t loadBigEndian32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void storeBigEndian32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

// Round functions in forms that need fewer operations than their textbook definitions.
inline uint32_t F1(uint32_t x, uint32_t y, uint32_t z) {
    return z ^ (x & (y ^ z));
}
inline uint32_t F2(uint32_t x, uint32_t y, uint32_t z) {
    return x ^ y ^ z;
}
inline uint32_t F3(uint32_t x, uint32_t y, uint32_t z) {
    return (x & y) + (z & (x ^ y));
}

// The rounds are written out so that the five working words never move between registers:
// each round renames them instead. The schedule is a ring of 16 words computed on the fly.
// The round macros take names and functions (an assignment target, F1 ... F4) as arguments,
// which parentheses would break, and constant round numbers as offsets.
// NOLINTBEGIN(bugprone-macro-parentheses, bugprone-implicit-widening-of-multiplication-result)
#define ZX_W(t) w[(t)&15]
#define ZX_EXPAND(t) (ZX_W(t) = LRot32(ZX_W((t) + 13) ^ ZX_W((t) + 8) ^ ZX_W((t) + 2) ^ ZX_W(t), 1))
#define ZX_ROUND(a, b, c, d, e, f, k, wt)                                                                    \
    do {                                                                                                     \
        e += (wt) + (k) + f(b, c, d);                                                                        \
        e += LRot32(a, 5); /* the newest word last: one add after it on the critical path */                 \
        b = LRot32(b, 30);                                                                                   \
    } while (0)
#define ZX_ROUND5(a, b, c, d, e, f, k, t, wt)                                                                \
    ZX_ROUND(a, b, c, d, e, f, k, wt(t));                                                                    \
    ZX_ROUND(e, a, b, c, d, f, k, wt((t) + 1));                                                              \
    ZX_ROUND(d, e, a, b, c, f, k, wt((t) + 2));                                                              \
    ZX_ROUND(c, d, e, a, b, f, k, wt((t) + 3));                                                              \
    ZX_ROUND(b, c, d, e, a, f, k, wt((t) + 4))

// Runs the compression function over `blocks` consecutive 64-byte blocks, on any processor.
void compressPortable(uint32_t hash[5], const uint8_t* data, size_t blocks) {
    uint32_t w[16];
    uint32_t a = hash[0];
    uint32_t b = hash[1];
    uint32_t c = hash[2];
    uint32_t d = hash[3];
    uint32_t e = hash[4];
    for (; blocks > 0; --blocks, data += 64) {
        const uint8_t* const block = data;
        const uint32_t a0 = a;
        const uint32_t b0 = b;
        const uint32_t c0 = c;
        const uint32_t d0 = d;
        const uint32_t e0 = e;
#define ZX_LOADED(t) (ZX_W(t) = loadBigEndian32(block + 4 * (t)))
        ZX_ROUND5(a, b, c, d, e, F1, 0x5A827999U, 0, ZX_LOADED);
        ZX_ROUND5(a, b, c, d, e, F1, 0x5A827999U, 5, ZX_LOADED);
        ZX_ROUND5(a, b, c, d, e, F1, 0x5A827999U, 10, ZX_LOADED);
        ZX_ROUND(a, b, c, d, e, F1, 0x5A827999U, ZX_LOADED(15));
        ZX_ROUND(e, a, b, c, d, F1, 0x5A827999U, ZX_EXPAND(16));
        ZX_ROUND(d, e, a, b, c, F1, 0x5A827999U, ZX_EXPAND(17));
        ZX_ROUND(c, d, e, a, b, F1, 0x5A827999U, ZX_EXPAND(18));
        ZX_ROUND(b, c, d, e, a, F1, 0x5A827999U, ZX_EXPAND(19));
        ZX_ROUND5(a, b, c, d, e, F2, 0x6ED9EBA1U, 20, ZX_EXPAND);
        ZX_ROUND5(a, b, c, d, e, F2, 0x6ED9EBA1U, 25, ZX_EXPAND);
        ZX_ROUND5(a, b, c, d, e, F2, 0x6ED9EBA1U, 30, ZX_EXPAND);
        ZX_ROUND5(a, b, c, d, e, F2, 0x6ED9EBA1U, 35, ZX_EXPAND);
        ZX_ROUND5(a, b, c, d, e, F3, 0x8F1BBCDCU, 40, ZX_EXPAND);
        ZX_ROUND5(a, b, c, d, e, F3, 0x8F1BBCDCU, 45, ZX_EXPAND);
        ZX_ROUND5(a, b, c, d, e, F3, 0x8F1BBCDCU, 50, ZX_EXPAND);
        ZX_ROUND5(a, b, c, d, e, F3, 0x8F1BBCDCU, 55, ZX_EXPAND);
        ZX_ROUND5(a, b, c, d, e, F2, 0xCA62C1D6U, 60, ZX_EXPAND);
        ZX_ROUND5(a, b, c, d, e, F2, 0xCA62C1D6U, 65, ZX_EXPAND);
        ZX_ROUND5(a, b, c, d, e, F2, 0xCA62C1D6U, 70, ZX_EXPAND);
        ZX_ROUND5(a, b, c, d, e, F2, 0xCA62C1D6U, 75, ZX_EXPAND);
#undef ZX_LOADED
        a += a0;
        b += b0;
        c += c0;
        d += d0;
        e += e0;
    }
    hash[0] = a;
    hash[1] = b;
    hash[2] = c;
    hash[3] = d;
    hash[4] = e;
}

#undef ZX_W
#undef ZX_EXPAND
#undef ZX_ROUND
#undef ZX_ROUND5
// NOLINTEND(bugprone-macro-parentheses, bugprone-implicit-widening-of-multiplication-result)

#if ZENTRIX_SHA_EXTENSIONS

// The same compression with the processor's SHA-1 instructions, where it has them. The
// registers hold A to D in one vector and E in the top lane of another; each step runs four
// rounds while the schedule for the following steps is computed alongside.
#define ZX_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// One step of four rounds from round 12 on: `m0` holds this step's words; the others are
// prepared for the steps ahead.
// The arguments are assignment targets. NOLINTBEGIN(bugprone-macro-parentheses)
#define ZX_NI_STEP(func, eNow, eNext, m0, m1, m2, m3)                                                        \
    eNow = _mm_sha1nexte_epu32(eNow, m0);                                                                    \
    eNext = abcd;                                                                                            \
    m1 = _mm_sha1msg2_epu32(m1, m0);                                                                         \
    abcd = _mm_sha1rnds4_epu32(abcd, eNow, func);                                                            \
    m3 = _mm_sha1msg1_epu32(m3, m0);                                                                         \
    m2 = _mm_xor_si128(m2, m0)
// NOLINTEND(bugprone-macro-parentheses)

ZX_SHA_TARGET inline __m128i loadWordsBigEndian(__m128i byteOrder, const uint8_t* p) {
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), byteOrder);
}

ZX_SHA_TARGET void compressWithShaExtensions(uint32_t hash[5], const uint8_t* data, size_t blocks) {
    const __m128i byteOrder = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hash)), 0x1B);
    __m128i e0 = _mm_set_epi32(static_cast<int>(hash[4]), 0, 0, 0);
    __m128i e1;
    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abcdSaved = abcd;
        const __m128i eSaved = e0;

        // Rounds 0 to 11 start the schedule from the block's own words.
        __m128i m0 = loadWordsBigEndian(byteOrder, data);
        e0 = _mm_add_epi32(e0, m0);
        e1 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);

        __m128i m1 = loadWordsBigEndian(byteOrder, data + 16);
        e1 = _mm_sha1nexte_epu32(e1, m1);
        e0 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 0);
        m0 = _mm_sha1msg1_epu32(m0, m1);

        __m128i m2 = loadWordsBigEndian(byteOrder, data + 32);
        e0 = _mm_sha1nexte_epu32(e0, m2);
        e1 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
        m1 = _mm_sha1msg1_epu32(m1, m2);
        m0 = _mm_xor_si128(m0, m2);

        __m128i m3 = loadWordsBigEndian(byteOrder, data + 48);
        ZX_NI_STEP(0, e1, e0, m3, m0, m1, m2); // rounds 12 to 15
        ZX_NI_STEP(0, e0, e1, m0, m1, m2, m3);
        ZX_NI_STEP(1, e1, e0, m1, m2, m3, m0); // rounds 20 to 23
        ZX_NI_STEP(1, e0, e1, m2, m3, m0, m1);
        ZX_NI_STEP(1, e1, e0, m3, m0, m1, m2);
        ZX_NI_STEP(1, e0, e1, m0, m1, m2, m3);
        ZX_NI_STEP(1, e1, e0, m1, m2, m3, m0);
        ZX_NI_STEP(2, e0, e1, m2, m3, m0, m1); // rounds 40 to 43
        ZX_NI_STEP(2, e1, e0, m3, m0, m1, m2);
        ZX_NI_STEP(2, e0, e1, m0, m1, m2, m3);
        ZX_NI_STEP(2, e1, e0, m1, m2, m3, m0);
        ZX_NI_STEP(2, e0, e1, m2, m3, m0, m1);
        ZX_NI_STEP(3, e1, e0, m3, m0, m1, m2); // rounds 60 to 63
        ZX_NI_STEP(3, e0, e1, m0, m1, m2, m3);
        ZX_NI_STEP(3, e1, e0, m1, m2, m3, m0);
        ZX_NI_STEP(3, e0, e1, m2, m3, m0, m1);
        ZX_NI_STEP(3, e1, e0, m3, m0, m1, m2); // rounds 76 to 79

        e0 = _mm_sha1nexte_epu32(e0, eSaved);
        abcd = _mm_add_epi32(abcd, abcdSaved);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hash), _mm_shuffle_epi32(abcd, 0x1B));
    hash[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

#undef ZX_NI_STEP
#undef ZX_SHA_TARGET

bool processorHasShaExtensions() {
    unsigned a = 0;
    unsigned b = 0;
    unsigned c = 0;
    unsigned d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0)
        return false;
    const bool ssse3 = (c & bit_SSSE3) != 0;
    const bool sse41 = (c & bit_SSE4_1) != 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0)
        return false;
    return ssse3 && sse41 && (b & bit_SHA) != 0;
}

void SHA1Compress(uint32_t hash[5], const uint8_t* data, size_t blocks) {
    static const bool hasShaExtensions = processorHasShaExtensions();
    if (hasShaExtensions)
        compressWithShaExtensions(hash, data, blocks);
    else
        compressPortable(hash, data, blocks);
}

#else

void SHA1Compress(uint32_t hash[5], const uint8_t* data, size_t blocks) {
    compressPortable(hash, data, blocks);
}

#endif

// Compresses the context's own buffer and clears it, as the zero padding relies on.
void compressBuffer(TSHA1Ctx& context) {
    SHA1Compress(context.Hash, context.Buffer, 1);
    std::memset(context.Buffer, 0, sizeof context.Buffer);
}

void updateBytes(TSHA1Ctx& context, const uint8_t* data, size_t size) {
    if (size == 0)
        return;
    const uint64_t bits = ((uint64_t{context.Hi} << 32) | context.Lo) + (uint64_t{size} << 3);
    context.Hi = static_cast<uint32_t>(bits >> 32);
    context.Lo = static_cast<uint32_t>(bits);

    auto index = static_cast<size_t>(context.Index);
    if (index > 0) {
        const size_t take = std::min(size, 64 - index);
        std::memcpy(context.Buffer + index, data, take);
        index += take;
        data += take;
        size -= take;
        if (index < 64) {
            context.Index = static_cast<int32_t>(index);
            return;
        }
        compressBuffer(context);
    }
    // Whole blocks straight from the caller's bytes: no copy into the buffer.
    SHA1Compress(context.Hash, data, size / 64);
    data += size / 64 * 64;
    size %= 64;
    std::memcpy(context.Buffer, data, size);
    context.Index = static_cast<int32_t>(size);
}

const uint8_t* bytesOf(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

std::string finishDigest(TSHA1Ctx& context) {
    context.Buffer[context.Index] = 0x80;
    if (context.Index >= 56)
        compressBuffer(context);
    storeBigEndian32(context.Buffer + 56, context.Hi);
    storeBigEndian32(context.Buffer + 60, context.Lo);
    compressBuffer(context);
    for (size_t i = 0; i < 5; ++i)
        storeBigEndian32(context.HashByte + 4 * i, context.Hash[i]);
    return {reinterpret_cast<const char*>(context.HashByte), sizeof context.HashByte};
}

} // namespace

std::string Encode3to4(const std::string& Value, std::string_view Table) {
    const auto* in = bytesOf(Value);
    const size_t size = Value.size();
    if (Table.size() < 65)
        return encodeWithShortTable(in, size, Table);

    std::string result((size + 2) / 3 * 4, '\0');
    char* out = result.data();
    size_t i = 0;
    if (Table.substr(0, 65) == TableBase64) {
        for (; i + 12 <= size; i += 12, out += 16) {
            encodeGroupByPairs(in + i, out);
            encodeGroupByPairs(in + i + 3, out + 4);
            encodeGroupByPairs(in + i + 6, out + 8);
            encodeGroupByPairs(in + i + 9, out + 12);
        }
    }
    const char* table = Table.data();
    for (; i + 3 <= size; i += 3, out += 4)
        encodeGroup(in + i, out, table);
    if (i < size) {
        const auto indices = tailIndices(in + i, size - i);
        for (int k = 0; k < 4; ++k)
            out[k] = table[indices[k]];
    }
    return result;
}

std::string Decode4to3Ex(const std::string& Value, const std::array<uint8_t, 96>& Table) {
    if (Table == ReTablebase64)
        return decodeWith(Value, kStandardReverse);
    const auto tables = std::make_unique<ReverseTables>(buildReverseTables(Table));
    return decodeWith(Value, *tables);
}

std::string EncodeBase64(const std::string& Value) {
    return Encode3to4(Value, TableBase64);
}

std::string DecodeBase64(const std::string& Value) {
    return decodeWith(Value, kStandardReverse);
}

void SHA1init(TSHA1Ctx& SHA1Context) {
    SHA1Context.Hi = 0;
    SHA1Context.Lo = 0;
    SHA1Context.Index = 0;
    std::memset(SHA1Context.Buffer, 0, sizeof SHA1Context.Buffer);
    std::memset(SHA1Context.HashByte, 0, sizeof SHA1Context.HashByte);
    std::memcpy(SHA1Context.Hash, kInitialHash, sizeof kInitialHash);
}

void SHA1Update(TSHA1Ctx& Context, const std::string& Data) {
    updateBytes(Context, bytesOf(Data), Data.size());
}

std::string SHA1Final(TSHA1Ctx& Context) {
    return finishDigest(Context);
}

std::string SHA1(const std::string& Value) {
    TSHA1Ctx context;
    SHA1init(context);
    SHA1Update(context, Value);
    return SHA1Final(context);
}

std::string HMAC_SHA1(const std::string& Text, const std::string& Key) {
    constexpr size_t kBlock = 64;
    const std::string hashedKey = Key.size() > kBlock ? SHA1(Key) : std::string();
    const std::string& key = Key.size() > kBlock ? hashedKey : Key;

    uint8_t ipad[kBlock];
    uint8_t opad[kBlock];
    std::memset(ipad, 0x36, kBlock);
    std::memset(opad, 0x5C, kBlock);
    for (size_t i = 0; i < key.size(); ++i) {
        ipad[i] ^= static_cast<uint8_t>(key[i]);
        opad[i] ^= static_cast<uint8_t>(key[i]);
    }

    TSHA1Ctx context;
    SHA1init(context);
    updateBytes(context, ipad, kBlock);
    SHA1Update(context, Text);
    const std::string inner = SHA1Final(context);

    SHA1init(context);
    updateBytes(context, opad, kBlock);
    SHA1Update(context, inner);
    return SHA1Final(context);
}
