/*
 * Compresses bytes into zstd frames, one per PieceBytes of input, laid back to back in Data, with
 * FrameEnds noting where each one stops. An empty FrameEnds is what marks the bytes as plain.
 * TReader walks both forms through the same next(), and bytes() joins its pieces when the data is
 * packed. A reader only refers to the bytes it was made from, so they must outlive it and stay
 * unchanged.
 */
#include "Platform/packedbytes.h"

#include <stdexcept>
#include <utility>

#include <zstd.h>

#include "Platform/ownedptr.h"

namespace {

// Fast, and bodies of text still shrink many times over.
constexpr int CompressionLevel = 1;

using CompressorPtr = OwnedPtr<ZSTD_CCtx, ZSTD_freeCCtx>;
using DecompressorPtr = OwnedPtr<ZSTD_DCtx, ZSTD_freeDCtx>;

// zstd returns sizes and error codes through the same size_t, so a result has to pass here before
// it is used as a length.
size_t checked(size_t result) {
    if (ZSTD_isError(result) != 0)
        throw std::runtime_error(std::string("Cannot pack or unpack bytes: ") + ZSTD_getErrorName(result));
    return result;
}

template <typename T> T* created(T* object) {
    if (object == nullptr)
        throw std::bad_alloc();
    return object;
}

} // namespace

// Made at the first packed piece, so a reader of plain bytes never pays for the buffer. Each frame
// is unpacked into the same Piece, which ends the validity of the previous view.
struct TPackedBytes::TReader::TUnpacker {
    DecompressorPtr Decompressor{created(ZSTD_createDCtx())};
    std::string Piece = std::string(PieceBytes, '\0');
};

TPackedBytes::TPackedBytes(std::string bytes) : Data(std::move(bytes)), Size(Data.size()) {}

TPackedBytes TPackedBytes::packed(std::string& bytes) {
    const CompressorPtr compressor(created(ZSTD_createCCtx()));
    TPackedBytes result;
    // Room for the worst case is only claimed, not touched: what is written is what counts.
    const size_t frames = bytes.size() / PieceBytes;
    // For 2.5 MiB this is two full-piece bounds plus the bound of 0.5 MiB, so the resizes below
    // never reallocate.
    result.Data.reserve(frames * ZSTD_compressBound(PieceBytes) +
                        ZSTD_compressBound(bytes.size() % PieceBytes));
    result.FrameEnds.reserve(bytes.size() / PieceBytes + 1);
    for (size_t at = 0; at < bytes.size(); at += PieceBytes) {
        const std::string_view piece = std::string_view(bytes).substr(at, PieceBytes);
        const size_t start = result.Data.size();
        result.Data.resize(start + ZSTD_compressBound(piece.size()));
        const size_t written = checked(ZSTD_compressCCtx(compressor.get(), result.Data.data() + start,
                                                         result.Data.size() - start, piece.data(),
                                                         piece.size(), CompressionLevel));
        result.Data.resize(start + written);
        result.FrameEnds.push_back(result.Data.size());
    }
    if (result.Data.size() < result.Data.capacity() / 2)
        result.Data.shrink_to_fit();
    result.Size = bytes.size();
    // Released only now that nothing can throw any more; the swap gives up the memory too, which
    // clear() would not.
    std::string().swap(bytes);
    return result;
}

std::string TPackedBytes::bytes() const {
    if (!isPacked())
        return Data;
    std::string whole;
    whole.reserve(Size);
    TReader reader(*this);
    for (std::string_view piece = reader.next(); !piece.empty(); piece = reader.next())
        whole.append(piece);
    return whole;
}

TPackedBytes::TReader::TReader(const TPackedBytes& bytes) {
    if (bytes.isPacked())
        Packed = &bytes;
    else
        Plain = bytes.Data;
}

TPackedBytes::TReader::TReader(std::string_view bytes) : Plain(bytes) {}

TPackedBytes::TReader::~TReader() = default;
// Defined here because TUnpacker is incomplete in the header.
TPackedBytes::TReader::TReader(TReader&&) noexcept = default;
TPackedBytes::TReader& TPackedBytes::TReader::operator=(TReader&&) noexcept = default;

std::string_view TPackedBytes::TReader::next() {
    if (Packed == nullptr) {
        const std::string_view piece = Plain.substr(At, PieceBytes);
        At += piece.size();
        return piece;
    }
    if (At == Packed->FrameEnds.size())
        return {};
    if (!Unpacker)
        Unpacker = std::make_unique<TUnpacker>();
    // With FrameEnds {300, 500}, frame 1 starts at 300 and is 200 bytes long.
    const size_t start = At == 0 ? 0 : Packed->FrameEnds[At - 1];
    const size_t length = Packed->FrameEnds[At] - start;
    ++At;
    const size_t unpacked =
        checked(ZSTD_decompressDCtx(Unpacker->Decompressor.get(), Unpacker->Piece.data(),
                                    Unpacker->Piece.size(), Packed->Data.data() + start, length));
    return {Unpacker->Piece.data(), unpacked};
}
