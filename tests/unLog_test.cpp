/*
 * Checks the masking of m2m:auth values and the activity log that appends masked records to a
 * file. A table of fixed texts pins exact results. Two random tests build their expectations from
 * plainRuleValues, a simple second reading of the text, and withMasked, which turns spans into
 * masked text; maskedRegions goes the other way and recovers spans from the pieces that
 * forEachMaskedPiece hands out. The log tests run in a temporary working directory and compare the
 * file's bytes with what record builds. The locking tests use a second descriptor, a thread and
 * forked processes as competing writers.
 */
#include "Library/unLog.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Library/unErrors.h"
#include "TempWorkingDir.h"

namespace {

const std::string Sep = "--------------------------------------------------------";

// The text gets its own CRLF even if it already ends in one, so a text "a\r\n" is followed by an
// empty line and an empty text leaves just that CRLF after the second separator.
std::string record(const std::string& title, const std::string& text) {
    return Sep + "\r\n" + title + "\r\n" + Sep + "\r\n" + text + "\r\n";
}

struct MaskCase {
    // Becomes part of the test's name, so it must be unique in the table and hold just letters,
    // digits and underscores.
    const char* name;
    std::string text;
    std::string expected;
};

class MaskAuthValues : public testing::TestWithParam<MaskCase> {};

TEST_P(MaskAuthValues, ReplacesOnlyNonEmptyValues) {
    EXPECT_EQ(maskAuthValues(GetParam().text), GetParam().expected);
}

// An auth start tag left unfinished in a value: the element it opens never ends, yet the end
// tag that follows still closes the value that holds the password.
const std::string UnfinishedInnerTag =
    "<m2m:auth type=\"basic\">\nPassword1\n<m2m:auth type=\"hash\">x</m2m:auth>";
const std::string UnfinishedOuterTag =
    "<m2m:auth type=\"hash\"><m2m:auth type=\"basic\">\nTopSecret</m2m:auth>";

// The placeholders are ordinary text to the masking: $PASS is hidden like a real password, while
// $AUTHTYPE stays because it is in the start tag.
const std::string Template =
    "<m2m:request>\r\n\t<m2m:auth type=\"$AUTHTYPE\">$PASS</m2m:auth>\r\n</m2m:request>\r\n";

// Many expected results are the union of two readings: the plain rule, which ignores quotes and
// nesting, and one that follows the markup. In "<m2m:auth>a\r\nb</m2m:auth\r\n\t>rest" the plain
// rule finds no exact end tag and stops after "a", but the element's content is "a\r\nb", so all
// of that is masked. In "<m2m:auth x='a>b' type=\"hash\">PW</m2m:auth>" the plain rule starts at
// the quoted bracket, so part of the start tag disappears too.
INSTANTIATE_TEST_SUITE_P(
    Cases, MaskAuthValues,
    testing::Values(
        MaskCase{"HashValue", "<m2m:auth type=\"hash\">q83vEjRWeJq83vEjRWeJq83vEjQ=</m2m:auth>",
                 "<m2m:auth type=\"hash\">********</m2m:auth>"},
        MaskCase{"ShortValueStillEightStars", "<m2m:auth type=\"basic\">pw</m2m:auth>",
                 "<m2m:auth type=\"basic\">********</m2m:auth>"},
        MaskCase{"UnfilledTemplate", Template,
                 "<m2m:request>\r\n\t<m2m:auth type=\"$AUTHTYPE\">********</m2m:auth>\r\n</m2m:request>\r\n"},
        MaskCase{"TwoElements", "<m2m:auth>a</m2m:auth> and <m2m:auth type=\"x\">bb</m2m:auth>!",
                 "<m2m:auth>********</m2m:auth> and <m2m:auth type=\"x\">********</m2m:auth>!"},
        MaskCase{"EmptyValueStaysEmpty", "<m2m:auth type=\"x\"></m2m:auth><m2m:auth>s</m2m:auth>",
                 "<m2m:auth type=\"x\"></m2m:auth><m2m:auth>********</m2m:auth>"},
        MaskCase{"SelfClosedIsSkipped", "<m2m:auth type=\"x\"/>secret\r\n<m2m:auth/><m2m:auth>s</m2m:auth>",
                 "<m2m:auth type=\"x\"/>secret\r\n<m2m:auth/><m2m:auth>********</m2m:auth>"},
        MaskCase{"NoEndTagMasksRestOfLine", "<m2m:auth type=\"x\">secret\r\nnext line</m2m:request>",
                 "<m2m:auth type=\"x\">********\r\nnext line</m2m:request>"},
        MaskCase{"NoEndTagStopsAtLf", "<m2m:auth>secret\nnext", "<m2m:auth>********\nnext"},
        MaskCase{"NoEndTagAtEndOfText", "x<m2m:auth>secret", "x<m2m:auth>********"},
        MaskCase{"TabAndLineBreakInsideTag", "<m2m:auth\ttype=\"a\">v</m2m:auth><m2m:auth\r\n>w</m2m:auth>",
                 "<m2m:auth\ttype=\"a\">********</m2m:auth><m2m:auth\r\n>********</m2m:auth>"},
        MaskCase{"LongerNameIsNotTheElement", "<m2m:authx>v</m2m:authx><m2m:auth-type>w</m2m:auth-type>",
                 "<m2m:authx>v</m2m:authx><m2m:auth-type>w</m2m:auth-type>"},
        MaskCase{"NameAtEndOfText", "abc<m2m:auth", "abc<m2m:auth"},
        MaskCase{"NoClosingBracket", "<m2m:auth type=\"a\" secret", "<m2m:auth type=\"a\" secret"},
        MaskCase{"EndTagFarAwaySpansLines", "<m2m:auth>a\r\nb</m2m:auth>", "<m2m:auth>********</m2m:auth>"},
        MaskCase{"QuotedSelfCloseInsideStartTag", "<m2m:auth x=\"/>\" type=\"basic\">PW</m2m:auth>",
                 "<m2m:auth x=\"/>\" type=\"basic\">********</m2m:auth>"},
        MaskCase{"QuotedBracketInsideStartTagStartsTheValue", "<m2m:auth x='a>b' type=\"hash\">PW</m2m:auth>",
                 "<m2m:auth x='a>********</m2m:auth>"},
        MaskCase{"QuotedSlashBeforeSelfClose", "<m2m:auth x=\"/\"/>free<m2m:auth>s</m2m:auth>",
                 "<m2m:auth x=\"/\"/>free<m2m:auth>********</m2m:auth>"},
        MaskCase{"UnclosedQuoteEndsAtTheFirstBracket", "<m2m:auth x=\"a>PW</m2m:auth>",
                 "<m2m:auth x=\"a>********</m2m:auth>"},
        MaskCase{"EndTagWithSpaceBeforeBracketMasksTheLine", "<m2m:auth>PW</m2m:auth >rest\r\nnext",
                 "<m2m:auth>********\r\nnext"},
        MaskCase{"EndTagWithBreaksBeforeBracketSpansLines", "<m2m:auth>a\r\nb</m2m:auth\r\n\t>rest",
                 "<m2m:auth>********</m2m:auth\r\n\t>rest"},
        MaskCase{"EndTagLookAlikeIsPartOfTheValue", "<m2m:auth>P</m2m:authx>W</m2m:auth>",
                 "<m2m:auth>********</m2m:auth>"},
        MaskCase{"QuoteHoldingATagIsLeftOpen", "<m2m:auth type=\"x>SECRET</m2m:auth><a b=\">\">",
                 "<m2m:auth type=\"x>********</m2m:auth><a b=\">\">"},
        MaskCase{"QuoteHoldingALineEndIsLeftOpen", "<m2m:auth x='\n<m2m:auth type=\"hash\">PW</m2m:auth>\n'",
                 "<m2m:auth x='\n<m2m:auth type=\"hash\">********</m2m:auth>\n'"},
        MaskCase{"NestedElementIsPartOfTheValue", "<m2m:auth><m2m:auth>x</m2m:auth>SECRET</m2m:auth>!",
                 "<m2m:auth>********</m2m:auth>!"},
        MaskCase{"NestedEmptyElementIsPartOfTheValue", "<m2m:auth>a<m2m:auth/>SECRET</m2m:auth>!",
                 "<m2m:auth>********</m2m:auth>!"},
        MaskCase{"EndTagInsideCdataIsText",
                 "<m2m:auth type=\"hash\"><![CDATA[</m2m:auth>]]>SECRET</m2m:auth>!",
                 "<m2m:auth type=\"hash\">********</m2m:auth>!"},
        MaskCase{"EndTagInsideACommentIsText",
                 "<m2m:auth type=\"hash\"><!-- </m2m:auth> -->SECRET</m2m:auth>!",
                 "<m2m:auth type=\"hash\">********</m2m:auth>!"},
        MaskCase{"TagInACommentMasksUpToTheNextEndTag",
                 "<!-- <m2m:auth x=' --><m2m:auth type=\"hash\">SECRET</m2m:auth><z>it's</z>",
                 "<!-- <m2m:auth x=' -->********</m2m:auth><z>it's</z>"},
        MaskCase{"TagInsideACommentMasksTheLine", "<!-- <m2m:auth> --><x>a</x>\r\n<x>keep</x>",
                 "<!-- <m2m:auth>********\r\n<x>keep</x>"},
        MaskCase{"TagInsideCdataOrAnInstructionMasksTheLine",
                 "<![CDATA[<m2m:auth>a]]>\r\n<?pi <m2m:auth>b?><x>keep</x>\r\n<x>keep</x>",
                 "<![CDATA[<m2m:auth>********\r\n<?pi <m2m:auth>********\r\n<x>keep</x>"},
        MaskCase{"CommentThatNeverEndsIsNoComment", "<!-- <m2m:auth>SECRET</m2m:auth>",
                 "<!-- <m2m:auth>********</m2m:auth>"},
        MaskCase{"NestedElementWithoutItsEndTagMasksTheLine", "<m2m:auth>a<m2m:auth>b</m2m:auth>c\r\nnext",
                 "<m2m:auth>********\r\nnext"},
        MaskCase{"UnfinishedInnerTagLeavesTheEndTagToTheOuter", UnfinishedInnerTag,
                 "<m2m:auth type=\"basic\">********</m2m:auth>"},
        MaskCase{"UnfinishedOuterTagLeavesTheEndTagToTheInner", UnfinishedOuterTag,
                 "<m2m:auth type=\"hash\">********</m2m:auth>"},
        MaskCase{"NothingToMask", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
        MaskCase{"EmptyText", "", ""}),
    [](const testing::TestParamInfo<MaskCase>& info) { return std::string(info.param.name); });

// Byte offsets into a text, with start included and end excluded, so start == end is an empty
// value.
struct TSpan {
    size_t start;
    size_t end;
    bool operator==(const TSpan&) const = default;
};

// The plain masking rule, step by step: the next "<m2m:auth" followed by a blank, '>' or '/';
// its first '>' (none: stop; after '/': search on); the value up to the next exact end tag, else
// up to the next CR or LF or the end; search on after the value.
std::vector<TSpan> plainRuleValues(std::string_view text) {
    constexpr std::string_view Start = "<m2m:auth";
    std::vector<TSpan> values;
    size_t from = 0;
    while (true) {
        const size_t tag = text.find(Start, from);
        if (tag == std::string_view::npos)
            break;
        const size_t afterName = tag + Start.size();
        // The size test must come first, as a name that ends the text has no following character
        // to look at. For "<m2m:authx>" the character is 'x', so the longer name is passed over.
        if (afterName >= text.size() ||
            std::string_view(" \t\r\n>/").find(text[afterName]) == std::string_view::npos) {
            // One byte past the '<' is enough to leave this match behind and keep the loop moving.
            from = tag + 1;
            continue;
        }
        // The search starts at the character after the name, so the bracket of a bare "<m2m:auth>"
        // is found as well.
        const size_t close = text.find('>', afterName);
        if (close == std::string_view::npos)
            break;
        // The bracket lies behind the name, so there is a character before it; in "<m2m:auth>"
        // that is 'h', which makes it a normal start tag.
        if (text[close - 1] == '/') {
            from = close + 1;
            continue;
        }
        size_t end = text.find("</m2m:auth>", close + 1);
        // With no line end either, find_first_of gives npos, the largest size_t, and min turns it
        // into the text's length.
        if (end == std::string_view::npos)
            end = std::min(text.find_first_of("\r\n", close + 1), text.size());
        // Empty values are recorded too, so users of the list must skip spans whose start equals
        // their end.
        values.push_back({close + 1, end});
        // Start tags inside the value are not examined separately. The end is at least close + 1,
        // so the search moves forward even after an empty value.
        from = end;
    }
    return values;
}

// The regions of `text` that the masking replaced, read from where its pieces lie in `text`.
std::vector<TSpan> maskedRegions(std::string_view text) {
    std::vector<TSpan> regions;
    size_t copied = 0;
    bool maskOpen = false;
    forEachMaskedPiece(text, [&](std::string_view piece) {
        // Compares addresses rather than characters, so a run of stars that belongs to the text
        // itself is not mistaken for a mask.
        if (piece.data() == MaskedValue.data()) {
            // The end is not known yet. The text's length is a provisional value that stands if no
            // further piece of the text follows the mask.
            regions.push_back({copied, text.size()});
            maskOpen = true;
            return;
        }
        const auto at = static_cast<size_t>(piece.data() - text.data());
        // The first copied piece after a mask shows where the replaced region stopped.
        if (maskOpen)
            regions.back().end = at;
        maskOpen = false;
        copied = at + piece.size();
    });
    return regions;
}

// `text` with each non-empty region of `values`, touching ones joined, replaced by the mask.
std::string withMasked(std::string_view text, std::vector<TSpan> values) {
    std::ranges::sort(values, {}, &TSpan::start);
    std::string result;
    size_t copied = 0;
    for (size_t i = 0; i < values.size();) {
        TSpan region = values[i];
        // The <= also joins spans that only touch, so {10, 14} and {14, 20} give one mask instead
        // of two. The max keeps the outer end when one span contains another: {10, 30} and {15,
        // 20} stay {10, 30}.
        for (++i; i < values.size() && values[i].start <= region.end; ++i)
            region.end = std::max(region.end, values[i].end);
        // Emptiness is judged after joining, so an empty span next to a real one is absorbed.
        // Skipping leaves copied unchanged, and the text around an empty value is copied later
        // without a mask.
        if (region.start == region.end)
            continue;
        result.append(text.substr(copied, region.start - copied)).append(MaskedValue);
        copied = region.end;
    }
    return result.append(text.substr(copied));
}

// Documents made of pieces, each a well-formed or a crafted form of what surrounds an auth
// value. The oracle: the value never shows in the masked text, and what follows the element
// stays as it was where the plain rule does not reach into it; for well-formed pieces the whole
// result is known: that value and the plain rule's values masked.
struct TPiece {
    std::string text;
    // One false piece in a round drops the comparison of the whole result; the checks for the
    // secret and for the kept tail still run.
    bool wellFormed = true;
};

// Several leads hold an auth tag inside a comment, CDATA section or instruction. They still count
// as well-formed: the plain rule sees those tags, and the expected result includes its values.
const std::vector<TPiece> Leads = {
    {""},
    {"<m2m:request>\r\n\t"},
    {"<!-- note -->"},
    {"<!-- <m2m:auth x=' -->"},
    {"<!-- <m2m:auth> -->"},
    {"<![CDATA[<m2m:auth>]]>"},
    {"<?pi <m2m:auth x=\"?>"},
    {"it's \"quoted\" text "},
    {"<m2m:auth/>"},
    {"<a b=\">\">"},
};
// The last four leave a quote open or put a '<' or a line break inside quotes, so the exact result
// is not predicted for them.
const std::vector<TPiece> Openings = {
    {"<m2m:auth>"},
    {"<m2m:auth type=\"hash\">"},
    {"<m2m:auth\r\n type='basic'>"},
    {"<m2m:auth\tx='a>b' y=\"/>\">"},
    {"<m2m:auth x=\"'\" y='\"'>"},
    {"<m2m:auth type=\"x>", false},
    {"<m2m:auth x='\n<m2m:auth type=\"hash\">", false},
    {"<m2m:auth x=\"<\">", false},
    {"<m2m:auth x=\"a\r\nb\">", false},
};
// Each '@' is replaced by the secret. In "<m2m:auth>x</m2m:auth>@" the plain rule stops at the
// inner end tag, before the secret, so hiding it takes a reading that follows nesting. The last
// three forms contain unbalanced tags and are therefore marked false.
const std::vector<TPiece> ValueForms = {
    {"@"},
    {"@\r\n@"},
    {"<m2m:auth>x</m2m:auth>@"},
    {"<m2m:auth>@</m2m:auth>@"},
    {"<![CDATA[</m2m:auth>]]>@"},
    {"<!-- </m2m:auth> -->@"},
    {"<?pi </m2m:auth>?>@"},
    {"@<b/>@"},
    {"<m2m:auth/>@"},
    {"@\n<m2m:auth type=\"hash\">x", false},
    {"<m2m:auth type=\"basic\">\n@", false},
    {"<m2m:auth>@\r\n@", false},
};
// Only the first form is the exact end tag of the plain rule. With the others that rule runs on to
// a later exact end tag or to a line end, which for the third form can be the break inside the tag
// itself.
const std::vector<std::string> Closings = {"</m2m:auth>", "</m2m:auth >", "</m2m:auth\r\n>"};
// The stray quotes check that text behind the element is not drawn into an attribute value.
const std::vector<std::string> Trails = {"", "<z>it's</z>", "<x>keep</x>\r\n", "<!-- ' --> \""};

TEST(MaskAuthValuesGenerated, TheValueNeverShowsAndTheRestStays) {
    // The fixed seed makes the engine yield the same numbers in each run, so a failing round can
    // be repeated with the same standard library.
    std::mt19937 random(20261216);
    // The lists must not be empty, as size() - 1 would wrap around. The declared return type hands
    // out a reference into the list instead of a copy.
    const auto pick = [&random](const auto& list) -> const auto& {
        return list[std::uniform_int_distribution<size_t>(0, list.size() - 1)(random)];
    };
    for (int round = 0; round < 20000; ++round) {
        // No piece contains "S3cr", so finding the secret in the result can only mean that it was
        // left in clear.
        const std::string secret = "S3cr" + std::to_string(round) + "t";
        const TPiece& lead = pick(Leads);
        const TPiece& opening = pick(Openings);
        const TPiece& valueForm = pick(ValueForms);
        std::string value = valueForm.text;
        // The next search starts at the inserted secret, which holds no '@', so the loop ends once
        // the marks are used up.
        for (size_t at = value.find('@'); at != std::string::npos; at = value.find('@', at))
            value.replace(at, 1, secret);
        const std::string& closing = pick(Closings);
        const std::string& trail = pick(Trails);
        const std::string text = lead.text + opening.text + value + closing + trail;
        // Prints the generated text with a failure, which the random choice would otherwise leave
        // unknown.
        SCOPED_TRACE(text);

        const std::string masked = maskAuthValues(text);
        ASSERT_EQ(masked.find(secret), std::string::npos);
        const std::vector<TSpan> plain = plainRuleValues(text);
        // The tail that must survive starts at the closing tag, or later if a plain value reaches
        // further. With "</m2m:auth >" and the trail "<x>keep</x>\r\n" after a simple value, the
        // plain value runs up to the CR, so only "\r\n" is required to stay.
        size_t keptFrom = text.size() - closing.size() - trail.size();
        for (const TSpan& span : plain)
            keptFrom = std::max(keptFrom, span.end);
        ASSERT_TRUE(masked.ends_with(text.substr(keptFrom)));
        if (lead.wellFormed && opening.wellFormed && valueForm.wellFormed) {
            std::vector<TSpan> values = plain;
            // Adds the element's real content to the plain spans. With no lead, "<m2m:auth>" and
            // the secret "S3cr0t" this is {10, 16}, equal to the plain span, and withMasked joins
            // the two.
            values.push_back(
                {lead.text.size() + opening.text.size(), text.size() - closing.size() - trail.size()});
            ASSERT_EQ(masked, withMasked(text, values));
        }
    }
}

// Short texts of pieces that open, close and break markup anywhere: whatever the markup reading
// makes of them, every byte of a value the plain rule finds lies in a masked region, and each
// region is a value: it begins after a '>' and ends at an end tag, a line end or the end.
const std::vector<std::string> Fragments = {
    "<m2m:auth>",
    "<m2m:auth type=\"basic\">",
    "<m2m:auth\r\n type='hash'>",
    "<m2m:auth/>",
    "<m2m:auth x='a>b'>",
    "<m2m:auth x=\"/>\">",
    "<m2m:auth type=\"x",
    "<m2m:auth",
    "<m2m:authx>",
    "</m2m:auth>",
    "</m2m:auth >",
    "</m2m:auth",
    "<!-- ",
    " -->",
    "<![CDATA[",
    "]]>",
    "<?pi ",
    "?>",
    "\r",
    "\n",
    "\r\n",
    "P4ss",
    "x",
    "<b/>",
    "\"",
    "'",
    ">",
    "/",
    "<",
    " ",
};

TEST(MaskAuthValuesGenerated, HidesAtLeastWhatThePlainRuleHides) {
    std::mt19937 random(20270101);
    std::uniform_int_distribution<size_t> fragment(0, Fragments.size() - 1);
    std::uniform_int_distribution<int> length(1, 24);
    for (int round = 0; round < 30000; ++round) {
        std::string text;
        for (int count = length(random); count > 0; --count)
            text += Fragments[fragment(random)];
        SCOPED_TRACE(text);

        const std::vector<TSpan> regions = maskedRegions(text);
        // Ties the two entry points together: the string from maskAuthValues must match the
        // pieces. Since withMasked joins touching regions, two masks side by side would fail here.
        ASSERT_EQ(maskAuthValues(text), withMasked(text, regions));
        for (const TSpan& value : plainRuleValues(text)) {
            // An empty value has nothing to hide, and no region is expected for it.
            if (value.start == value.end)
                continue;
            // One region has to contain the whole value. It may be larger, since nested or quoted
            // markup can extend what is masked.
            const bool hidden = std::ranges::any_of(regions, [&value](const TSpan& region) {
                return region.start <= value.start && value.end <= region.end;
            });
            ASSERT_TRUE(hidden) << "in clear: " << text.substr(value.start, value.end - value.start);
        }
        for (const TSpan& region : regions) {
            ASSERT_LT(region.start, region.end);
            ASSERT_EQ(text[region.start - 1], '>');
            // The prefix leaves out the '>' because an end tag with blanks before its bracket,
            // such as "</m2m:auth >", also ends a value.
            const std::string_view rest = std::string_view(text).substr(region.end);
            ASSERT_TRUE(rest.empty() || rest.starts_with("</m2m:auth") || rest[0] == '\r' || rest[0] == '\n')
                << "region ends before: " << rest;
        }
    }
}

class ActivityLog : public testing::Test {
protected:
    // The tests write to the relative LogFileName while logText reads below Dir.path(), so the
    // working directory has to be this folder while a test runs.
    TTempWorkingDir Dir;
    std::string logText() const { return readFileBytes(Dir.path() / LogFileName); }
};

TEST_F(ActivityLog, FirstRecordCreatesTheFileAndLaterOnesAppend) {
    appendLogRecord(LogFileName, "RECEIVER", "https://127.0.0.1:8888/premiumsms/receiver");
    EXPECT_EQ(logText(), record("RECEIVER", "https://127.0.0.1:8888/premiumsms/receiver"));

    appendLogRecord(LogFileName, "REQUEST", "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    appendLogRecord(LogFileName, "RESPONSE", "");
    EXPECT_EQ(logText(), record("RECEIVER", "https://127.0.0.1:8888/premiumsms/receiver") +
                             record("REQUEST", "GET / HTTP/1.1\r\nHost: a\r\n\r\n") + record("RESPONSE", ""));
}

TEST_F(ActivityLog, ANewLogIsPrivateAndAnOldOneKeepsItsMode) {
    appendLogRecord(LogFileName, "RECEIVER", "x");
    struct stat info {};
    ASSERT_EQ(::stat(LogFileName, &info), 0);
    // The mask 0777 drops the file type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Stands for a log that already exists with wider permissions; the next append must not reset
    // them.
    ASSERT_EQ(::chmod(LogFileName, 0644), 0);
    appendLogRecord(LogFileName, "SENDER", "y");
    ASSERT_EQ(::stat(LogFileName, &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(ActivityLog, MasksTheTextButNeverTheTitle) {
    appendLogRecord(LogFileName, "<m2m:auth>title</m2m:auth>",
                    "<m2m:auth type=\"basic\">pass word</m2m:auth>\r\n");
    EXPECT_EQ(logText(),
              record("<m2m:auth>title</m2m:auth>", "<m2m:auth type=\"basic\">********</m2m:auth>\r\n"));
    EXPECT_EQ(logText().find("pass word"), std::string::npos);
}

// Sends the shared unfinished-tag texts through the file path, so a record written without the
// full masking fails here even if the table cases pass.
TEST_F(ActivityLog, APasswordBesideAnUnfinishedTagIsMaskedInTheFile) {
    appendLogRecord(LogFileName, "REQUEST", UnfinishedInnerTag);
    appendLogRecord(LogFileName, "REQUEST", UnfinishedOuterTag);
    EXPECT_EQ(logText(), record("REQUEST", "<m2m:auth type=\"basic\">********</m2m:auth>") +
                             record("REQUEST", "<m2m:auth type=\"hash\">********</m2m:auth>"));
}

TEST_F(ActivityLog, BytesPassUnchanged) {
    // The length is given because the NUL would otherwise end the literal after "a". The tab also
    // separates \xfe from "c", which would be read as another hex digit.
    const std::string bytes = std::string("a\0b\xff\xfe\tc", 7);
    appendLogRecord(LogFileName, "T", bytes);
    EXPECT_EQ(logText(), record("T", bytes));
}

TEST_F(ActivityLog, AFolderOfTheLogsNameFailsWithItsErrno) {
    // A directory under the log's name cannot be opened for writing, which gives EISDIR without
    // depending on the permissions of the user running the test.
    std::filesystem::create_directory(LogFileName);
    try {
        appendLogRecord(LogFileName, "REQUEST", "x");
        // FAIL records the failure and returns from the test, so the handler below is not
        // involved.
        FAIL() << "no error raised";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.ErrorCode, EISDIR);
        EXPECT_NE(std::string(e.what()).find(std::strerror(EISDIR)), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(LogFileName), std::string::npos) << e.what();
    }
}

TEST_F(ActivityLog, AMissingWorkingFolderFails) {
    const std::filesystem::path gone = Dir.path() / "gone";
    std::filesystem::create_directory(gone);
    std::filesystem::current_path(gone);
    std::filesystem::remove(gone);
    // EXPECT_THROW lets the test continue after a failure, so the next line still leaves the
    // deleted folder.
    EXPECT_THROW(appendLogRecord(LogFileName, "REQUEST", "x"), EInOutError);
    std::filesystem::current_path(Dir.path());
}

TEST_F(ActivityLog, AFileLockedByAnotherWriterFailsAndStaysUnchanged) {
    appendLogRecord(LogFileName, "RECEIVER", "first");
    const std::string before = logText();
    // A second open file description conflicts with our own flock like another process would.
    const int other = ::open(LogFileName, O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // The lock belongs to this open description and lasts until its descriptor is closed further
    // down.
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    try {
        appendLogRecord(LogFileName, "REQUEST", "second");
        FAIL() << "no error raised";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.ErrorCode, EWOULDBLOCK);
    }
    // Listing /proc/self/fd opens a descriptor of its own, but it does so in both counts and
    // cancels out, as does the one held in other.
    const auto openFiles = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator{});
    };
    const auto openBefore = openFiles();
    // Repeating the failure makes a leak plain: one descriptor lost per attempt would raise the
    // count by 50.
    for (int attempt = 0; attempt < 50; ++attempt)
        EXPECT_THROW(appendLogRecord(LogFileName, "REQUEST", "second"), EInOutError);
    EXPECT_EQ(openFiles(), openBefore) << "a failed record left its file open";
    ::close(other);
    // Closing the only descriptor of the other description has released its lock, so the append
    // that follows can succeed.
    EXPECT_EQ(logText(), before);
    appendLogRecord(LogFileName, "REQUEST", "second");
    EXPECT_EQ(logText(), before + record("REQUEST", "second"));
}

TEST_F(ActivityLog, AWriterThatMayWaitTakesTheLockOnceItIsFree) {
    const int other = ::open(LogFileName, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    std::promise<void> lockTried;
    // The record waits for the lock, however soon or late the other writer lets go of it.
    std::thread writer([&] {
        lockTried.set_value();
        // The 30 seconds are an upper limit for the wait. An exception leaving this thread would
        // end the process through std::terminate, so a failed wait cannot pass unnoticed.
        appendLogRecord(LogFileName, "REQUEST", "waited", std::chrono::seconds(30));
    });
    // Makes sure the thread has reached its append before the lock is released; the promise does
    // not show whether the append has already met the lock.
    lockTried.get_future().wait();
    ::close(other);
    // The record is complete only after the join, so the file must not be read earlier.
    writer.join();
    EXPECT_EQ(logText(), record("REQUEST", "waited"));
}

TEST_F(ActivityLog, OpeningTheLogCreatesItPrivateAndWritesNothing) {
    openLogFile(LogFileName);
    struct stat info {};
    ASSERT_EQ(::stat(LogFileName, &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 0);
    // A missing folder is an error and is not created on the way.
    EXPECT_THROW(openLogFile("no-such-folder/log.txt"), EInOutError);
}

// Appends `count` records, each retried while the other process holds the lock; the
// lock failures, or minus the errno of another failure.
int appendRecordsRetrying(const std::string& title, int count, const std::string& text) {
    int lockFailures = 0;
    for (int i = 0; i < count; ++i) {
        while (true) {
            try {
                // The running number lets the reader of the log check that no record is lost,
                // repeated or out of order.
                appendLogRecord(LogFileName, title, text + std::to_string(i));
                break;
            } catch (const EInOutError& e) {
                if (e.ErrorCode != EWOULDBLOCK)
                    return -e.ErrorCode;
                ++lockFailures;
            }
        }
    }
    return lockFailures;
}

TEST_F(ActivityLog, TwoProcessesNeverInterleaveRecords) {
    constexpr int Records = 300;
    // Long texts make each record many writes, so an unlocked writer would interleave.
    std::string text;
    for (int line = 0; line < 200; ++line)
        text += "<m2m:auth>secret</m2m:auth> line " + std::to_string(line) + "\r\n";

    std::vector<pid_t> children;
    for (const char* title : {"FIRST", "SECOND"}) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit, so it runs neither the rest of the test nor the
        // fixture's destructor, which would act on the folder the parent still uses.
        if (pid == 0) {
            const int result = appendRecordsRetrying(title, Records, text);
            ::_exit(result < 0 ? -result : 0); // the errno of an unexpected failure
        }
        children.push_back(pid);
    }
    // Both children must have ended before the log is read, or the last records could be missing.
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0) << std::strerror(WEXITSTATUS(status));
    }

    // Masking the text once is enough: the number is added after the final CRLF, outside any auth
    // value, so it passes unchanged.
    const std::string masked = maskAuthValues(text);
    const std::string log = logText();
    int first = 0;
    int second = 0;
    size_t pos = 0;
    while (pos < log.size()) {
        bool matched = false;
        // Each counter is the number of the next record expected from that process. Records of the
        // two may alternate freely, but each process's own must appear in the order 0, 1, 2.
        for (auto [title, counter] : {std::pair{"FIRST", &first}, std::pair{"SECOND", &second}}) {
            const std::string expected = record(title, masked + std::to_string(*counter));
            // The expected record includes the CRLF after the number, so record 1 cannot match the
            // beginning of record 10. A cut-off record at the end of the file fails too.
            if (log.compare(pos, expected.size(), expected) == 0) {
                pos += expected.size();
                ++*counter;
                matched = true;
                break;
            }
        }
        ASSERT_TRUE(matched) << "broken record at byte " << pos;
    }
    EXPECT_EQ(first, Records);
    EXPECT_EQ(second, Records);
}

} // namespace
