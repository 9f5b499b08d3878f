#include "tester/ByteText.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace {

constexpr char16_t EscapeBase = 0xDC00;
constexpr char16_t ParagraphSeparator = 0x2029;

bool isContinuation(uint8_t byte) {
    return (byte & 0xC0) == 0x80;
}

// Characters that a text document splits blocks or lines at, besides CR and LF.
bool breaksADocumentLine(char32_t c) {
    return c == 0x2028 || c == 0x2029 || c == 0xFDD0 || c == 0xFDD1;
}

// The UTF-8 sequence at `p` (its first byte at least 0x80): its length and character, 0 when
// the bytes up to `end` are a valid but unfinished start, -1 when the first byte begins no
// valid sequence. Overlong forms, surrogates and values above U+10FFFF are not valid.
int decodeSequence(const uint8_t* p, const uint8_t* end, char32_t& c) {
    const uint8_t lead = p[0];
    int length = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        c = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return -1;
    }
    for (int i = 1; i < length; ++i) {
        if (p + i >= end)
            return 0;
        const uint8_t next = p[i];
        if (i == 1 ? (next < low || next > high) : !isContinuation(next))
            return -1;
        c = (c << 6) | (next & 0x3F);
    }
    return length;
}

// Decodes byte pieces one after another as one text. Writes at most one UTF-16 unit per
// byte, plus the bytes of an unfinished sequence carried over from the previous piece.
class TByteDecoder final {
public:
    explicit TByteDecoder(bool keepBreakCharactersAsBytes)
        : KeepBreakCharactersAsBytes(keepBreakCharactersAsBytes) {}

    static qsizetype requiredSpace(qsizetype bytes) { return bytes + 3; }

    char16_t* decode(char16_t* out, std::string_view piece, bool last) {
        const auto* p = reinterpret_cast<const uint8_t*>(piece.data());
        const uint8_t* const end = p + piece.size();
        if (PendingSize > 0)
            p = finishPending(out, p, end, last);
        while (p < end) {
            p = copyAscii(out, p, end);
            if (p == end)
                break;
            char32_t c = 0;
            const int length = decodeSequence(p, end, c);
            if (length > 0) {
                if (KeepBreakCharactersAsBytes && breaksADocumentLine(c))
                    out = escape(out, p, length);
                else
                    out = put(out, c);
                p += length;
            } else if (length == 0 && !last) {
                PendingSize = static_cast<int>(end - p);
                std::memcpy(Pending.data(), p, static_cast<size_t>(PendingSize));
                p = end;
            } else {
                *out++ = static_cast<char16_t>(EscapeBase + *p++);
            }
        }
        if (last && PendingSize > 0) {
            out = escape(out, Pending.data(), PendingSize);
            PendingSize = 0;
        }
        return out;
    }

private:
    static char16_t* put(char16_t* out, char32_t c) {
        if (c < 0x10000) {
            *out++ = static_cast<char16_t>(c);
        } else {
            *out++ = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            *out++ = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
        return out;
    }

    static char16_t* escape(char16_t* out, const uint8_t* bytes, int count) {
        for (int i = 0; i < count; ++i)
            *out++ = static_cast<char16_t>(EscapeBase + bytes[i]);
        return out;
    }

    // ASCII runs are most of every text; eight bytes are checked at a time.
    static const uint8_t* copyAscii(char16_t*& out, const uint8_t* p, const uint8_t* end) {
        while (end - p >= 8) {
            uint64_t word = 0;
            std::memcpy(&word, p, 8);
            if ((word & 0x8080808080808080ULL) != 0)
                break;
            for (int i = 0; i < 8; ++i)
                out[i] = p[i];
            out += 8;
            p += 8;
        }
        while (p < end && *p < 0x80)
            *out++ = *p++;
        return p;
    }

    // A sequence that the previous piece began: completed from this piece, or kept as bytes.
    const uint8_t* finishPending(char16_t*& out, const uint8_t* p, const uint8_t* end, bool last) {
        std::array<uint8_t, 4> joined{};
        std::copy_n(Pending.data(), PendingSize, joined.data());
        // An empty piece may come with no bytes at all, so copy_n rather than memcpy.
        const auto taken = std::min<ptrdiff_t>(end - p, 4 - PendingSize);
        std::copy_n(p, taken, joined.data() + PendingSize);
        char32_t c = 0;
        const int length = decodeSequence(joined.data(), joined.data() + PendingSize + taken, c);
        if (length > 0) {
            out = KeepBreakCharactersAsBytes && breaksADocumentLine(c) ? escape(out, joined.data(), length)
                                                                       : put(out, c);
            p += length - PendingSize;
            PendingSize = 0;
            return p;
        }
        if (length == 0 && !last) {
            std::copy_n(p, taken, Pending.data() + PendingSize);
            PendingSize += static_cast<int>(taken);
            return end;
        }
        // The carried bytes are a lead byte and continuation bytes: none of them starts a
        // sequence of its own.
        out = escape(out, Pending.data(), PendingSize);
        PendingSize = 0;
        return p;
    }

    bool KeepBreakCharactersAsBytes;
    std::array<uint8_t, 4> Pending{};
    int PendingSize = 0;
};

// CR LF and lone CR become LF, in place, moving whole spans between CRs.
void toLfBreaks(QString& text) {
    auto* const begin = reinterpret_cast<char16_t*>(text.data());
    char16_t* const end = begin + text.size();
    char16_t* in = std::find(begin, end, u'\r');
    char16_t* out = in;
    while (in < end) {
        *out++ = u'\n';
        ++in;
        if (in < end && *in == u'\n')
            ++in;
        char16_t* const next = std::find(in, end, u'\r');
        std::memmove(out, in, static_cast<size_t>(next - in) * sizeof(char16_t));
        out += next - in;
        in = next;
    }
    text.truncate(out - begin);
}

bool isHighSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}

bool isLowSurrogate(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Encodes UTF-16 as UTF-8 with the escaped bytes put back. With `documentBreaks`, a block
// separator or LF is a line end and becomes CR LF. Counts when `out` is null.
size_t encode(QStringView text, bool documentBreaks, char* out) {
    const char16_t* p = text.utf16();
    const char16_t* const end = p + text.size();
    size_t size = 0;
    auto emit = [&](unsigned byte) {
        if (out != nullptr)
            out[size] = static_cast<char>(byte);
        ++size;
    };
    while (p < end) {
        const char16_t c = *p++;
        if (c < 0x80) {
            if (documentBreaks && c == u'\n')
                emit('\r');
            emit(c);
        } else if (c < 0x800) {
            emit(0xC0 | (c >> 6));
            emit(0x80 | (c & 0x3F));
        } else if (isHighSurrogate(c) && p < end && isLowSurrogate(*p)) {
            const char32_t full = 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(*p++) - 0xDC00);
            emit(0xF0 | (full >> 18));
            emit(0x80 | ((full >> 12) & 0x3F));
            emit(0x80 | ((full >> 6) & 0x3F));
            emit(0x80 | (full & 0x3F));
        } else if (c >= EscapeBase && c <= EscapeBase + 0xFF) {
            emit(c - EscapeBase);
        } else if (isHighSurrogate(c) || isLowSurrogate(c)) {
            emit(0xEF);
            emit(0xBF);
            emit(0xBD);
        } else if (documentBreaks && c == ParagraphSeparator) {
            emit('\r');
            emit('\n');
        } else {
            emit(0xE0 | (c >> 12));
            emit(0x80 | ((c >> 6) & 0x3F));
            emit(0x80 | (c & 0x3F));
        }
    }
    return size;
}

std::string encodeAll(QStringView text, bool documentBreaks, std::string_view suffix) {
    std::string result;
    const size_t size = encode(text, documentBreaks, nullptr);
    result.resize(size + suffix.size());
    encode(text, documentBreaks, result.data());
    std::copy(suffix.begin(), suffix.end(), result.begin() + static_cast<ptrdiff_t>(size));
    return result;
}

} // namespace

QString textFromBytes(std::string_view bytes) {
    QString text(TByteDecoder::requiredSpace(static_cast<qsizetype>(bytes.size())), Qt::Uninitialized);
    TByteDecoder decoder(false);
    auto* const begin = reinterpret_cast<char16_t*>(text.data());
    text.truncate(decoder.decode(begin, bytes, true) - begin);
    return text;
}

std::string bytesFromText(QStringView text) {
    return encodeAll(text, false, {});
}

QString documentTextFromBytes(std::string_view head, std::string_view body) {
    const auto size = static_cast<qsizetype>(head.size()) + static_cast<qsizetype>(body.size());
    QString text(TByteDecoder::requiredSpace(size), Qt::Uninitialized);
    TByteDecoder decoder(true);
    auto* const begin = reinterpret_cast<char16_t*>(text.data());
    char16_t* out = decoder.decode(begin, head, false);
    out = decoder.decode(out, body, true);
    text.truncate(out - begin);
    toLfBreaks(text);
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text;
}

std::string bytesFromDocumentText(QStringView raw) {
    if (raw.isEmpty())
        return {};
    return encodeAll(raw, true, "\r\n");
}
