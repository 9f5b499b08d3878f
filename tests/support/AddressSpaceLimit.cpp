// Runs a test program under an address-space limit, so that a test whose code under test runs
// away with memory fails alone instead of taking the machine with it.
//
//     zentrix_address_space_limit <MiB> <program> [arguments...]
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr int UsageError = 2;
constexpr int CannotRun = 127; // as a shell says of a program it cannot run

bool parseMebibytes(std::string_view text, rlim_t& bytes) {
    unsigned long long mebibytes = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), mebibytes);
    if (error != std::errc() || end != text.data() + text.size() || mebibytes == 0 ||
        mebibytes > (RLIM_INFINITY >> 20))
        return false;
    bytes = static_cast<rlim_t>(mebibytes) << 20;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    rlim_t limit = 0;
    if (argc < 3 || !parseMebibytes(argv[1], limit)) {
        std::fprintf(stderr, "usage: %s <MiB> <program> [arguments...]\n", argv[0]);
        return UsageError;
    }
    rlimit current{};
    if (::getrlimit(RLIMIT_AS, &current) != 0) {
        std::fprintf(stderr, "%s: cannot read the address-space limit: %s\n", argv[0], std::strerror(errno));
        return CannotRun;
    }
    // Never above a limit the caller already set.
    const rlimit bounded{std::min(limit, current.rlim_cur), current.rlim_max};
    if (::setrlimit(RLIMIT_AS, &bounded) != 0) {
        std::fprintf(stderr, "%s: cannot set the address-space limit: %s\n", argv[0], std::strerror(errno));
        return CannotRun;
    }
    // The C library reserves address space for a heap per thread up to eight per processor:
    // on a machine with many processors that alone would reach the limit. A few heaps bound what
    // is reserved, whatever the machine.
    if (::setenv("MALLOC_ARENA_MAX", "8", 0) != 0) {
        std::fprintf(stderr, "%s: cannot bound the heaps: %s\n", argv[0], std::strerror(errno));
        return CannotRun;
    }
    ::execv(argv[2], argv + 2);
    std::fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], argv[2], std::strerror(errno));
    return CannotRun;
}
