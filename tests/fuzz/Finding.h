#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

// A wrong answer: says what and for which input, then aborts, so libFuzzer keeps the input as
// a crash and the standalone runner fails.
[[noreturn]] inline void reportFinding(std::string_view what, std::string_view input) {
    std::fprintf(stderr, "FINDING: %.*s\ninput (%zu bytes): %.*s\n", static_cast<int>(what.size()),
                 what.data(), input.size(), static_cast<int>(input.size()), input.data());
    std::abort();
}
