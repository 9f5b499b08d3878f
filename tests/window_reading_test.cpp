// Reading and working with exchanges in the window: shortcuts, the find bar, the Formatted
// tab, the views' context menu, and the placement kept between runs.
#include "tester/Unit1.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QTest>
#include <QTextBlock>

#include "FileBytes.h"
#include "Library/unCurlCommand.h"
#include "Library/unLog.h"
#include "LoopbackServer.h"
#include "OpenWindow.h"
#include "ScopedOverride.h"
#include "ScopedWindowOverride.h"
#include "SettingsSandbox.h"
#include "TempWorkingDir.h"
#include "ViewIndicators.h"
#include "tester/ByteFinder.h"
#include "tester/TDocumentSearch.h"
#include "tester/TFindBar.h"
#include "tester/TFindTarget.h"
#include "tester/TTextView.h"
#include "tester/XmlFormat.h"

namespace {

// Lowers single bytes, so the text keeps its length and an offset in the result is the same offset
// in the original. The cast to unsigned char is needed because std::tolower is undefined for the
// negative values a plain char can hold.
std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Every match of `pattern` in the lines of `text` (LF between lines), overlapping, ignoring
// case: the reference the document search is held against.
std::vector<int> referenceMatches(const std::string& text, const std::string& pattern) {
    // The offsets found are bytes. They can be compared with document positions only while the
    // text is ASCII, where one byte is one character.
    const std::string haystack = lower(text);
    const std::string needle = lower(pattern);
    std::vector<int> found;
    // The search goes on one byte after the last start, not after its end, so "aa" in "aaa" gives
    // 0 and 1. When no LF follows, find returns npos, which is larger than any match end, so a
    // match on the last line is kept.
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
        if (haystack.compare(at, needle.size(), needle) == 0 &&
            haystack.find('\n', at) >= at + needle.size()) // within one line
            found.push_back(static_cast<int>(at));
    return found;
}

std::string utf8(const QString& text) {
    return text.toUtf8().toStdString();
}

// Converts to the locale's encoding, unlike utf8(), so comparisons of text beyond ASCII depend on
// the locale the tests run in.
std::string clipboardText() {
    return QApplication::clipboard()->text().toLocal8Bit().toStdString();
}

// The line (from 0) where a view's selection starts.
long selectedLine(const TTextView& view) {
    // SCI_GETSELECTIONSTART gives the smaller end of the selection, so the line is the same
    // whichever way the text was selected.
    return view.SendScintilla(
        QsciScintillaBase::SCI_LINEFROMPOSITION,
        static_cast<unsigned long>(view.SendScintilla(QsciScintillaBase::SCI_GETSELECTIONSTART)));
}

// The texts a view marks with the find bar's indicators.
std::vector<std::string> highlightedTexts(const TTextView& view) {
    std::vector<std::string> texts;
    // The result holds the texts of indicator 12 and then those of 13, so it is not in the order
    // of the document. Callers compare each text or the count, not the sequence.
    for (const unsigned long indicator : {12UL, 13UL}) {
        const std::vector<std::string> marked = markedTexts(view, indicator);
        texts.insert(texts.end(), marked.begin(), marked.end());
    }
    return texts;
}

TEST(TDocumentSearch, FindsCountsAndNumbersEveryMatchAlsoAcrossTheSlicesOfALongLine) {
    // Short lines, then one line of several slices with matches right at, before and across
    // the slice borders, then short lines again.
    const int slice = TDocumentSearch::SliceChars;
    const std::string head = "needle\nno\nneedleneedle\n";
    // The head is 23 characters, so column c of the long line is document position 23 + c. That is
    // why some places below subtract lineStart: slice - lineStart - 2 puts a match at document
    // position slice - 2, across a border counted from the start of the document.
    const int lineStart = static_cast<int>(head.size());
    // The 100 extra characters give the line a short fourth slice. The match at 3 * slice + 95 is
    // five characters long and so ends exactly at the end of the line.
    std::string longLine(3 * slice + 100, 'x');
    // Ending at, across and starting at a slice border of the line, across the borders of
    // slices counted from the start of the document, and at the end of the line.
    for (int at : {0, slice - 5, 2 * slice - 2, 3 * slice, slice - lineStart - 2, 2 * slice - lineStart - 2,
                   3 * slice - lineStart - 2, 3 * slice + 95})
        longLine.replace(static_cast<size_t>(at), 5, "NeEdl");
    std::string text = head + longLine + "\nEdl\n\nlast needl";
    text += "e";
    const std::string pattern = "needl";
    // Twelve matches: 0, 10 and 16 in the head, eight in the long line and one in the last line.
    const std::vector<int> expected = referenceMatches(text, pattern);
    // Keeps the comparisons below from passing on two empty lists, should the reference itself
    // find nothing.
    ASSERT_GE(expected.size(), 10u);

    QTextDocument document;
    document.setPlainText(QString::fromStdString(text));
    TDocumentSearch search(&document);
    search.setPattern(QString::fromStdString(pattern), Qt::CaseInsensitive);

    std::vector<int> forward;
    // findForward takes a match that starts at the given position too, so the next search must
    // begin one further on; with *at alone the loop would find the same match for ever.
    for (auto at = search.findForward(0); at; at = search.findForward(*at + 1))
        forward.push_back(*at);
    EXPECT_EQ(forward, expected);
    std::vector<int> backward;
    // findBackward looks before the given position, so the last start can be passed as it is.
    // characterCount() lies beyond the last character because the document counts a closing
    // paragraph separator. Each find goes to the front, which leaves the list in ascending order.
    for (auto at = search.findBackward(document.characterCount()); at; at = search.findBackward(*at))
        backward.insert(backward.begin(), *at);
    EXPECT_EQ(backward, expected);

    // countSome counts a part of the text and returns true when it has reached the end. A budget
    // of zero must still move on a little at each call, or this loop would not end.
    while (!search.countSome(std::chrono::milliseconds(0))) {
    }
    EXPECT_EQ(search.countedMatches(), static_cast<int>(expected.size()));
    // Ordinals count from 1, as in "1 of 17", while i counts from 0.
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(search.ordinalOf(expected[i]), static_cast<int>(i) + 1) << expected[i];

    // A new pattern on the same search must drop the earlier matches and count from the start.
    // With case respected, just the eight places written as "NeEdl" in the long line are left.
    search.setPattern(QStringLiteral("NeEdl"), Qt::CaseSensitive);
    while (!search.countSome(std::chrono::milliseconds(5))) {
    }
    EXPECT_EQ(search.countedMatches(), 8);
}

TEST(TByteFinder, FindsEveryMatchThatStartsInTheRange) {
    // As an upper bound npos stands for the end of the text.
    constexpr size_t all = std::string_view::npos;
    // from and to bound where a match may start, with to left out. The match itself may run past
    // to: "abc" in "abc" with the range 0 to 1 is found at 0.
    struct Case {
        std::string_view text;
        std::string_view pattern;
        bool matchCase;
        size_t from;
        size_t to;
        std::vector<size_t> starts;
    };
    // "bc" starts at 1 and 3 in "abcbc": the range 0 to 3 gives 1, from 2 on gives 3, from 4 on
    // gives none. An empty pattern matches nowhere rather than at every position, and a pattern
    // longer than the text is no error.
    for (const Case& c : std::vector<Case>{
             {"abc", "bc", true, 0, all, {1}},
             {"abc", "c", true, 0, 3, {2}},
             {"abc", "abc", true, 0, 1, {0}},
             {"abcbc", "bc", true, 0, 3, {1}},
             {"abcbc", "bc", true, 2, all, {3}},
             {"abcbc", "bc", true, 4, all, {}},
             {"aAa", "aa", false, 0, all, {0, 1}},
             {"aAa", "aa", true, 0, all, {}},
             {"Ab\xC3\xA9", "B\xC3\xA9", false, 0, all, {1}},
             {"ab", "abc", true, 0, all, {}},
             {"", "a", true, 0, all, {}},
             {"abc", "", true, 0, all, {}},
         }) {
        SCOPED_TRACE(std::string(c.text) + " / " + std::string(c.pattern));
        const TByteFinder finder(c.pattern, c.matchCase);
        std::vector<size_t> starts;
        // The callback returns true to go on. forEachMatch returns true when it was not stopped,
        // also when there was no match at all.
        EXPECT_TRUE(finder.forEachMatch(c.text, c.from, c.to, [&starts](size_t at) {
            starts.push_back(at);
            return true;
        }));
        EXPECT_EQ(starts, c.starts);
    }
    // Stopped at the first match, it says so.
    int calls = 0;
    // "b" occurs twice in "abcb", so a single call shows that the callback's false ended the
    // search at the first one.
    EXPECT_FALSE(TByteFinder("b", true).forEachMatch("abcb", 0, all, [&calls](size_t) {
        ++calls;
        return false;
    }));
    EXPECT_EQ(calls, 1);
}

TEST(TDocumentSearch, FindsAMatchThatEndsTheTextAndCountsOverlappingOnes) {
    struct Case {
        const char* text;
        const char* pattern;
        std::vector<int> starts;
    };
    // Starts are document positions, where a line break takes one. In "a\naaaa" the break is
    // position 1, so "aaa" is found at 2 and 3 and a match from 0 across the break is not.
    for (const Case& c : std::vector<Case>{
             {"<r>aaa</r>", "</r>", {6}},
             {"aaa", "aa", {0, 1}},
             {"a\naaaa", "aaa", {2, 3}},
             {"abc", "bc", {1}},
             {"abc", "abc", {0}},
         }) {
        SCOPED_TRACE(c.text);
        QTextDocument document;
        document.setPlainText(QString::fromUtf8(c.text));
        TDocumentSearch search(&document);
        search.setPattern(QString::fromUtf8(c.pattern), Qt::CaseSensitive);
        std::vector<int> forward;
        for (auto at = search.findForward(0); at; at = search.findForward(*at + 1))
            forward.push_back(*at);
        EXPECT_EQ(forward, c.starts);
        // The result is an optional; an empty one is unequal to any number, so a search that finds
        // nothing fails here without being dereferenced.
        EXPECT_EQ(search.findBackward(document.characterCount()), c.starts.back());
        while (!search.countSome(std::chrono::milliseconds(0))) {
        }
        EXPECT_EQ(search.countedMatches(), static_cast<int>(c.starts.size()));
    }
}

// Every match of `pattern` by the component's own search, one after the other.
std::vector<int> componentMatches(TTextView& view, const std::string& pattern, bool matchCase) {
    // The flags are the component's state and stay set after the call, so they are written for
    // both cases. Zero means that case is ignored.
    view.SendScintilla(QsciScintillaBase::SCI_SETSEARCHFLAGS,
                       matchCase ? static_cast<unsigned long>(QsciScintillaBase::SCFIND_MATCHCASE) : 0UL);
    // Lengths and positions of the component are bytes of its text, not characters.
    const long end = view.SendScintilla(QsciScintillaBase::SCI_GETLENGTH);
    std::vector<int> found;
    for (long at = 0; at < end;) {
        // A successful search moves the target onto the match it found, so the range up to the end
        // has to be set again before each search.
        view.SendScintilla(QsciScintillaBase::SCI_SETTARGETRANGE, static_cast<unsigned long>(at), end);
        const long hit =
            view.SendScintilla(QsciScintillaBase::SCI_SEARCHINTARGET, pattern.size(), pattern.c_str());
        // The component answers with a negative number when the pattern is not in the range.
        if (hit < 0)
            break;
        found.push_back(static_cast<int>(hit));
        // One byte on from the start, not past the match, so that overlapping matches are listed
        // as the find bar counts them.
        at = hit + 1;
    }
    return found;
}

// Every match of `pattern` as the find bar sees them in a text view.
std::vector<int> findBarMatches(TFindTarget& target, const std::string& pattern, bool matchCase) {
    // The pattern stays set on the target, and the starts are positions of the same view, so the
    // list can be held directly against that of componentMatches.
    target.setPattern(QString::fromStdString(pattern), matchCase ? Qt::CaseSensitive : Qt::CaseInsensitive);
    std::vector<int> found;
    // Returning true asks for the next match; the search runs over the whole text.
    target.forEachMatch(0, target.end(), [&found](int at) {
        found.push_back(at);
        return true;
    });
    return found;
}

// Goes through UTF-16, where a character above U+FFFF takes two units; building the QString from
// UCS-4 makes that pair.
std::string utf8Of(char32_t c) {
    return QString::fromUcs4(&c, 1).toStdString();
}

TEST(TextViewFind, FindsWhatTheComponentsOwnSearchFinds) {
    // Text beyond ASCII (letters with and without case, characters whose case folding gives
    // ASCII letters, bytes that are not UTF-8 before a character) in short texts, and at the
    // borders of the slices counted at once in a long one.
    std::string longText;
    const int block = TDocumentSearch::SliceChars;
    // Each round adds 48 bytes, so the text ends a little past 3 * block unless it comes out
    // exactly there. Either way 3 * block - 1, the last place written below, lies inside it.
    while (longText.size() < static_cast<size_t>(3 * block))
        longText += "<r state=\"delivered\">DELIVERED ss st kk fi</r>\r\n";
    // The places are bytes and each sequence overwrites as many bytes as it has, so later places
    // keep their offsets. block - 2 with two bytes ends exactly at the border, while 2 * block - 1
    // with two bytes leaves one byte on each side of it.
    for (const auto& [at, what] : std::vector<std::pair<int, std::string>>{{block - 2, "\xC5\xBF"},
                                                                           {block + 3, "\xE2\x84\xAA"},
                                                                           {2 * block - 1, "\xC3\x9F"},
                                                                           {2 * block + 40, "\xC3\xA9"},
                                                                           {3 * block - 1, "\xEF\xAC\x81"}})
        longText.replace(static_cast<size_t>(at), what.size(), what);
    // The literals are split after an escape such as \x9F where the next character is a
    // hexadecimal digit, like the "e" that follows. A hex escape has no length limit and would
    // take that digit in.
    const std::vector<std::string> texts = {
        "Stra\xC3\x9F"
        "e STRASSE strasse \xC5\xBFtra\xC5\xBF\xC5\xBF"
        "e \xE2\x84\xAA"
        "elvin KELVIN "
        "\xEF\xAC\x81le \xEF\xAC\x82ow o\xEF\xAC\x80 \xEF\xAC\x83 \xEF\xAC\x84 \xEF\xAC\x85 \xEF\xAC\x86 "
        "\xE1\xBA\x9E",
        "P\xC5\x99\xC3\xAD"
        "li\xC5\xA1 \xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88 \xC3\x89"
        "COLE "
        "\xC3\xA9"
        "cole \xCE\x94\xCE\xAD\xCE\xBB\xCF\x84\xCE\xB1 \xCE\xB4\xCE\xAD\xCE\xBB\xCF\x84\xCE\xB1 "
        "\xC3\x28 \xE2\x82 \xFF \xED\xA0\x80 aaa \xE2\x82\xC3\xA9 \xE2\x82\xE2\x82\xAC \xF0\x9F\xE2\x82\xAC",
        longText,
    };
    const std::vector<std::string> patterns = {"delivered",
                                               "DELIVERED",
                                               "s",
                                               "ss",
                                               "st",
                                               "k",
                                               "fi",
                                               "ffi",
                                               "aa",
                                               "e",
                                               "\xC3\xA9",
                                               "\xC3\x89",
                                               "stra\xC3\x9F"
                                               "e",
                                               "STRASSE",
                                               "\xC5\xAF",
                                               "\xCE\xB4\xCE\xAD\xCE\xBB",
                                               "\xE2\x82\xAC"};
    // Each text gets its own view and target, so no search flags, indicators or pattern carry
    // over. The target is declared after the view it was made for and is therefore destroyed
    // first.
    for (size_t t = 0; t < texts.size(); ++t) {
        TTextView view;
        view.setText(texts[t]);
        const std::unique_ptr<TFindTarget> target = makeFindTarget(&view);
        // An assertion rather than an expectation, because the target is dereferenced for each
        // pattern below.
        ASSERT_NE(target, nullptr);
        for (const std::string& pattern : patterns) {
            for (const bool matchCase : {false, true}) {
                SCOPED_TRACE("text " + std::to_string(t) + ", " + pattern +
                             (matchCase ? ", match case" : ""));
                // The component's own search is the reference here: whatever it finds for a text
                // or pattern beyond ASCII is what the find bar must find too.
                const std::vector<int> expected = componentMatches(view, pattern, matchCase);
                EXPECT_EQ(findBarMatches(*target, pattern, matchCase), expected);
                // The same target now serves the sliced count, which must come to the same number
                // as the search in one go above. Matches across slice borders would be missing or
                // counted twice if the slices were joined wrongly.
                TDocumentSearch search(*target);
                search.setPattern(QString::fromStdString(pattern),
                                  matchCase ? Qt::CaseSensitive : Qt::CaseInsensitive);
                while (!search.countSome(std::chrono::milliseconds(5))) {
                }
                EXPECT_EQ(search.countedMatches(), static_cast<int>(expected.size()));
                // back() on an empty list is undefined. The ordinal of the last match equals the
                // number of matches, so one check covers the numbering up to the end.
                if (!expected.empty()) {
                    EXPECT_EQ(search.ordinalOf(expected.back()), static_cast<int>(expected.size()));
                }
            }
        }
    }
}

TEST(TextViewFind, IgnoresTheCaseOfAsciiLettersOnlyAsTheComponentDoes) {
    // Every character of the first two planes (case exists in those only) among ASCII letters,
    // against every letter and what characters beyond ASCII fold to in full case folding.
    std::string text;
    // The range D800 to DFFF is left out because surrogates are no characters and have no valid
    // UTF-8. "Ss" after each code point divisible by 64, from 0x80 on, gives the ASCII patterns
    // real matches among the others.
    for (char32_t c = 0x80; c <= 0x1FFFF; ++c)
        if (c < 0xD800 || c > 0xDFFF)
            text += utf8Of(c) + (c % 64 == 0 ? "Ss" : "");
    // Two and three letter patterns catch a search that expands one character into several
    // letters. The single letters added next catch one that folds a character beyond ASCII to a
    // letter.
    std::vector<std::string> patterns = {"ss", "st", "ff", "fi", "fl", "ffi", "ffl"};
    for (char c = 'a'; c <= 'z'; ++c)
        patterns.emplace_back(1, c);
    for (const char32_t c : {U'\u00E9', U'\u00C9', U'\u00DF', U'\u1E9E', U'\u03B4', U'\u0394', U'\u0130'})
        patterns.push_back(utf8Of(c));
    TTextView view;
    view.setText(text);
    const std::unique_ptr<TFindTarget> target = makeFindTarget(&view);
    // Matching case is left to the test above; here a difference can come from folding alone. The
    // pattern is printed since the whole text is too long to help.
    for (const std::string& pattern : patterns)
        EXPECT_EQ(findBarMatches(*target, pattern, false), componentMatches(view, pattern, false)) << pattern;
}

TEST(formatXmlBody, IndentsWellFormedXmlAndKeepsWhatItSays) {
    // Covers the two kinds of content. Elements that hold just elements are spread over lines,
    // while next to text or CDATA nothing is added, since white space there would become part of
    // the text. So <d> stays on one line and </r> follows the CDATA directly.
    const TFormattedBody formatted = formatXmlBody(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<!-- note --><r a=\"1 &amp; 2\"><b>text &lt; more</b>"
        "<c/><d>mixed <e/> tail</d><![CDATA[x<y]]></r>\r\n");
    EXPECT_TRUE(formatted.wellFormed);
    // CR LF in the input becomes LF, references stay references, and the text ends with one LF
    // after the root.
    EXPECT_EQ(utf8(formatted.text), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                                    "<!-- note -->\n"
                                    "<r a=\"1 &amp; 2\">\n"
                                    "  <b>text &lt; more</b>\n"
                                    "  <c/>\n"
                                    "  <d>mixed <e/> tail</d><![CDATA[x<y]]></r>\n");
}

// What the formatted text must write as a reference is written as one, and characters beyond
// ASCII as the UTF-8 they are.
TEST(formatXmlBody, WritesEachCharacterAsXmlReadsItBack) {
    struct Case {
        const char* name;
        std::string body;
        std::string text;
    };
    // A line feed, carriage return or tab written raw in an attribute is read back as a space, so
    // these must stay references. The pairs with \x7F and \xC2\x80 lie on both sides of the step
    // from one byte to two in UTF-8.
    const std::vector<Case> cases = {
        {"line feed in an attribute", "<r n=\"x&#10;y\"/>", "<r n=\"x&#10;y\"/>"},
        {"carriage return and tab in an attribute", "<r n=\"a&#13;b&#9;c\"/>", "<r n=\"a&#13;b&#9;c\"/>"},
        {"markup in an attribute", "<r n=\"&lt;&amp;&gt;&quot;\"/>", "<r n=\"&lt;&amp;&gt;&quot;\"/>"},
        {"the first character beyond ASCII", "<r>\xC2\x80</r>", "<r>\xC2\x80</r>"},
        {"the last of one byte and the first beyond", "<r a=\"\x7F\xC2\x80\">\x7F\xC2\x80</r>",
         "<r a=\"\x7F\xC2\x80\">\x7F\xC2\x80</r>"},
        {"four bytes", "<r>\xF0\x9F\x98\x80</r>", "<r>\xF0\x9F\x98\x80</r>"},
    };
    for (const Case& c : cases) {
        const TFormattedBody formatted = formatXmlBody(c.body);
        EXPECT_TRUE(formatted.wellFormed) << c.name;
        // The formatter adds the final LF even though none of the bodies has one.
        EXPECT_EQ(utf8(formatted.text), c.text + "\n") << c.name;
    }
}

TEST(formatXmlBody, IndentationStopsGrowingAtTheDeepestLevel) {
    // Six levels deeper than the limit, so that several levels in a row share the deepest
    // indentation on the way in and on the way out.
    constexpr int depth = TXmlFormatter::MaxIndentLevels + 6;
    std::string body;
    std::string expected;
    for (int level = 0; level < depth; ++level) {
        body += "<e>";
        // Two spaces for each level up to the limit. With a limit of M, levels M to M + 5 all get
        // 2 * M spaces.
        expected +=
            std::string(2 * static_cast<size_t>(std::min(level, TXmlFormatter::MaxIndentLevels)), ' ') +
            "<e>\n";
    }
    body += "<x/>";
    expected += std::string(2 * static_cast<size_t>(TXmlFormatter::MaxIndentLevels), ' ') + "<x/>\n";
    // Runs from the innermost element outwards, so each closing tag gets the indentation of its
    // own opening tag.
    for (int level = depth - 1; level >= 0; --level) {
        body += "</e>";
        expected +=
            std::string(2 * static_cast<size_t>(std::min(level, TXmlFormatter::MaxIndentLevels)), ' ') +
            "</e>\n";
    }
    const TFormattedBody formatted = formatXmlBody(body);
    EXPECT_TRUE(formatted.wellFormed);
    // Compared inside EXPECT_TRUE so that a failure prints the two sizes instead of two very long
    // texts.
    EXPECT_TRUE(utf8(formatted.text) == expected) << utf8(formatted.text).size() << " of " << expected.size();
}

TEST(formatXmlBody, TellsWhereTheFirstErrorIs) {
    struct Case {
        std::string body;
        qint64 line;
        qint64 column;
        std::string message;
    };
    // Lines and columns count from 1. A mismatch is placed at the end of the closing tag: in "
    // <b></c>" the tag <b> takes columns 3 to 5 and </c> takes 6 to 9, which gives column 9.
    const std::vector<Case> cases = {
        {"<a>\n  <b></c>\n</a>", 2, 9, "Opening and ending tag mismatch."},
        {"Forbidden: check the partner name", 1, 1, "Start tag expected."},
        {"<a/><b/>", 1, 8, "Extra content at end of document."},
        {"<a>\n<b>", 2, 3, "Premature end of document."},
    };
    for (const auto& c : cases) {
        const TFormattedBody formatted = formatXmlBody(c.body);
        EXPECT_FALSE(formatted.wellFormed) << c.body;
        EXPECT_EQ(formatted.errorLine, c.line) << c.body;
        EXPECT_EQ(formatted.errorColumn, c.column) << c.body;
        EXPECT_EQ(utf8(formatted.errorMessage), c.message) << c.body;
        // On failure text is not empty but holds the message the user reads, made from the same
        // line, column and message as the separate fields.
        EXPECT_EQ(utf8(formatted.text), "The response body is not well-formed XML.\nLine " +
                                            std::to_string(c.line) + ", column " + std::to_string(c.column) +
                                            ": " + c.message);
    }
    // An empty body has its own sentence instead of a parser error with a line and a column.
    EXPECT_EQ(utf8(formatXmlBody("").text), "The response has no body.");
}

TEST(formatXmlBody, ReadsALargeBodyPieceByPieceAsAWholeOne) {
    // Items whose borders fall at every offset of the pieces the parser is given, so that the
    // pieces end inside names, attributes, references, text, CDATA and comments, and in the
    // middle of a character beyond ASCII.
    const size_t piece = TXmlFormatter::FeedBytes;
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<m2m:r xmlns:m2m=\"urn:x\">";
    std::string expected = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<m2m:r xmlns:m2m=\"urn:x\">\n";
    // Going past two pieces by 4096 bytes makes the parser take at least three, the last one
    // partly filled.
    for (int n = 0; body.size() < 2 * piece + 4096; ++n) {
        const std::string id = std::to_string(n);
        // The items follow each other without white space. The number n stands in each of them
        // three times, so a piece lost, repeated or put in the wrong order shows in the result.
        body += "<e id=\"" + id + "\" q=\"a&amp;b\">\xC5\xBElu\xC5\xA5 &lt;" + id +
                "<![CDATA[<x>]]></e><!-- " + id + " -->";
        // Each item becomes two lines, the element and the comment, both one level in.
        expected += "  <e id=\"" + id + "\" q=\"a&amp;b\">\xC5\xBElu\xC5\xA5 &lt;" + id +
                    "<![CDATA[<x>]]></e>\n  <!-- " + id + " -->\n";
    }
    body += "</m2m:r>\r\n";
    expected += "</m2m:r>\n";
    const TFormattedBody formatted = formatXmlBody(body);
    EXPECT_TRUE(formatted.wellFormed) << utf8(formatted.errorMessage);
    EXPECT_TRUE(utf8(formatted.text) == expected);

    // The root element ends where a piece ends: what follows it is still read.
    struct Case {
        std::string after;
        bool wellFormed;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{{"\r\n<!-- done -->\r\n", true, ""},
                                           {"<b/>", false, "Extra content at end of document."},
                                           {"", true, ""}}) {
        // "<r>" takes 3 bytes and "</r>" takes 4, so piece - 7 fillers make the body exactly one
        // piece long. Whatever is in c.after then reaches the parser in the next piece, and with
        // an empty one there is no next piece.
        std::string exact = "<r>" + std::string(piece - 7, 'x') + "</r>";
        ASSERT_EQ(exact.size(), piece);
        const TFormattedBody result = formatXmlBody(exact + c.after);
        EXPECT_EQ(result.wellFormed, c.wellFormed) << c.after;
        EXPECT_EQ(utf8(result.errorMessage), c.message) << c.after;
    }

    // An error in a later piece is found where it is.
    std::string broken = "<r>\n";
    while (broken.size() < piece + 100)
        broken += "  <e>text</e>\n";
    // Counts the lines finished so far; the line appended next is the one after them. This only
    // holds because broken ends with LF here.
    const auto line = static_cast<qint64>(std::count(broken.begin(), broken.end(), '\n')) + 1;
    // In "  <e>text</f>" the wrong closing tag takes columns 10 to 13, hence column 13 below. The
    // line must be counted over the whole body, not from the start of the piece.
    broken += "  <e>text</f>\n</r>";
    const TFormattedBody error = formatXmlBody(broken);
    EXPECT_FALSE(error.wellFormed);
    EXPECT_EQ(error.errorLine, line);
    EXPECT_EQ(error.errorColumn, 13);
    EXPECT_EQ(utf8(error.errorMessage), "Opening and ending tag mismatch.");
}

// Windows as the program makes them, shown and active, with the settings, the working
// folder and the dialogs kept away from the user's, and a local server.
class ReadingWindow : public testing::Test {
protected:
    // The routes are set before the server starts. The handlers run on the server's threads while
    // the window under test waits for its answer.
    ReadingWindow() {
        Server.routes().Get("/hit", [this](const httplib::Request&, httplib::Response& res) {
            ++Hits;
            res.set_content("<hit/>", "text/xml");
        });
        Server.routes().Get("/xml", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<?xml version=\"1.0\"?><m2m:receipt xmlns:m2m=\"urn:x\"><id>7</id>"
                            "<state>ok</state></m2m:receipt>",
                            "text/xml");
        });
        Server.routes().Get("/broken", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<receipt>\n  <id>7</state>\n</receipt>", "text/xml");
        });
        Server.routes().Get("/bytes", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(ResponseBytes, "application/octet-stream");
        });
        Server.routes().Post("/post", [this](const httplib::Request& req, httplib::Response& res) {
            // Recorded before the answer is filled in, so the request is in the list by the time
            // the window has the response.
            Posted.push_back(req);
            res.set_content("<m2m:response status=\"ok\"/>", "text/xml");
        });
        Server.start();
    }

    // Sends a GET as a user would. The tests read the response right after the click, so they rely
    // on the click returning once the exchange is over.
    void get(TfrmMain& form, const std::string& path) {
        form.rbGET->setChecked(true);
        setTextOf(form.eUrl, Server.url(path));
        form.bGo->click();
    }

    // The name is the action's object name, not the text shown in the menu. EXPECT is used because
    // ASSERT needs a function that returns nothing; a missing action is reported by name, but null
    // is still returned.
    static QAction* menuAction(QMenu& menu, const char* name) {
        auto* action = menu.findChild<QAction*>(QString::fromLatin1(name));
        EXPECT_NE(action, nullptr) << name;
        return action;
    }

    // The length is given because a string made from the pointer alone would end at the zero byte.
    // The mixed line ends and the zero byte show any step that treats the body as text.
    static inline const std::string ResponseBytes =
        std::string("line one\nline two\r\n\0after zero\rend", 33);

    // Members are destroyed in reverse order, so the settings sandbox and the working folder
    // outlive the server and the dialog overrides below.
    SettingsSandbox Sandbox;
    TTempWorkingDir Dir;
    LoopbackServer Server;
    // Raised on a server thread and read by the test, therefore atomic.
    std::atomic<int> Hits{0};
    std::vector<httplib::Request> Posted;
    std::vector<std::string> Errors;
    // Collects the messages that would open a box. A real box would wait for a click and stop the
    // test; a test that expects no error checks that Errors is empty.
    ScopedErrorBox RecordErrors{[this](const std::string& message) {
        Errors.push_back(message);
    }};
    QString Suggested;
    QString SaveAnswer;
    // Stands in for the save dialog: it records the name the window proposes and returns
    // SaveAnswer. An empty SaveAnswer, which is also the initial value, means that the user
    // cancelled.
    ScopedOverride<std::function<QString(QWidget*, const QString&)>> AnswerSaveDialog{
        TfrmMain::saveFileName, [this](QWidget*, const QString& suggested) {
            Suggested = suggested;
            return SaveAnswer;
        }};
};

TEST_F(ReadingWindow, ShortcutsStartSaveAndFocusTheAddress) {
    // Shortcuts and focus work only in an active window, so the window has to be shown and active
    // before any key is sent.
    auto form = openActiveWindow();
    form->rbGET->setChecked(true);
    setTextOf(form->eUrl, Server.url("/hit"));

    form->eUrl->setFocus();
    QTest::keyClick(form->eUrl, Qt::Key_Return);
    EXPECT_EQ(Hits, 1);
    EXPECT_NE(form->mResponse->text().find("<hit/>"), std::string::npos);

    // Ctrl+Return from anywhere, also from the memo where Return starts a new line.
    form->mRequest->setFocus();
    QTest::keyClick(form->mRequest, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(Hits, 2);
    // The memo still holds the template: Ctrl+Return started the request and did not also add a
    // line break at the cursor.
    EXPECT_EQ(textOf(form->mRequest), messageRequestTemplate());
    form->mHeaders->setFocus();
    // The Enter key of the number pad is a key of its own in Qt and comes with the keypad
    // modifier, so it is tried apart from Return.
    QTest::keyClick(form->mHeaders, Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier);
    EXPECT_EQ(Hits, 3);
    EXPECT_EQ(textOf(form->mHeaders), "Host: gateway.q-fone.example:8443\r\n");

    // A disabled Start is not run by its shortcut either.
    form->bGo->setEnabled(false);
    QTest::keyClick(form->eUrl, Qt::Key_Return);
    QTest::keyClick(form->mRequest, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(Hits, 3);
    form->bGo->setEnabled(true);

    form->mResponse->setFocus();
    // Ctrl+L moves to the address and selects all of it, so that typing replaces the old one.
    QTest::keyClick(form->mResponse, Qt::Key_L, Qt::ControlModifier);
    EXPECT_EQ(QApplication::focusWidget(), form->eUrl);
    EXPECT_EQ(form->eUrl->selectedText(), form->eUrl->text());

    setTextOf(form->ePartnerName, "saved by keyboard");
    QTest::keyClick(form->eUrl, Qt::Key_S, Qt::ControlModifier);
    EXPECT_TRUE(Errors.empty());
    // A second window reads the settings in FormCreate. Finding the name there shows that Ctrl+S
    // wrote it to the store and not just that no error came up.
    TfrmMain again;
    again.FormCreate();
    EXPECT_EQ(textOf(again.ePartnerName), "saved by keyboard");
}

TEST_F(ReadingWindow, TabLeavesEveryFieldAndCtrlKeysSwitchTabs) {
    auto form = openActiveWindow();
    // With "Post headers" shown, Tab runs through the whole window and comes back.
    form->PageControl1->setCurrentWidget(form->TabSheet2);
    form->ePartnerName->setFocus();
    std::set<QWidget*> visited;
    // Stops at the first widget met a second time. The limit of 100 ends the loop if focus keeps
    // reaching new widgets.
    for (int step = 0; step < 100; ++step) {
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        if (!visited.insert(focus).second)
            break;
        QTest::keyClick(focus, Qt::Key_Tab);
    }
    // The first widget met twice must be the one the walk began with. Any other would mean that
    // Tab is caught in a smaller circle that leaves out the start.
    EXPECT_EQ(QApplication::focusWidget(), form->ePartnerName);
    // A Tab typed into the memo would have changed its text, so the unchanged text shows that the
    // key moved the focus instead.
    EXPECT_EQ(textOf(form->mHeaders), "Host: gateway.q-fone.example:8443\r\n");
    for (QWidget* widget : form->findChildren<QWidget*>()) {
        // Hidden pages and disabled controls are left out. A widget with a focus proxy is left out
        // too, since the proxy receives the focus in its place and would be the one in visited.
        const bool takesFocus = widget->isVisibleTo(form.get()) && widget->isEnabled() &&
                                (widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus &&
                                widget->focusProxy() == nullptr;
        // Of a group of radio buttons Tab visits the checked one; arrows move within it.
        const auto* radio = qobject_cast<QRadioButton*>(widget);
        if (takesFocus && (radio == nullptr || radio->isChecked())) {
            EXPECT_TRUE(visited.count(widget)) << widget->objectName().toStdString() << " ("
                                               << widget->metaObject()->className() << ") is not reached";
        }
    }
    // Checked by name as well, because the loop above says nothing about a widget that its
    // conditions pass over.
    EXPECT_TRUE(visited.count(form->mHeaders));
    EXPECT_TRUE(visited.count(form->mRequestData));

    form->mRequestData->setFocus();
    // Qt delivers Shift+Tab as Key_Backtab with the Shift modifier.
    QTest::keyClick(form->mRequestData, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_NE(QApplication::focusWidget(), form->mRequestData);
    EXPECT_EQ(form->mRequestData->toPlainText(), QString());

    // In "Post data" too Tab moves on; Ctrl+Tab and Ctrl+PgDn/PgUp switch the tabs around it.
    form->PageControl1->setCurrentWidget(form->TabSheet1);
    form->mRequest->setFocus();
    // At the start of the text a Tab taken as input would show in the comparison with the
    // template.
    form->mRequest->moveCursor(QTextCursor::Start);
    QTest::keyClick(form->mRequest, Qt::Key_Tab);
    EXPECT_EQ(textOf(form->mRequest), messageRequestTemplate());
    EXPECT_NE(QApplication::focusWidget(), form->mRequest);
    form->mRequest->setFocus();
    QTest::keyClick(form->mRequest, Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(form->PageControl1->currentWidget(), form->TabSheet2);
    form->PageControl1->setCurrentWidget(form->TabSheet1);
    form->mRequest->setFocus();
    QTest::keyClick(form->mRequest, Qt::Key_PageDown, Qt::ControlModifier);
    EXPECT_EQ(form->PageControl1->currentWidget(), form->TabSheet2);
    // Switching hides the page that had the focus, so the widget to send the next key to has to be
    // asked for again.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_PageDown, Qt::ControlModifier);
    EXPECT_EQ(form->PageControl1->currentWidget(), form->TabSheet5);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_PageUp, Qt::ControlModifier);
    EXPECT_EQ(form->PageControl1->currentWidget(), form->TabSheet2);

    // The response views sit in PageControl2, so the same keys switch that one. The check on
    // PageControl1 shows that the key is handled once, by the tabs around the focused view.
    form->mRequestData->setFocus();
    QTest::keyClick(form->mRequestData, Qt::Key_PageDown, Qt::ControlModifier);
    EXPECT_EQ(form->PageControl2->currentWidget(), form->TabSheet4);
    EXPECT_EQ(form->PageControl1->currentWidget(), form->TabSheet2);

    // Both ways round the ends.
    const int lastTab = form->PageControl1->count() - 1;
    form->PageControl1->setCurrentWidget(form->TabSheet1);
    form->mRequest->setFocus();
    // Back from the first tab leads to the last, and the next step forward leads from the last to
    // the first.
    QTest::keyClick(form->mRequest, Qt::Key_PageUp, Qt::ControlModifier);
    EXPECT_EQ(form->PageControl1->currentIndex(), lastTab);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_PageDown, Qt::ControlModifier);
    EXPECT_EQ(form->PageControl1->currentWidget(), form->TabSheet1);
}

TEST_F(ReadingWindow, FindBarFindsHighlightsCountsAndSteps) {
    auto form = openActiveWindow();
    std::string body;
    // Seventeen matches in sight of one pattern, one per line, with numbers up to two digits; the
    // counts further down rest on both.
    for (int i = 1; i <= 17; ++i)
        body += "<report n=\"" + std::to_string(i) + "\" status=\"Delivered\"/>\n";
    form->mResponse->setText("HTTP/1.1 200 OK\r\n\r\n", body);
    form->PageControl2->setCurrentWidget(form->TabSheet4);
    form->eUrl->setFocus(); // not a view: the visible bottom view is searched

    QTest::keyClick(form->eUrl, Qt::Key_F, Qt::ControlModifier);
    auto* find = form->findChild<QLineEdit*>(QStringLiteral("eFind"));
    auto* bar = form->findChild<TFindBar*>();
    ASSERT_NE(find, nullptr);
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(find->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), find);
    EXPECT_EQ(bar->view(), form->mResponse);

    // Typed key by key, so the search runs again for each letter. The matches begin at the same
    // word while it grows, and the current one stays the first.
    QTest::keyClicks(find, QStringLiteral("delivered"));
    EXPECT_EQ(utf8(bar->countText()), "1 of 17");
    EXPECT_EQ(utf8(form->mResponse->selectedText()), "Delivered");
    EXPECT_EQ(selectedLine(*form->mResponse), 2); // after the status line and the empty line
    // The matches in sight are highlighted, each over the word.
    const auto highlights = highlightedTexts(*form->mResponse);
    // How many are highlighted depends on how many lines fit in the view, so only a lower bound is
    // given.
    EXPECT_GE(highlights.size(), 3u);
    for (const std::string& highlighted : highlights)
        EXPECT_EQ(highlighted, "Delivered");

    QTest::keyClick(find, Qt::Key_Return);
    EXPECT_EQ(utf8(bar->countText()), "2 of 17");
    QTest::keyClick(find, Qt::Key_F3);
    EXPECT_EQ(utf8(bar->countText()), "3 of 17");
    EXPECT_EQ(selectedLine(*form->mResponse), 4);
    // Shift+F3 and Shift+Return each go one back: from 3 to 2 to 1.
    QTest::keyClick(find, Qt::Key_F3, Qt::ShiftModifier);
    QTest::keyClick(find, Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(utf8(bar->countText()), "1 of 17");
    QTest::keyClick(find, Qt::Key_F3, Qt::ShiftModifier);
    EXPECT_EQ(utf8(bar->countText()), "17 of 17"); // round to the last
    QTest::keyClick(find, Qt::Key_Return);
    EXPECT_EQ(utf8(bar->countText()), "1 of 17");

    // Ticking the box searches again at once: the pattern is in small letters while the text has
    // "Delivered", so nothing matches.
    form->findChild<QCheckBox*>(QStringLiteral("FindMatchCase"))->setChecked(true);
    EXPECT_EQ(utf8(bar->countText()), "No matches");
    // With the old pattern selected, the first key typed replaces it.
    find->selectAll();
    QTest::keyClicks(find, QStringLiteral("Delivered"));
    EXPECT_EQ(utf8(bar->countText()), "1 of 17");
    // Typing searches on from the current match: the first n="1 after it is n="10".
    find->selectAll();
    QTest::keyClicks(find, QStringLiteral("n=\"1"));
    // Nine matches: n="1" itself and n="10" to n="17". The current match stood behind the n="1" of
    // the first line, so the search went on to n="10", the second of the nine.
    EXPECT_EQ(utf8(bar->countText()), "2 of 9");

    // A new text in the view is counted again.
    form->mResponse->setText("HTTP/1.1 200 OK\r\n\r\n", "<r n=\"1\"/>\n<r n=\"12\"/>\n");
    // The new count is made from the event loop after the text has changed, so events must run
    // before the label is read.
    QTest::qWait(0);
    QApplication::processEvents();
    // No match is selected in the new text, so the label gives the number alone without a place
    // such as "1 of 2".
    EXPECT_EQ(utf8(bar->countText()), "2 matches");

    // A match that ends the text is found, and matches that overlap are each counted.
    form->mResponse->setText("HTTP/1.1 200 OK\r\n\r\n", "<r>aaa</r>");
    QTest::qWait(0);
    QApplication::processEvents();
    find->selectAll();
    QTest::keyClicks(find, QStringLiteral("</r>"));
    EXPECT_EQ(utf8(bar->countText()), "1 of 1");
    EXPECT_EQ(utf8(form->mResponse->selectedText()), "</r>");
    find->selectAll();
    // "aa" starts at two places in "aaa", and stepping goes to the second although it shares a
    // letter with the first.
    QTest::keyClicks(find, QStringLiteral("aa"));
    EXPECT_EQ(utf8(bar->countText()), "1 of 2");
    QTest::keyClick(find, Qt::Key_Return);
    EXPECT_EQ(utf8(bar->countText()), "2 of 2");

    // Escape closes the bar, hands the focus back to the view that was searched and takes its
    // highlights away.
    QTest::keyClick(find, Qt::Key_Escape);
    EXPECT_FALSE(bar->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), form->mResponse);
    EXPECT_TRUE(highlightedTexts(*form->mResponse).empty());
}

TEST_F(ReadingWindow, FormattedTabIndentsTheResponseBodyOrTellsTheFirstError) {
    auto form = openActiveWindow();
    QTabWidget* bottom = form->PageControl2;
    ASSERT_EQ(bottom->count(), 3);
    EXPECT_EQ(utf8(bottom->tabText(2)), "Formatted");
    EXPECT_TRUE(form->mFormatted->isReadOnly());

    get(*form, "/xml");
    // Kept to show below that formatting fills its own view and leaves the response as it was
    // received.
    const std::string response = form->mResponse->text();
    bottom->setCurrentWidget(form->TabSheet6);
    EXPECT_EQ(textOf(form->mFormatted), "<?xml version=\"1.0\"?>\r\n"
                                        "<m2m:receipt xmlns:m2m=\"urn:x\">\r\n"
                                        "  <id>7</id>\r\n"
                                        "  <state>ok</state>\r\n"
                                        "</m2m:receipt>\r\n");
    EXPECT_EQ(form->mResponse->text(), response);

    // Start shows the Response tab; the Formatted tab formats the new body when shown again.
    get(*form, "/broken");
    EXPECT_EQ(bottom->currentWidget(), form->TabSheet4);
    bottom->setCurrentWidget(form->TabSheet6);
    // In "  <id>7</state>" the closing tag takes columns 8 to 15, and the error is placed at its
    // last character. Positions refer to the body as received, without the response headers.
    EXPECT_EQ(textOf(form->mFormatted), "The response body is not well-formed XML.\r\n"
                                        "Line 2, column 15: Opening and ending tag mismatch.\r\n");
    EXPECT_NE(form->mResponse->text().find("<id>7</state>"), std::string::npos);
}

TEST_F(ReadingWindow, ViewMenuCopiesSavesAndWrapsTheExchange) {
    auto form = openActiveWindow();
    // The memo has not been touched, so the body that goes out is the template.
    const std::string body = messageRequestTemplate();
    setTextOf(form->eUrl, Server.url("/post"));
    form->bGo->click();
    ASSERT_EQ(Posted.size(), 1u);

    std::unique_ptr<QMenu> requestMenu(form->createViewMenu(form->mRequestData));
    menuAction(*requestMenu, "actionCopyBody")->trigger();
    EXPECT_EQ(clipboardText(), body);
    menuAction(*requestMenu, "actionCopyHeaders")->trigger();
    // rfind with position 0 can match only at the start, so this reads "begins with". The
    // comparison after it covers the rest.
    EXPECT_EQ(clipboardText().rfind("POST /post HTTP/1.1\r\n", 0), 0u) << clipboardText();
    EXPECT_EQ(clipboardText(), form->lastExchange().requestHeaders);

    // The curl command sends the same request again, byte for byte.
    menuAction(*requestMenu, "actionCopyCurl")->trigger();
    const std::string command = clipboardText();
    // The template's line ends are bytes no argument is written with: printf makes the body.
    EXPECT_EQ(command.rfind("printf '", 0), 0u) << command;
    EXPECT_NE(command.find(" | curl -q --globoff --path-as-is --proto '=http,https' --http1.1 " +
                           Server.url("/post") + " -H 'Host: gateway.q-fone.example:8443'"),
              std::string::npos)
        << command;
    EXPECT_EQ(command.find('\n'), std::string::npos);
    // std::system runs its text in a shell of its own, so the command is quoted once more to reach
    // bash as a single argument. The exit status is that of curl, the last command of the pipe.
    ASSERT_EQ(std::system(("bash -c " + shellQuote(command + " -s -o /dev/null")).c_str()), 0) << command;
    ASSERT_EQ(Posted.size(), 2u);
    EXPECT_EQ(Posted[1].body, Posted[0].body);
    EXPECT_EQ(Posted[1].body, body);
    // Repeating the headers matters as much as the body: without a Content-Type of its own in the
    // command, curl would send another one.
    for (const char* header : {"Host", "Content-Type", "User-Agent", "Content-Length"})
        EXPECT_EQ(Posted[1].get_header_value(header), Posted[0].get_header_value(header)) << header;

    // The response body is copied and saved as received: bare LF, a lone CR, a zero byte.
    get(*form, "/bytes");
    // A menu is built for the exchange as it stands, so after a new request it is made again.
    std::unique_ptr<QMenu> responseMenu(form->createViewMenu(form->mResponse));
    SaveAnswer = QString::fromStdString((Dir.path() / "saved.bin").string());
    menuAction(*responseMenu, "actionSaveBody")->trigger();
    EXPECT_EQ(utf8(Suggested), "response-body.txt");
    EXPECT_EQ(readFileBytes(Dir.path() / "saved.bin"), ResponseBytes);
    menuAction(*responseMenu, "actionCopyHeaders")->trigger();
    EXPECT_EQ(clipboardText().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);

    // Cancelled: nothing written. A folder in the way: the error box says so.
    SaveAnswer.clear();
    std::filesystem::remove(Dir.path() / "saved.bin");
    menuAction(*responseMenu, "actionSaveBody")->trigger();
    EXPECT_FALSE(std::filesystem::exists(Dir.path() / "saved.bin"));
    EXPECT_TRUE(Errors.empty());
    // The path names the folder itself, which cannot be opened as a file, so the save has to fail
    // and say so.
    SaveAnswer = QString::fromStdString(Dir.path().string());
    menuAction(*responseMenu, "actionSaveBody")->trigger();
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_EQ(Errors[0].rfind("Cannot save the body to " + Dir.path().string(), 0), 0u) << Errors[0];

    // Word wrap per view, kept for the next start.
    QAction* wrap = menuAction(*responseMenu, "actionWordWrap");
    EXPECT_FALSE(wrap->isChecked());
    wrap->trigger();
    EXPECT_TRUE(form->mResponse->wordWrap());
    EXPECT_FALSE(form->mRequestData->wordWrap());
    // A new window reads the settings as the next start would. It has made no exchange, which the
    // checks on its menu below rely on.
    TfrmMain next;
    next.FormCreate();
    EXPECT_TRUE(next.mResponse->wordWrap());
    EXPECT_FALSE(next.mRequestData->wordWrap());
    std::unique_ptr<QMenu> nextMenu(next.createViewMenu(next.mResponse));
    EXPECT_TRUE(menuAction(*nextMenu, "actionWordWrap")->isChecked());
    // Before any exchange there is nothing to copy or save.
    for (const char* name : {"actionCopyBody", "actionCopyHeaders", "actionCopyCurl", "actionSaveBody"})
        EXPECT_FALSE(menuAction(*nextMenu, name)->isEnabled()) << name;
}

// What the window made of one response: the view, the log, the copy, the saved file and the
// Formatted tab.
struct TResponseReadings {
    std::string view;
    std::string log;
    std::string copied;
    std::string saved;
    std::string formatted;
    // Tells how the body was held, not what was made of it. The defaulted comparison includes it,
    // so the test clears it before comparing two readings.
    bool packed = false;

    bool operator==(const TResponseReadings&) const = default;
};

TEST_F(ReadingWindow, APackedResponseBodyReadsAsOneKeptAsItCame) {
    // Taken from TPackedBytes so that the borders below stay at the right bytes if the piece size
    // changes.
    const size_t piece = TPackedBytes::PieceBytes;
    // XML of several pieces with a CR LF split between the first two, and bytes that are not UTF-8.
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<r>\n";
    // An item has 26 bytes and the digits of n. The last one starts below piece - 64 and so ends
    // well before piece - 1, which lets the resize below add spaces without cutting an item.
    for (int n = 0; xml.size() < piece - 64; ++n)
        xml += "  <e id=\"" + std::to_string(n) + "\">caf\xC3\xA9 \xFF\xFE</e>\r\n\r";
    // With the text at piece - 1 bytes, the CR is the last byte of the first piece and the LF the
    // first byte of the second.
    xml.resize(piece - 1, ' ');
    xml += "\r\n";
    // Two and a half pieces, so the last piece is a partly filled one.
    while (xml.size() < 2 * piece + piece / 2)
        xml += "  <e>\n</e>\n";
    xml += "</r>\r\n";
    // Every byte value, zero bytes only from the second piece on: the view ends at the first.
    std::string bytes(2 * piece + 123, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Because 7 is odd, i * 7 runs through all 256 values in each block of 256, and i / 256 is
        // constant within a block and shifts the sequence from one block to the next.
        const auto value = static_cast<char>((i * 7 + i / 256) & 0xFF);
        // Zero becomes 1 in the first one and a half pieces, so the first zero byte falls inside
        // the second piece and not at its border.
        bytes[i] = value == 0 && i < piece + piece / 2 ? '\x01' : value;
    }
    std::string served;
    // The handler refers to served, so a new body needs only an assignment before the next
    // request.
    Server.routes().Get("/large", [&served](const httplib::Request&, httplib::Response& res) {
        res.set_content(served, "application/octet-stream");
    });
    auto form = openActiveWindow();

    for (const std::string& body : {xml, bytes}) {
        served = body;
        std::vector<TResponseReadings> readings;
        // Three settings for the same body: one byte above its size leaves it unpacked, exactly
        // its size must already pack it, and 1 packs it in any case. The first reading is what the
        // other two are compared with.
        for (const size_t packFrom : {body.size() + 1, body.size(), size_t{1}}) {
            const ScopedOverride<size_t> packing(TfrmMain::PackedBodyBytes, packFrom);
            // The log would otherwise hold the earlier requests too; without it each reading
            // covers a single exchange.
            std::filesystem::remove(LogFileName);
            get(*form, "/large");
            ASSERT_TRUE(Errors.empty()) << Errors.front();
            TResponseReadings reading;
            reading.view = form->mResponse->text();
            reading.log = readFileBytes(LogFileName);
            reading.packed = form->lastExchange().responseBody.isPacked();
            std::unique_ptr<QMenu> menu(form->createViewMenu(form->mResponse));
            menuAction(*menu, "actionCopyBody")->trigger();
            reading.copied = clipboardText();
            SaveAnswer = QString::fromStdString((Dir.path() / "saved.bin").string());
            menuAction(*menu, "actionSaveBody")->trigger();
            reading.saved = readFileBytes(Dir.path() / "saved.bin");
            // The get() above went back to the Response tab, so showing this tab starts formatting
            // the new body.
            form->PageControl2->setCurrentWidget(form->TabSheet6);
            // Formatting goes on while events are handled. The text is complete only when
            // isFormatting() is false.
            while (form->isFormatting())
                QApplication::processEvents();
            reading.formatted = textOf(form->mFormatted);
            readings.push_back(reading);
        }
        // Stops before the indexing below if a reading is missing.
        ASSERT_EQ(readings.size(), 3u);
        EXPECT_FALSE(readings[0].packed);
        for (size_t packed = 1; packed < readings.size(); ++packed) {
            SCOPED_TRACE(packed);
            EXPECT_TRUE(readings[packed].packed); // from the packing size on
            EXPECT_TRUE(readings[packed].saved == body);
            // Cleared after its own check, because the comparison is to cover the view, the log,
            // the copy, the file and the formatted text alone.
            readings[packed].packed = false;
            EXPECT_TRUE(readings[0] == readings[packed]);
        }
    }
}

TEST_F(ReadingWindow, PastedCurlCommandFillsTheConsoleAndSendsTheSameRequestAgain) {
    auto form = openActiveWindow();
    setTextOf(form->eUrl, Server.url("/post"));
    // The quotes, the dollar sign and the backticks are characters a shell acts on. They come back
    // unchanged only if copying quotes them and pasting reads the quotes in the same way.
    setTextOf(form->mHeaders, "Host: gateway.q-fone.example:8443\r\nX-Trace: a 'quoted' $value `id`\r\n");
    form->bGo->click();
    ASSERT_EQ(Posted.size(), 1u);
    const std::string headers = textOf(form->mHeaders);
    const std::string body = form->lastExchange().requestBody.bytes();
    QApplication::clipboard()->setText(QString::fromStdString(form->curlCommandOfLastRequest()));

    // Another request in the console; pasting from any of its controls brings the first back.
    for (QWidget* control : std::initializer_list<QWidget*>{form->eUrl, form->mHeaders, form->mRequest}) {
        // Method, address, headers and body are all set to something else, so each of them has to
        // come from the paste.
        form->rbGET->setChecked(true);
        setTextOf(form->eUrl, "http://elsewhere.invalid/");
        setTextOf(form->mHeaders, "X-Other: 1");
        setTextOf(form->mRequest, "other");
        std::unique_ptr<QMenu> menu(form->createConsoleMenu(control));
        menuAction(*menu, "actionPasteCurl")->trigger();
        EXPECT_TRUE(form->rbPOST->isChecked());
        EXPECT_EQ(textOf(form->eUrl), Server.url("/post"));
        EXPECT_EQ(textOf(form->mHeaders), headers);
        EXPECT_EQ(textOf(form->mRequest), body);
    }
    EXPECT_EQ(form->statusText(), "Pasted a curl command");
    form->bGo->click();
    ASSERT_EQ(Posted.size(), 2u);
    EXPECT_EQ(Posted[1].body, Posted[0].body);
    for (const char* header : {"Host", "User-Agent", "Accept", "Content-Type", "Connection", "Cache-Control",
                               "X-Trace", "Content-Length"}) {
        // A count of one shows that headers named in the command replace those the console adds by
        // itself and are not sent beside them.
        EXPECT_EQ(Posted[1].get_header_value_count(header), 1u) << header;
        EXPECT_EQ(Posted[1].get_header_value(header), Posted[0].get_header_value(header)) << header;
    }
    EXPECT_TRUE(Errors.empty());

    // A command with options the console does not take changes nothing and names them all.
    QApplication::clipboard()->setText(QStringLiteral("curl --compressed -F a=b http://h/ -d x"));
    form->pasteCurlCommand();
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_NE(Errors[0].find("--compressed, -F"), std::string::npos) << Errors[0];
    EXPECT_EQ(textOf(form->eUrl), Server.url("/post"));
    EXPECT_EQ(textOf(form->mRequest), body);

    // A body from a file: read, and named on the status line.
    writeFileBytes(Dir.path() / "body.xml", "<b/>\r\n");
    QApplication::clipboard()->setText(QStringLiteral("curl -H 'X-A: 1' --data-binary @body.xml http://h/p"));
    form->pasteCurlCommand();
    EXPECT_EQ(textOf(form->mRequest), "<b/>\r\n");
    EXPECT_EQ(textOf(form->mHeaders), "X-A: 1\r\n");
    EXPECT_EQ(form->statusText(), "Pasted a curl command, with data read from body.xml");
    EXPECT_EQ(Errors.size(), 1u);
}

// "Post data" holds lines: a pasted body it holds exactly is pasted as it is, one whose line ends it
// changes is pasted with the change on the status line, one it would cut short is refused; a
// command without a body empties it. Words a shell would expand are refused by name.
TEST_F(ReadingWindow, APastedBodyIsKeptExactlyOrTheStatusLineSaysWhatChanged) {
    auto form = openActiveWindow();
    writeFileBytes(Dir.path() / "lf.txt", "a\nb\n");
    writeFileBytes(Dir.path() / "latin1.txt", "caf\xe9\r\n");
    // The size of 6 keeps the bytes after the zero. That zero is the third byte, which is how the
    // error message below counts it, from 1.
    writeFileBytes(Dir.path() / "zero.bin", std::string("ab\0c\r\n", 6));
    struct Case {
        std::string command;
        std::string postData; // after the paste
        std::string status;   // the status line, or the start of the error box
        bool refused;
    };
    const std::string pasted = "Pasted a curl command";
    // Two bare LFs become CR LF, hence "its 2 line ends". "x=1" has no line end and gets one. The
    // Latin-1 file already ends with CR LF and its single byte above ASCII is kept, so its status
    // mentions just the file.
    const std::vector<Case> cases = {
        {"curl -X POST http://h/p", "", pasted, false},
        {"curl --data-binary @lf.txt http://h/p", "a\r\nb\r\n",
         pasted + ", with data read from lf.txt; \"Post data\" holds its body (from lf.txt) with its 2 line "
                  "ends made CR LF",
         false},
        {"curl -d 'x=1' http://h/p", "x=1\r\n",
         pasted + "; \"Post data\" holds its body with a CR LF added at its end", false},
        {"curl --data-binary @latin1.txt http://h/p", "caf\xe9\r\n",
         pasted + ", with data read from latin1.txt", false},
        {"curl -u user:secret http://h/", "",
         pasted + "; its Authorization line is a secret that Save does not keep", false},
        {"curl --data-binary @zero.bin http://h/p", "old\r\n",
         "Cannot paste the curl command: its body (from zero.bin) holds a zero byte at byte 3, where \"Post "
         "data\" would end it",
         true},
        {"curl 'http://h/'*.xml -d ~/x", "old\r\n",
         "Cannot paste the curl command: words the shell would expand (quote them to send them as written): "
         "'http://h/'*.xml, ~/x",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // Emptied for each case, so that one error after the paste belongs to this command.
        Errors.clear();
        // "old" is read back as "old\r\n" because the memo gives each line with its end. The
        // refused cases expect exactly this text.
        setTextOf(form->mRequest, "old");
        QApplication::clipboard()->setText(QString::fromStdString(c.command));
        form->pasteCurlCommand();
        EXPECT_EQ(textOf(form->mRequest), c.postData);
        if (c.refused) {
            ASSERT_EQ(Errors.size(), 1u);
            EXPECT_EQ(Errors[0], c.status);
        } else {
            EXPECT_TRUE(Errors.empty());
            EXPECT_EQ(form->statusText(), c.status);
        }
    }

    // A POST pasted without a body sends none, whatever "Post data" held before.
    setTextOf(form->mRequest, "<old/>");
    QApplication::clipboard()->setText(QString::fromStdString("curl -X POST " + Server.url("/post")));
    form->pasteCurlCommand();
    // The pastes above filled the console without sending, so this request is the first one in
    // Posted.
    form->bGo->click();
    ASSERT_EQ(Posted.size(), 1u);
    EXPECT_EQ(Posted[0].body, "");
}

// A curl command in the address field is offered as a paste and never sent as an address.
TEST_F(ReadingWindow, ACurlCommandInTheAddressIsOfferedAsAPasteNotSent) {
    auto form = openActiveWindow();
    std::vector<std::string> questions;
    // The question box reads this at the time it is asked: first the paste is declined, later
    // accepted.
    bool answer = false;
    const ScopedQuestionBox asking([&](const std::string& question) {
        questions.push_back(question);
        return answer;
    });
    const std::string command = "curl -u user:secret " + Server.url("/hit");
    form->rbPOST->setChecked(true);
    setTextOf(form->eUrl, command);
    form->eUrl->setFocus();
    QTest::keyClick(form->eUrl, Qt::Key_Return);
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_NE(questions[0].find("holds a curl command"), std::string::npos) << questions[0];
    // After a refusal nothing has changed: the command is still in the address field, where it can
    // be corrected.
    EXPECT_EQ(form->statusText(), "Not sent: the address field holds a curl command.");
    EXPECT_EQ(textOf(form->eUrl), command);

    answer = true;
    // Accepting fills the console but does not send, so the user can look at the request first;
    // the checks on Hits, the log and the last exchange hold that.
    form->bGo->click();
    EXPECT_EQ(questions.size(), 2u);
    // POST was chosen before. The command has neither data nor a method of its own, so the paste
    // switches to GET.
    EXPECT_TRUE(form->rbGET->isChecked());
    EXPECT_EQ(textOf(form->eUrl), Server.url("/hit"));
    // The user and password given with -u become a Basic Authorization header, which is the Base64
    // form of the two joined by a colon.
    EXPECT_EQ(textOf(form->mHeaders), "Authorization: Basic dXNlcjpzZWNyZXQ=\r\n");
    EXPECT_EQ(Hits, 0);
    EXPECT_FALSE(std::filesystem::exists(LogFileName)) << "nothing went out, so nothing was logged";
    EXPECT_TRUE(form->lastExchange().method.empty());

    // Start now sends the pasted request.
    form->bGo->click();
    EXPECT_EQ(Hits, 1);
    // The address field now holds an address, so Start has nothing to ask.
    EXPECT_EQ(questions.size(), 2u);
    EXPECT_TRUE(Errors.empty());
}

// Copy body puts the body's bytes on the clipboard as they came, as text and as octet-stream data,
// and says so when they are not UTF-8.
TEST_F(ReadingWindow, CopyBodyPutsTheExactBytesOnTheClipboard) {
    // Declared before the server whose handler refers to it, so the string is still there until
    // that server is gone.
    std::string served;
    LoopbackServer bytes;
    bytes.routes().Get("/body", [&served](const httplib::Request&, httplib::Response& res) {
        res.set_content(served, "application/octet-stream");
    });
    bytes.start();
    auto form = openActiveWindow();
    // 3 << 20 is 3145728 bytes, the "3.0 MiB" of the expected status.
    std::string large(size_t{3} << 20, '\0');
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    struct Case {
        const char* name;
        std::string body;
        // Put in place of TfrmMain::PackedBodyBytes for the case; 1 packs the body, while passing
        // the present value leaves the limit as it is.
        size_t packFrom;
        std::string status; // empty: the status line says nothing of the copy
    };
    const std::string notUtf8 = " as it is; it is not valid UTF-8, so a program that pastes it as text may "
                                "change some of its bytes.";
    const std::vector<Case> cases = {
        {"not UTF-8", std::string("\xff\0\xfe\x41", 4), TfrmMain::PackedBodyBytes,
         "Copied the response body (4 bytes)" + notUtf8},
        {"not UTF-8, packed", large, 1, "Copied the response body (3.0 MiB)" + notUtf8},
        {"UTF-8", "caf\xc3\xa9\r\n", TfrmMain::PackedBodyBytes, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedOverride<size_t> packing(TfrmMain::PackedBodyBytes, c.packFrom);
        served = c.body;
        form->rbGET->setChecked(true);
        setTextOf(form->eUrl, bytes.url("/body"));
        form->bGo->click();
        // Read after the exchange and before the copy. For valid UTF-8 the copy must leave the
        // line just as it stands here.
        const std::string before = form->statusText();
        std::unique_ptr<QMenu> menu(form->createViewMenu(form->mResponse));
        menuAction(*menu, "actionCopyBody")->trigger();
        // The clipboard owns this object, and it is good until the clipboard changes, so both
        // formats are read before the next copy.
        const QMimeData* copied = QApplication::clipboard()->mimeData();
        ASSERT_NE(copied, nullptr);
        // Compared as raw bytes rather than through clipboardText(), whose conversions would
        // change bytes that are not valid text.
        EXPECT_TRUE(copied->data(QStringLiteral("text/plain")).toStdString() == c.body);
        EXPECT_TRUE(copied->data(QStringLiteral("application/octet-stream")).toStdString() == c.body);
        EXPECT_EQ(form->statusText(), c.status.empty() ? before : c.status);
    }
    EXPECT_TRUE(Errors.empty());
}

TEST_F(ReadingWindow, PlacementAndSplitterSurviveClosingAndReopening) {
    // Declared outside the blocks because each block destroys its window; these values are what
    // one window hands to the check of the next.
    QList<int> sizes;
    QRect placement;
    {
        auto form = openActiveWindow();
        const QRect opened = form->geometry();
        // Position and size both change, so a window that keeps only one of them is caught below.
        form->setGeometry(opened.x() + 30, opened.y() + 20, opened.width() - 20, opened.height() - 40);
        QApplication::processEvents();
        // Read back after the events have run, since the window system may grant something other
        // than what was asked for. The same goes for the splitter, whose sizes are fitted to the
        // space there is.
        placement = form->geometry();
        EXPECT_NE(placement, opened);
        form->Splitter1->setSizes({120, 200});
        QApplication::processEvents();
        sizes = form->Splitter1->sizes();
        EXPECT_TRUE(form->close());
    }
    {
        auto form = openActiveWindow();
        QApplication::processEvents();
        EXPECT_EQ(form->geometry(), placement);
        EXPECT_EQ(form->Splitter1->sizes(), sizes);
        EXPECT_FALSE(form->isMaximized());
        // Closing while maximized must keep two things: the maximized state and, beneath it, the
        // normal placement saved before.
        form->showMaximized();
        QApplication::processEvents();
        EXPECT_TRUE(form->close());
    }
    {
        auto form = openActiveWindow();
        EXPECT_TRUE(form->isMaximized());
        // Leaving the maximized state must lead back to the placement from the first block, not to
        // the size of the screen.
        form->showNormal();
        QApplication::processEvents();
        EXPECT_EQ(form->geometry(), placement);
    }
    // The configuration values are not touched: no settings store was even made.
    EXPECT_FALSE(std::filesystem::exists(Sandbox.userStore()));
    // The placement has a file of its own, apart from the store that Save writes.
    EXPECT_TRUE(std::filesystem::exists(Sandbox.root() / "config/Vantry/window.ini"));
}

} // namespace
