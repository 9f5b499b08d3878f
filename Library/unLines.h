#pragma once

#include <cstddef>
#include <string>
#include <vector>

/// An ordered list of text lines. setText splits at CR LF, CR or LF; text() joins the
/// lines with CR LF after every line. The memos, the text views and the HTTP client's
/// header lists behave so.
class TLineList {
public:
    void setText(const std::string& text);
    [[nodiscard]] std::string text() const;
    void add(const std::string& line) { Lines.push_back(line); }
    [[nodiscard]] int count() const { return static_cast<int>(Lines.size()); }
    void clear() { Lines.clear(); }
    const std::string& operator[](int index) const { return Lines.at(static_cast<size_t>(index)); }
    std::string& operator[](int index) { return Lines.at(static_cast<size_t>(index)); }

private:
    std::vector<std::string> Lines;
};
