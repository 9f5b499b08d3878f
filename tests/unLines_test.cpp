#include "Library/unLines.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct SplitCase {
    std::string text;
    std::vector<std::string> lines;
};

std::vector<std::string> linesOf(const TLineList& list) {
    std::vector<std::string> lines;
    for (int i = 0; i < list.count(); ++i)
        lines.push_back(list[i]);
    return lines;
}

TEST(LineList, SetTextSplitsAtEveryLineBreak) {
    const std::vector<SplitCase> cases = {
        {"", {}},
        {"one", {"one"}},
        {"a\r\nb", {"a", "b"}},
        {"a\rb", {"a", "b"}},
        {"a\nb", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\r\n\r\n", {"a", ""}},
        {"a\n\r", {"a", ""}},
        {"\r\n", {""}},
        {"\n\n\n", {"", "", ""}},
        {"a\r\rb", {"a", "", "b"}},
        {"x\r\ny\rz\nw", {"x", "y", "z", "w"}},
        {std::string("a\0b\nc", 5), {std::string("a\0b", 3), "c"}},
    };
    for (const auto& c : cases) {
        TLineList list;
        list.add("stale");
        list.setText(c.text);
        EXPECT_EQ(linesOf(list), c.lines);
    }
}

TEST(LineList, TextEndsEveryLineWithCrLf) {
    TLineList list;
    EXPECT_EQ(list.text(), "");
    list.add("Host: h");
    list.add("");
    list.add("x");
    EXPECT_EQ(list.text(), "Host: h\r\n\r\nx\r\n");
    list.setText("a\nb\rc");
    EXPECT_EQ(list.text(), "a\r\nb\r\nc\r\n");
    list.clear();
    EXPECT_EQ(list.count(), 0);
}

TEST(LineList, TextRoundTripsThroughSetText) {
    TLineList list;
    list.setText("GET / HTTP/1.1\r\nAccept: */*\r\n\r\n");
    const std::string once = list.text();
    list.setText(once);
    EXPECT_EQ(list.text(), once);
    EXPECT_EQ(list.count(), 3);
}

} // namespace
