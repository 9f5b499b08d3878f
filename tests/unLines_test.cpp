/*
 * Checks how a TLineList turns text into lines and back. Splitting takes CR LF, a lone LF or a
 * lone CR as one line end, and joining puts CR LF after each line, the last included. The split
 * cases are read back through count() and operator[], so those two have to work before a split
 * result means anything.
 */
#include "Library/unLines.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<std::string> linesOf(const TLineList& list) {
    std::vector<std::string> lines;
    for (int i = 0; i < list.count(); ++i)
        lines.push_back(list[i]);
    return lines;
}

struct SplitCase {
    std::string text;
    std::vector<std::string> lines;
};

TEST(TLineList, SplitsAtEveryKindOfLineEnd) {
    const std::vector<SplitCase> cases = {
        {"", {}},
        {"one", {"one"}},
        {"one\r\n", {"one"}},
        {"one\r\ntwo\ntree\rfour", {"one", "two", "tree", "four"}},
        {"\n", {""}},
        {"a\n\nb", {"a", "", "b"}},
        {"a\r\rb", {"a", "", "b"}},
        {"a\n\rb", {"a", "", "b"}},
        // the empty line that ends an HTTP header block stays as an empty last line
        {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", {"HTTP/1.1 200 OK", "Server: x", ""}},
        {std::string("a\0b\r\nc", 6), {std::string("a\0b", 3), "c"}},
    };
    for (const SplitCase& c : cases) {
        TLineList list;
        // setText has to replace this line rather than add to it; even the empty text must leave
        // no lines.
        list.add("stale");
        list.setText(c.text);
        EXPECT_EQ(linesOf(list), c.lines) << "text: " << c.text;
    }
}

TEST(TLineList, JoinsWithCrLfAfterEveryLine) {
    TLineList list;
    EXPECT_EQ(list.text(), "");
    list.add("one");
    list.add("");
    list.add("two");
    EXPECT_EQ(list.text(), "one\r\n\r\ntwo\r\n");
    list.setText("HTTP/1.1 200 OK\nA: b\n\n");
    EXPECT_EQ(list.text(), "HTTP/1.1 200 OK\r\nA: b\r\n\r\n");
    list.clear();
    EXPECT_EQ(list.count(), 0);
}

TEST(TLineList, IndexOutsideTheListThrows) {
    TLineList list;
    list.add("x");
    // Writing through operator[] changes the stored line itself, which the next check relies on.
    list[0].assign(1, 'y');
    EXPECT_EQ(list[0], "y");
    EXPECT_THROW((void)list[1], std::out_of_range);
    EXPECT_THROW((void)list[-1], std::out_of_range);
}

} // namespace
