/*
 * Checks that the text view gives back the bytes it was given, whatever their encoding, with just
 * two changes: every CR, LF or CR LF becomes CR LF, an unended last line gets one too, and the
 * text ends at its first zero byte. The same rules are followed through plain and packed bodies, a
 * head and body given apart, the log, the clipboard and texts large enough to be filled in slices.
 * Further tests cover the colouring of header blocks, the prepared memory blocks, the Qt
 * properties and the fonts. Expected values come from literal tables or from a small converter
 * that works independently of the view.
 */
#include "tester/TTextView.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QVariant>

#include "FileBytes.h"
#include "Library/unLog.h"
#include "TempDir.h"
#include "ViewIndicators.h"
#include "tester/LargeBlocks.h"

namespace {

// Every line break as CR LF.
std::string withCrLfBreaks(const std::string& text) {
    // A CR followed by LF is one break, so the extra step skips the LF. "a\r\n\rb" becomes
    // "a\r\n\r\nb": the pair gives one break and the lone CR another. No break is added at the end
    // of the text; callers that expect one append it themselves.
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            result += "\r\n";
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            result += text[i];
        }
    }
    return result;
}

// The texts are std::string so that they can hold a zero byte, given with an explicit length. The
// name becomes part of the test's name, for which GoogleTest wants letters and digits, without
// repeats.
struct LinesCase {
    const char* name;
    std::string given;
    std::string readBack;
};

class TextViewLines : public testing::TestWithParam<LinesCase> {};

TEST_P(TextViewLines, SplitAtAnyBreakAndReadBackWithCrLf) {
    TTextView view;
    view.setText(GetParam().given);
    EXPECT_EQ(view.text(), GetParam().readBack);

    // The plain Qt edit goes through the same table by way of setTextOf and textOf, so both kinds
    // of control must agree on line breaks and on bytes that are not valid UTF-8.
    QPlainTextEdit memo;
    setTextOf(&memo, GetParam().given);
    EXPECT_EQ(textOf(&memo), GetParam().readBack);
}

// An empty text stays empty, but a text that is just one break is one empty line and reads back as
// one CR LF. Some literals are written in two parts because a hex escape takes in every hex digit
// that follows: "\xA9b" would not be the byte A9 and a letter b.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextViewLines,
    testing::Values(LinesCase{"Empty", "", ""}, LinesCase{"OneLineWithoutBreak", "abc", "abc\r\n"},
                    LinesCase{"CrLf", "a\r\nb\r\n", "a\r\nb\r\n"}, LinesCase{"LfOnly", "a\nb", "a\r\nb\r\n"},
                    LinesCase{"LoneCr", "a\rb\r", "a\r\nb\r\n"},
                    LinesCase{"Mixed", "a\r\n\rb\n\nc", "a\r\n\r\nb\r\n\r\nc\r\n"},
                    LinesCase{"EmptyLastLineOfAHeaderBlock", "HTTP/1.1 200 OK\r\nA: b\r\n\r\n",
                              "HTTP/1.1 200 OK\r\nA: b\r\n\r\n"},
                    LinesCase{"CrLfSplitAcrossNothing", "\r\n\r\nx", "\r\n\r\nx\r\n"},
                    LinesCase{"EndsAtTheFirstZeroByte", std::string("ab\0cd\r\n", 7), "ab\r\n"},
                    LinesCase{"Utf8AndNonBreakingSpaceKept", "gr\xC3\xBC\xC3\x9F\xC2\xA0x\tq",
                              "gr\xC3\xBC\xC3\x9F\xC2\xA0x\tq\r\n"},
                    LinesCase{"ExactlyCrLfIsOneEmptyLine", "\r\n", "\r\n"},
                    LinesCase{"ExactlyLfIsOneEmptyLine", "\n", "\r\n"},
                    LinesCase{"ExactlyCrIsOneEmptyLine", "\r", "\r\n"},
                    LinesCase{"Latin1BytesKept", "Gr\xFC\xDF aus K\xF6ln\r\n", "Gr\xFC\xDF aus K\xF6ln\r\n"},
                    LinesCase{"UnfinishedSequenceAtTheEndKept", "caf\xE9", "caf\xE9\r\n"},
                    LinesCase{"UnfinishedSequenceBeforeABreakKept", "\xE2\x82\r\n\xF0\x9F\x98",
                              "\xE2\x82\r\n\xF0\x9F\x98\r\n"},
                    LinesCase{"StrayAndInvalidBytesKept", "\x80\xBF\xC0\xAF\xC1\xBF\xF5\xFF\xFE|\xC3(",
                              "\x80\xBF\xC0\xAF\xC1\xBF\xF5\xFF\xFE|\xC3(\r\n"},
                    LinesCase{"EncodedSurrogatesKept", "\xED\xA0\x80\xED\xB3\xA9\xED\xBF\xBF",
                              "\xED\xA0\x80\xED\xB3\xA9\xED\xBF\xBF\r\n"},
                    LinesCase{"BeyondTheLastCharacterKept", "\xF4\x90\x80\x80", "\xF4\x90\x80\x80\r\n"},
                    LinesCase{"FourByteCharacterKept", "\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!\r\n"},
                    LinesCase{"ParagraphSeparatorIsNoBreak",
                              "a\xE2\x80\xA9"
                              "b",
                              "a\xE2\x80\xA9"
                              "b\r\n"},
                    LinesCase{"LineSeparatorIsNoBreak",
                              "a\xE2\x80\xA8"
                              "b\n",
                              "a\xE2\x80\xA8"
                              "b\r\n"},
                    LinesCase{"FrameMarksAreNoBreak",
                              "a\xEF\xB7\x90"
                              "b\xEF\xB7\x91",
                              "a\xEF\xB7\x90"
                              "b\xEF\xB7\x91\r\n"},
                    LinesCase{"OtherControlsAreNoBreak",
                              "a\x0B"
                              "b\x0C"
                              "c\xC2\x85"
                              "d\x1E"
                              "e",
                              "a\x0B"
                              "b\x0C"
                              "c\xC2\x85"
                              "d\x1E"
                              "e\r\n"}),
    [](const testing::TestParamInfo<LinesCase>& info) { return std::string(info.param.name); });

TEST(TextView, HeadAndBodyReadAsOneText) {
    struct Case {
        std::string head;
        std::string body;
        std::string readBack;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 OK\r\n\r\n", "<a/>", "HTTP/1.1 200 OK\r\n\r\n<a/>\r\n"},
        {"line\r", "\nnext", "line\r\nnext\r\n"}, // one break split between the two
        {"caf\xC3", "\xA9\n", "caf\xC3\xA9\r\n"}, // one character split between the two
        {"x\xF0\x9F", "\x98\x80y", "x\xF0\x9F\x98\x80y\r\n"},
        {"x\xF0\x9F", "(", "x\xF0\x9F(\r\n"}, // a start the body does not finish
        {"x\xE2", "", "x\xE2\r\n"},
        {"\r\n", "", "\r\n"},
        {"", "\r\n", "\r\n"},
        {std::string("a\0b", 3), "body", "a\r\n"}, // the text ends at the head's zero byte
        {"", std::string("x\0y", 3), "x\r\n"},
        {"", "", ""},
    };
    // One view serves all cases, so each also shows that setText replaces what the case before
    // left; the last, with both parts empty, must give an empty text.
    TTextView view;
    for (const Case& c : cases) {
        view.setText(c.head, c.body);
        EXPECT_EQ(view.text(), c.readBack) << c.head << "|" << c.body;
    }
}

// A body that is packed shows as far as its first zero byte, wherever that lies, as the same
// body given plain does.
TEST(TextView, APackedBodyEndsAtItsFirstZeroByte) {
    const size_t piece = TPackedBytes::PieceBytes;
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    // The zero byte lies at the very start, inside the first piece, on that piece's last byte, on
    // the first byte of the second piece, and in the short third piece, which is ten bytes long.
    for (const size_t zeroAt : {size_t{0}, size_t{5}, piece - 1, piece, 2 * piece + 3}) {
        SCOPED_TRACE(zeroAt);
        std::string body(2 * piece + 10, 'a');
        body[zeroAt] = '\0';
        // With the zero byte at 0 only the head remains, and it already ends in CR LF. Otherwise
        // the run of letters before the zero byte is an unended last line and gets a break.
        const std::string expected = head + std::string(zeroAt, 'a') + (zeroAt > 0 ? "\r\n" : "");
        TTextView plain;
        plain.setText(head, std::string_view(body));
        // Compared inside EXPECT_TRUE so that a failure prints the size instead of two whole
        // bodies.
        EXPECT_TRUE(plain.text() == expected) << plain.text().size();
        std::string given = body;
        const TPackedBytes packed = TPackedBytes::packed(given);
        TTextView view;
        view.setText(head, packed);
        EXPECT_TRUE(view.text() == expected) << view.text().size();
        EXPECT_EQ(view.bytes().size(), expected.size());
    }
}

// The start line and the field names of a header block are coloured, up to the empty line that
// ends the block; nothing of the body is, however much it looks like a field.
TEST(TextView, ColoursTheHeaderBlockAndNothingAfterIt) {
    constexpr unsigned long startLine = 10; // the view's own indicators
    constexpr unsigned long fieldName = 11;
    struct Case {
        const char* name;
        std::string head;
        std::string body;
        std::vector<std::string> startLines;
        std::vector<std::string> fieldNames;
    };
    // A field name is marked together with its colon. A line without a colon, or with nothing
    // before it, is left unmarked; a block that stops without an empty line still has its names
    // marked; with an empty head, lines of the body that look like fields stay plain.
    const std::vector<Case> cases = {
        {"response",
         "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nX-A:b\r\n\r\n",
         "x: y\r\nz: w",
         {"HTTP/1.1 200 OK"},
         {"Content-Type:", "X-A:"}},
        {"request",
         "POST /r HTTP/1.1\r\nHost: h:1\r\n\r\n",
         "<a b=\"c:d\"/>\r\nx: y\r\n",
         {"POST /r HTTP/1.1"},
         {"Host:"}},
        {"a line without a name",
         "HTTP/1.1 200 OK\r\nno colon\r\n: none\r\nA: 1\r\n\r\n",
         "x: y",
         {"HTTP/1.1 200 OK"},
         {"A:"}},
        {"a block that ends the text",
         "HTTP/1.1 204 No Content\r\nA: 1\r\n",
         "",
         {"HTTP/1.1 204 No Content"},
         {"A:"}},
        {"no start line", "", "x: y\r\n\r\nz: w\r\n", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TTextView view;
        view.setText(c.head, c.body);
        EXPECT_EQ(markedTexts(view, startLine), c.startLines);
        EXPECT_EQ(markedTexts(view, fieldName), c.fieldNames);
    }
}

TEST(TextView, LongTextsSurviveTheSlicedConversion) {
    std::string text;
    // Breaks take turns as CR, LF and CR LF, and each line starts with a character of three bytes,
    // so a slice can end inside a character or between CR and LF. That character also keeps a lone
    // CR from meeting an LF. The last number, 19999, leaves remainder 1 and ends in LF, so no
    // break has to be added to the expected text.
    for (int i = 0; i < 20000; ++i)
        text += "\xE2\x82\xAC line " + std::to_string(i) + (i % 3 == 0 ? "\r" : i % 3 == 1 ? "\n" : "\r\n");
    const std::string expected = withCrLfBreaks(text);
    TTextView view;
    view.setText(text);
    EXPECT_EQ(view.text(), expected);
}

TEST(TextView, ClearLinesEmptiesTheView) {
    TTextView view;
    view.setText("a\r\nb");
    view.clearLines();
    EXPECT_EQ(view.text(), "");
}

// Every byte value, alone and among CR/LF mixes, NUL and invalid UTF-8, through the view, a
// log record and a copy pasted into another view.
TEST(TextView, KeepsEveryByteThroughViewLogAndCopy) {
    std::string everyByte;
    // Starts at 1 because a zero byte would end the text. LF (10) and CR (13) do not touch in this
    // sequence, so they count as two breaks.
    for (int byte = 1; byte < 256; ++byte)
        everyByte += static_cast<char>(byte);
    struct Case {
        const char* name;
        std::string given;
    };
    const std::vector<Case> cases = {
        {"EveryByteButZero", everyByte},
        {"EveryByteTwiceWithBreaksBetween", everyByte + "\r\n" + everyByte + "\n"},
        {"BreaksOfEveryKind", "\r\r\n\n\r\na\rb\n\r"},
        {"InvalidUtf8", "\xC3\x28\xA0\xA1\xE2\x28\xA1\xF0\x28\x8C\xBC\xF8\xA1\xA1\xA1\xA1\xFF\xFE"},
        {"ZeroEndsTheText", std::string("kept\xFF\r\n\0gone", 12)},
    };
    TempDir dir;
    const std::string log = (dir.path() / "log.txt").string();
    for (const Case& c : cases) {
        // Without a zero byte find() gives npos and substr() keeps the whole text. For the last
        // case the cut leaves "kept\xFF\r\n", which needs no further break.
        std::string expected = withCrLfBreaks(c.given.substr(0, c.given.find('\0')));
        if (!expected.empty() && !expected.ends_with("\r\n"))
            expected += "\r\n";
        TTextView view;
        view.setText(c.given);
        EXPECT_EQ(view.text(), expected) << c.name;

        // Records are appended, so the log of the case before is removed first; otherwise its text
        // could satisfy the search below.
        std::filesystem::remove(log);
        appendLogRecord(log, "RESPONSE", view.text());
        EXPECT_NE(readFileBytes(log).find(expected), std::string::npos) << c.name;

        view.selectAll();
        view.copy();
        TTextView pasted;
        pasted.paste();
        EXPECT_EQ(pasted.text(), expected) << c.name;
    }
}

TEST(TextView, FillsALargeTextInSlicesAndReadsItBack) {
    // Large enough for a document whose blocks are made ready on another thread.
    std::string text;
    // Runs until the text is at least one slice larger than the size from which prepared blocks
    // are used. Mixed LF and CR LF make the view's text longer than the one given.
    for (int i = 0; text.size() < TPreparedBlocks::LargeBlockBytes + TTextView::SliceBytes; ++i)
        text += "<item id=\"" + std::to_string(i) + "\">\xE2\x82\xAC</item>" + (i % 2 == 0 ? "\n" : "\r\n");
    TTextView view;
    int changes = 0;
    int lineChanges = 0;
    QObject::connect(&view, &QsciScintilla::textChanged, [&] { ++changes; });
    QObject::connect(&view, &QsciScintilla::linesChanged, [&] { ++lineChanges; });
    // The callback passed along must find the view still filling. Once setText has returned the
    // fill is complete, so callers need not wait for it.
    view.setText("HTTP/1.1 200 OK\r\n\r\n", text, [&view] { EXPECT_TRUE(view.isFilling()); });
    EXPECT_FALSE(view.isFilling());
    const std::string expected = "HTTP/1.1 200 OK\r\n\r\n" + withCrLfBreaks(text);
    EXPECT_EQ(view.text(), expected);
    EXPECT_TRUE(view.bytes() == expected); // what the log is written from
    // Listeners hear of the new text once, not once a slice.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(lineChanges, 1);

    // It stays an editable document with its own undo.
    view.setCursorPosition(0, 0);
    view.insert(QStringLiteral("x"));
    EXPECT_EQ(view.text(), "x" + expected);
    // A single undo takes back the inserted letter and nothing else: the fill itself must not be a
    // step that undo removes.
    view.undo();
    EXPECT_EQ(view.text(), expected);
}

TEST(PreparedBlocks, HandsOutReadyZeroedBlocksForLargeRequestsOnly) {
    constexpr size_t size = TPreparedBlocks::LargeBlockBytes * 2;
    TPreparedBlocks blocks(2, size);
    EXPECT_EQ(blocks.take(TPreparedBlocks::LargeBlockBytes - 1), nullptr); // small: malloc's own
    EXPECT_EQ(blocks.take(size + 1), nullptr);                             // larger than prepared
    // A block taken belongs to the taker and is released with free(), which is why the pointers
    // carry that deleter.
    std::vector<std::unique_ptr<char, decltype(&std::free)>> taken;
    // The second request is for half a block and still uses up a whole one. The two refused
    // requests above used up none, or this one would fail.
    for (const size_t wanted : {size, TPreparedBlocks::LargeBlockBytes}) {
        taken.emplace_back(static_cast<char*>(blocks.take(wanted)), &std::free);
        ASSERT_NE(taken.back(), nullptr);
        const char* block = taken.back().get();
        EXPECT_TRUE(std::all_of(block, block + wanted, [](char c) { return c == 0; }));
    }
    EXPECT_TRUE(blocks.ready());
    EXPECT_EQ(blocks.take(size), nullptr); // both are out
}

TEST(TextView, OffersPlainTextAndSelectionAsProperties) {
    TTextView view;
    view.setText("first\r\ngr\xC3\xBC\xC3\x9F \xFF\r\n");
    // Lines are joined by LF and the final break is dropped. The byte FF, which is not valid
    // UTF-8, appears as the lone surrogate U+DCFF, that is DC00 plus the byte, so it can be turned
    // back.
    EXPECT_EQ(view.property("plainText").toString(),
              QString::fromUtf8("first\ngr\u00FC\u00DF ") + QChar(0xDCFF));
    // Positions count characters, not bytes: index 4 on the second line is after four letters that
    // take six bytes in UTF-8.
    view.setSelection(1, 0, 1, 4);
    EXPECT_EQ(view.property("selectedText").toString(), QString::fromUtf8("gr\u00FC\u00DF"));
    EXPECT_TRUE(view.setProperty("readOnly", true));
    EXPECT_TRUE(view.isReadOnly());
    // The view is read-only by now, which stops typing but not a text set by the program.
    EXPECT_TRUE(view.setProperty("plainText", QStringLiteral("a\nb")));
    EXPECT_EQ(view.text(), "a\r\nb\r\n");
}

// What the view asks for, not what a machine's fonts give it.
TEST(TextView, IsAnEditableMonospaceView) {
    TTextView view;
    EXPECT_FALSE(view.isReadOnly());
    ASSERT_NE(view.lexer(), nullptr);
    // With a lexer set, text is drawn in the fonts of the lexer's styles, so checking the view's
    // own font would not be enough.
    for (const QFont& font : {view.font(), view.lexer()->defaultFont(), view.lexer()->font(0)}) {
        SCOPED_TRACE(font.toString().toStdString());
        EXPECT_TRUE(font.fixedPitch());
        EXPECT_EQ(font.styleHint(), QFont::Monospace);
        EXPECT_EQ(font.pointSize(), 9);
    }
}

TEST(ControlText, EditsEndAtTheFirstZeroByte) {
    QLineEdit edit;
    // A line edit has no lines to end: it reads back without the CR LF that the multi-line
    // controls add.
    setTextOf(&edit, std::string("ab\0c", 4));
    EXPECT_EQ(textOf(&edit), "ab");
    setTextOf(&edit, "caf\xC3\xA9");
    EXPECT_EQ(textOf(&edit), "caf\xC3\xA9");
}

} // namespace
