/*
 * Splits text into lines and joins them again, so mixed line ends come out as CR LF.
 */
#include "Library/unLines.h"

void TLineList::setText(const std::string& text) {
    Lines.clear();
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) {
            Lines.emplace_back(text, start, std::string::npos);
            return;
        }
        Lines.emplace_back(text, start, end - start);
        start = end + 1;
        // CR LF counts as one break: "a\r\nb" gives two lines, while "a\n\nb" keeps its empty
        // middle line.
        if (text[end] == '\r' && start < text.size() && text[start] == '\n')
            ++start;
    }
}

std::string TLineList::text() const {
    size_t size = 0;
    for (const std::string& line : Lines)
        size += line.size() + 2;
    std::string result;
    result.reserve(size);
    for (const std::string& line : Lines) {
        result += line;
        result += "\r\n";
    }
    return result;
}
