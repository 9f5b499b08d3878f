#pragma once

#include <cstddef>
#include <future>
#include <vector>

/// Large blocks of memory for the editor component, which allocates its document itself.
/// Touching fresh memory page by page costs more here than filling it, so a document's blocks
/// are made ready (backed by huge pages where the system has them, every page touched) on
/// another thread while the window goes on, and handed to the component when it asks.
class TPreparedBlocks final {
public:
    /// Starts making `count` blocks of `size` bytes ready.
    TPreparedBlocks(std::size_t count, std::size_t size);
    /// Frees the blocks that were not taken.
    ~TPreparedBlocks();
    TPreparedBlocks(const TPreparedBlocks&) = delete;
    TPreparedBlocks& operator=(const TPreparedBlocks&) = delete;

    [[nodiscard]] bool ready() const;

    /// While one lives, `new` on this thread takes a ready block for a request of LargeBlockBytes
    /// up to the blocks' size (waiting for them to be ready if need be).
    class TOffer final {
    public:
        explicit TOffer(TPreparedBlocks& blocks);
        ~TOffer();
        TOffer(const TOffer&) = delete;
        TOffer& operator=(const TOffer&) = delete;
    };

    /// A block for a request of `size` bytes, or null.
    [[nodiscard]] void* take(std::size_t size);

    /// Blocks from this size on are worth making ready.
    static constexpr std::size_t LargeBlockBytes = std::size_t{4} << 20;

private:
    std::size_t Size;
    std::future<std::vector<void*>> Making;
    std::vector<void*> Blocks;
};
