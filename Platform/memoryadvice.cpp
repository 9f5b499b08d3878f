/*
 * Narrows a buffer to the whole 2 MiB blocks inside it and advises the kernel to back those with
 * huge pages.
 */
#include "Platform/memoryadvice.h"

#include <cstdint>

#include <sys/mman.h>

namespace {

constexpr std::uintptr_t kHugePageBytes = std::uintptr_t{2} << 20;

} // namespace

void preferHugePages(void* data, std::size_t size) {
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    // The start rounds up, the end down: 1 to 7 MiB gives 2 to 6.
    const std::uintptr_t first = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    const std::uintptr_t last = (start + size) & ~(kHugePageBytes - 1);
    if (last > first)
        (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}
