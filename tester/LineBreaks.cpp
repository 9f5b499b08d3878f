#include "tester/LineBreaks.h"

#include <algorithm>
#include <cstring>

namespace {

const char* findByte(const char* from, const char* end, char byte) {
    if (from == end)
        return end; // an empty view may have no storage at all
    const void* found = std::memchr(from, byte, static_cast<size_t>(end - from));
    return found != nullptr ? static_cast<const char*>(found) : end;
}

size_t countByte(std::string_view text, char byte) {
    size_t count = 0;
    const char* const end = text.data() + text.size();
    for (const char* p = findByte(text.data(), end, byte); p < end; p = findByte(p + 1, end, byte))
        ++count;
    return count;
}

size_t countCrLf(std::string_view text) {
    size_t count = 0;
    const char* const end = text.data() + text.size();
    for (const char* p = findByte(text.data(), end, '\r'); p < end; p = findByte(p + 1, end, '\r'))
        if (p + 1 < end && p[1] == '\n')
            ++count;
    return count;
}

} // namespace

void TCrLfWriter::write(std::string_view piece, std::string& out) {
    const char* p = piece.data();
    const char* const end = p + piece.size();
    if (p == end)
        return;
    if (PendingCr) {
        PendingCr = false;
        out += "\r\n";
        AtLineStart = true;
        if (*p == '\n')
            ++p;
    }
    // The next CR and the next LF, each looked for again only once passed: linear however the
    // two kinds of break mix.
    const char* cr = findByte(p, end, '\r');
    const char* lf = findByte(p, end, '\n');
    while (p < end) {
        const char* const lineEnd = std::min(cr, lf);
        if (lineEnd > p) {
            out.append(p, lineEnd);
            AtLineStart = false;
        }
        if (lineEnd == end)
            break;
        p = lineEnd + 1;
        if (*lineEnd == '\r') {
            if (p == end) {
                PendingCr = true; // the next piece may begin with its LF
                return;
            }
            if (*p == '\n')
                ++p;
            cr = findByte(p, end, '\r');
        }
        if (lf < p)
            lf = findByte(p, end, '\n');
        out += "\r\n";
        AtLineStart = true;
    }
}

void TCrLfWriter::finish(std::string& out) {
    if (PendingCr || !AtLineStart)
        out += "\r\n";
    PendingCr = false;
    AtLineStart = true;
}

size_t crLfPieceSize(std::string_view piece) {
    // Every lone CR and lone LF grows by one byte.
    const size_t pairs = countCrLf(piece);
    return piece.size() + (countByte(piece, '\r') - pairs) + (countByte(piece, '\n') - pairs);
}

size_t crLfSize(std::string_view head, std::string_view body) {
    // A last line without a break grows by two.
    return crLfPieceSize(head) + crLfPieceSize(body) + 2;
}
