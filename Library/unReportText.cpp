#include "Library/unReportText.h"

#include <cstdio>
#include <optional>

#include "Platform/utf8.h"

namespace {

void appendByteEscapes(std::string& out, std::string_view bytes) {
    for (const char c : bytes) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X",
                      static_cast<unsigned>(static_cast<unsigned char>(c)));
        out += escaped;
    }
}

bool isPrintableOrTab(uint32_t c) {
    return c == '\t' || isPrintable(c);
}

bool anyCharacter(uint32_t /*c*/) {
    return true;
}

} // namespace

bool isPrintable(uint32_t c) {
    return c >= 0x20 && c != 0x7F && (c < 0x80 || c > 0x9F);
}

std::string terminalText(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const size_t newline = bytes.find('\n');
        size_t lineEnd = newline == std::string_view::npos ? bytes.size() : newline;
        if (lineEnd > 0 && newline != std::string_view::npos && bytes[lineEnd - 1] == '\r')
            --lineEnd; // CR LF ends the line; a CR alone is escaped
        out += escapedText(bytes.substr(0, lineEnd), isPrintableOrTab);
        const size_t next = newline == std::string_view::npos ? bytes.size() : newline + 1;
        out.append(bytes.substr(lineEnd, next - lineEnd));
        bytes.remove_prefix(next);
    }
    return out;
}

std::string escapedText(std::string_view bytes, bool (*keep)(uint32_t)) {
    std::string out;
    out.reserve(bytes.size());
    size_t pos = 0;
    while (pos < bytes.size()) {
        const size_t at = pos;
        const std::optional<uint32_t> c = nextUtf8(bytes, pos);
        if (!c) {
            appendByteEscapes(out, bytes.substr(at, 1));
            ++pos;
        } else if (!keep(*c)) {
            appendByteEscapes(out, bytes.substr(at, pos - at));
        } else {
            out.append(bytes.substr(at, pos - at));
        }
    }
    return out;
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : escapedText(text, anyCharacter)) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string xmlEscaped(const std::string& text) {
    std::string out;
    for (const char c : escapedText(text, isXmlChar)) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string cutBetweenCharacters(const std::string& text, size_t limit) {
    if (text.size() <= limit)
        return text;
    // Back over the continuation bytes (10xxxxxx) of a character the limit would split.
    size_t end = limit;
    for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back)
        --end;
    if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        end = limit; // no character starts nearby: these are stray bytes, cut anywhere
    return text.substr(0, end);
}
