// Masking the auth values of a logged text: lines whose auth element is never closed (each one
// once made the masking read on to the end of the text), and well-formed elements. The time
// should grow with the text: ten times the lines, about ten times the time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "Library/unLog.h"

namespace {

std::string repeated(std::string_view line, int64_t lines) {
    std::string text;
    text.reserve(line.size() * static_cast<size_t>(lines));
    for (int64_t i = 0; i < lines; ++i)
        text.append(line);
    return text;
}

void maskLines(benchmark::State& state, std::string_view line) {
    const std::string text = repeated(line, state.range(0));
    for (auto _ : state)
        benchmark::DoNotOptimize(maskAuthValues(text));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_MaskUnclosedAuthLines(benchmark::State& state) {
    maskLines(state, "<m2m:auth>x\n");
}
BENCHMARK(BM_MaskUnclosedAuthLines)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_MaskClosedAuthElements(benchmark::State& state) {
    maskLines(state, "<m2m:auth type=\"hash\">q83vEjRWeJq83vEjRWeJq83vEjQ=</m2m:auth>\r\n");
}
BENCHMARK(BM_MaskClosedAuthElements)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
