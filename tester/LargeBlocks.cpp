#include "tester/LargeBlocks.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "Platform/memoryadvice.h"

namespace {

// The blocks that `new` may hand out on this thread just now.
thread_local TPreparedBlocks* Offered = nullptr;

std::vector<void*> makeBlocks(std::size_t count, std::size_t size) {
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < count; ++i) {
        void* block = std::malloc(size);
        if (block == nullptr)
            break;
        preferHugePages(block, size);
        std::memset(block, 0, size);
        blocks.push_back(block);
    }
    return blocks;
}

} // namespace

TPreparedBlocks::TPreparedBlocks(std::size_t count, std::size_t size)
    : Size(size), Making(std::async(std::launch::async, makeBlocks, count, size)) {}

TPreparedBlocks::~TPreparedBlocks() {
    if (Making.valid())
        Blocks = Making.get();
    for (void* block : Blocks)
        std::free(block);
}

bool TPreparedBlocks::ready() const {
    return !Making.valid() || Making.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void* TPreparedBlocks::take(std::size_t size) {
    if (size < LargeBlockBytes || size > Size)
        return nullptr;
    if (Making.valid())
        Blocks = Making.get();
    if (Blocks.empty())
        return nullptr;
    void* block = Blocks.back();
    Blocks.pop_back();
    return block;
}

TPreparedBlocks::TOffer::TOffer(TPreparedBlocks& blocks) {
    Offered = &blocks;
}

TPreparedBlocks::TOffer::~TOffer() {
    Offered = nullptr;
}

// The program's `new`: the standard one, which takes an offered block first; the blocks come
// from malloc, so the standard `delete` frees them. The address sanitizer brings its own `new`,
// which stays (the blocks are then not taken).
#if defined(__SANITIZE_ADDRESS__)
#define ZENTRIX_SANITIZER_NEW
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZENTRIX_SANITIZER_NEW
#endif
#endif

#if !defined(ZENTRIX_SANITIZER_NEW)
void* operator new(std::size_t size) {
    if (Offered != nullptr)
        if (void* block = Offered->take(size))
            return block;
    for (;;) {
        if (void* block = std::malloc(size == 0 ? 1 : size))
            return block;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr)
            throw std::bad_alloc();
        handler();
    }
}
#endif
