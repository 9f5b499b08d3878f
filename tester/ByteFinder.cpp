/*
 * Searches bytes with Horspool's method. The constructor folds the pattern and builds the tables;
 * the search then folds each text byte through the same table, so exact and case-blind matching
 * share one loop.
 */
#include "tester/ByteFinder.h"

#include <algorithm>

namespace {

unsigned char asciiLower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

} // namespace

TByteFinder::TByteFinder(std::string_view pattern, bool matchCase) {
    for (size_t b = 0; b < Fold.size(); ++b)
        Fold[b] = matchCase ? static_cast<unsigned char>(b) : asciiLower(static_cast<unsigned char>(b));
    Pattern.reserve(pattern.size());
    for (const char c : pattern)
        Pattern.push_back(static_cast<char>(Fold[static_cast<unsigned char>(c)]));
    // Horspool's table: a text byte under the pattern's end lines up with its last
    // occurrence before the end, or lets the whole pattern pass.
    Shift.fill(std::max<size_t>(Pattern.size(), 1));
    // The last byte is left out, so no shift is 0 and the search always advances. For "abcab", a
    // gives 1, b 3, c 2, and other bytes 5.
    for (size_t i = 0; i + 1 < Pattern.size(); ++i)
        Shift[static_cast<unsigned char>(Pattern[i])] = Pattern.size() - 1 - i;
}

bool TByteFinder::matchesAt(const unsigned char* at) const {
    for (size_t i = 0; i < Pattern.size(); ++i)
        if (Fold[at[i]] != static_cast<unsigned char>(Pattern[i]))
            return false;
    return true;
}

bool TByteFinder::forEachMatch(std::string_view text, size_t from, size_t to,
                               const std::function<bool(size_t)>& onMatch) const {
    const size_t length = Pattern.size();
    if (length == 0 || text.size() < length)
        return true;
    // One past the last start that fits: 5 bytes and a pattern of 2 give 4. The length check above
    // keeps this from wrapping.
    to = std::min(to, text.size() - length + 1);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const auto last = static_cast<unsigned char>(Pattern.back());
    for (size_t at = from; at < to;) {
        const unsigned char under = Fold[bytes[at + length - 1]];
        if (under == last && matchesAt(bytes + at) && !onMatch(at))
            return false;
        // Also taken after a match, so overlaps are found: "aa" in "aaa" matches at 0 and 1.
        at += Shift[under];
    }
    return true;
}
