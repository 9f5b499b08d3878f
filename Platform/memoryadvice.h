#pragma once

// Advice to the kernel about how the program uses its memory.

#include <cstddef>

/// Asks for huge pages behind the whole huge pages inside [data, data + size) that are not yet
/// touched. A large buffer filled once then costs one page fault per 2 MiB rather than per
/// 4 KiB. Only advice: where the system has no huge pages nothing changes.
void preferHugePages(void* data, std::size_t size);
