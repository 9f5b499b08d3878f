// Our coders and strReplace side by side with OpenSSL's on the same inputs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "Components/Coders/coders.h"
#include "Library/unStrings.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;

// The fixed seed and the standard-defined mt19937 sequence give the same bytes in each run, so
// timings from different runs compare. The cast keeps the low 8 bits of each 32-bit draw.
std::string randomBytes(size_t size, uint32_t seed) {
    std::mt19937 engine(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(engine());
    return bytes;
}

// Built on the first call and then shared. Callers fetch it before their loop, so generation is
// never timed.
const std::string& megabyte() {
    static const std::string data = randomBytes(kMiB, 1);
    return data;
}

// Both decoders read this one text, so the OpenSSL decoding figure also depends on what
// EncodeBase64 produces.
const std::string& megabyteBase64() {
    static const std::string text = EncodeBase64(megabyte());
    return text;
}

// Views the string without copying, for OpenSSL's unsigned char parameters; the pointer is valid
// only while the string lives unmodified.
const unsigned char* bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

void BM_SHA1_Ours(benchmark::State& state) {
    const std::string& data = megabyte();
    for (auto _ : state)
        benchmark::DoNotOptimize(SHA1(data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_SHA1_Ours);

void BM_SHA1_OpenSSL(benchmark::State& state) {
    const std::string& data = megabyte();
    unsigned char digest[SHA_DIGEST_LENGTH];
    for (auto _ : state) {
        unsigned int length = 0;
        // The one-shot call sets up its digest context each time, a cost that 1 MiB of input makes
        // negligible.
        EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_SHA1_OpenSSL);

// Key (15 bytes) and message both fit in SHA-1's 64-byte block, so these runs show the fixed cost
// per call; hence items are reported, not bytes.
const std::string kChallenge = "partner01:1204362308ABCDEFGHIJ"; // 30 bytes
const std::string kKey = "secret-password";

void BM_HMAC_SHA1_Ours(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(HMAC_SHA1(kChallenge, kKey));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_HMAC_SHA1_Ours);

void BM_HMAC_SHA1_OpenSSL(benchmark::State& state) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    for (auto _ : state) {
        unsigned int length = 0;
        HMAC(EVP_sha1(), kKey.data(), static_cast<int>(kKey.size()), bytes(kChallenge), kChallenge.size(),
             digest, &length);
        benchmark::DoNotOptimize(digest);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_HMAC_SHA1_OpenSSL);

void BM_EncodeBase64_Ours(benchmark::State& state) {
    const std::string& data = megabyte();
    for (auto _ : state)
        benchmark::DoNotOptimize(EncodeBase64(data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_EncodeBase64_Ours);

void BM_EncodeBase64_OpenSSL(benchmark::State& state) {
    const std::string& data = megabyte();
    // Four characters for each started group of 3 bytes, plus the terminating NUL that
    // EVP_EncodeBlock writes: 1048576 bytes make 349526 groups, so 1398105.
    std::vector<unsigned char> out((data.size() + 2) / 3 * 4 + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_EncodeBlock(out.data(), bytes(data), static_cast<int>(data.size())));
        // DoNotOptimize above covers only the returned length; this makes the writes to the buffer
        // count as used too.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_EncodeBase64_OpenSSL);

void BM_DecodeBase64_Ours(benchmark::State& state) {
    const std::string& text = megabyteBase64();
    for (auto _ : state)
        benchmark::DoNotOptimize(DecodeBase64(text));
    // Counts decoded bytes, not characters read, so the rate compares directly with the encoders'.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * megabyte().size()));
}
BENCHMARK(BM_DecodeBase64_Ours);

void BM_DecodeBase64_OpenSSL(benchmark::State& state) {
    const std::string& text = megabyteBase64();
    // Ample room: decoding yields 3 bytes per 4 characters, with padding written out as zero
    // bytes.
    std::vector<unsigned char> out(text.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(), bytes(text), static_cast<int>(text.size())));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * megabyte().size()));
}
BENCHMARK(BM_DecodeBase64_OpenSSL);

// A text of about `size` bytes holding `occurrences` placeholders spread evenly.
std::string placeholderText(size_t size, size_t occurrences) {
    const std::string placeholder = "$ID";
    // Needs occurrences above zero and at least 3 bytes for each, or the unsigned subtraction
    // wraps.
    const size_t gap = size / occurrences - placeholder.size();
    std::string text;
    text.reserve(size);
    for (size_t i = 0; i < occurrences; ++i) {
        text.append(gap, 'x');
        text += placeholder;
    }
    return text;
}

// strReplace over 1, 2 and 4 MiB with the same density of placeholders: time should double.
void BM_strReplace(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0)) * kMiB;
    // The divisor is 41 in integer division, so 1 MiB gets 25575 placeholders, each after 38
    // filler characters: 1048575 bytes in all.
    const std::string text = placeholderText(size, size / (4 * kMiB / 100000));
    for (auto _ : state)
        benchmark::DoNotOptimize(strReplace("$ID", "1204362308ABCDE", text));
    // Uses the real text length, which rounding can leave a few bytes under size.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
// Each argument is a size in MiB, read through state.range(0).
BENCHMARK(BM_strReplace)->Arg(1)->Arg(2)->Arg(4);

} // namespace

BENCHMARK_MAIN();
