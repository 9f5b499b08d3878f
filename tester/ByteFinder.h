#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

/// Finds a pattern of bytes in a text, exactly or with the ASCII letters in either case.
/// Matches may overlap.
class TByteFinder final {
public:
    TByteFinder() = default;
    TByteFinder(std::string_view pattern, bool matchCase);

    [[nodiscard]] size_t patternLength() const { return Pattern.size(); }
    /// Calls `onMatch` with the start of every match in `text` that starts in [from, to), in
    /// order, until it returns false. Returns false when it was stopped.
    bool forEachMatch(std::string_view text, size_t from, size_t to,
                      const std::function<bool(size_t)>& onMatch) const;

private:
    [[nodiscard]] bool matchesAt(const unsigned char* at) const;

    // The pattern as folded, what every byte folds to, and how far the pattern may move on
    // when its last byte is under a given folded byte.
    std::string Pattern;
    std::array<unsigned char, 256> Fold{};
    std::array<size_t, 256> Shift{};
};
