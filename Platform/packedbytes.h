#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

/// Bytes held in memory as they are, or compressed when they are many: read back whole or
/// piece by piece, byte for byte as they were given.
class TPackedBytes final {
public:
    TPackedBytes() = default;
    /// Keeps `bytes` as they are.
    explicit TPackedBytes(std::string bytes);
    /// Packs `bytes` and releases them; they stay as they were when it throws (std::bad_alloc,
    /// or std::runtime_error from the compressor).
    [[nodiscard]] static TPackedBytes packed(std::string& bytes);

    [[nodiscard]] size_t size() const { return Size; }
    [[nodiscard]] bool empty() const { return Size == 0; }
    [[nodiscard]] bool isPacked() const { return !FrameEnds.empty(); }
    /// The memory the bytes take as held.
    [[nodiscard]] size_t heldBytes() const { return Data.size(); }
    /// The bytes, whole.
    [[nodiscard]] std::string bytes() const;

    /// Reads bytes from the start, a piece of at most PieceBytes at a time.
    class TReader final {
    public:
        explicit TReader(const TPackedBytes& bytes);
        /// Plain bytes, in the same pieces.
        explicit TReader(std::string_view bytes);
        ~TReader();
        TReader(TReader&& other) noexcept;
        TReader& operator=(TReader&& other) noexcept;
        TReader(const TReader&) = delete;
        TReader& operator=(const TReader&) = delete;

        /// The next piece; empty once all were read. Valid until the next call.
        [[nodiscard]] std::string_view next();

    private:
        struct TUnpacker;
        const TPackedBytes* Packed = nullptr;
        std::string_view Plain;
        size_t At = 0; ///< the next plain byte, or the next frame
        std::unique_ptr<TUnpacker> Unpacker;
    };

    /// Packed bytes are compressed in frames of this many bytes, each unpacked alone.
    static constexpr size_t PieceBytes = size_t{1} << 20;

private:
    std::string Data; ///< the bytes, or their frames back to back
    std::vector<size_t> FrameEnds;
    size_t Size = 0;
};
