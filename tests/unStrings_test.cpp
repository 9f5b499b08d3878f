/*
 * Checks the text helpers: splitting and masking addresses, cutting text by a count, replacing
 * placeholders and drawing random letters. Most tests walk a table and add the input to the
 * message, so a failure names its case. The letter tests share the global RandSeed, which every
 * draw moves on; they therefore set it first and use a fixture that puts it back.
 */
#include "Library/unStrings.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ScopedOverride.h"

namespace {

// The port is text, not a number, because the splitter hands on what it finds, even an empty port
// or "1:2".
struct UrlCase {
    std::string url;
    std::string host;
    std::string port;
    std::string data;
};

TEST(UrlSplitter, CutsAddressesIntoHostPortAndData) {
    const std::vector<UrlCase> cases = {
        {"http://myhost/a/b?x=1", "myhost", "80", "/a/b?x=1"},
        {"https://myhost", "myhost", "443", "/"},
        {"HTTPS://MyHost:8443/p", "MyHost", "8443", "/p"},
        {"HtTp://MyHost/P", "MyHost", "80", "/P"},
        {"myhost:8080/p", "myhost", "8080", "/p"},
        {"myhost", "myhost", "80", "/"},
        {"https://myhost:/p", "myhost", "443", "/p"},
        {"http://myhost:/p", "myhost", "80", "/p"},
        {"http://myhost?x=1", "myhost", "80", "/?x=1"},
        {"http://gw.example?next=a:1", "gw.example", "80", "/?next=a:1"},
        {"http://gw.example:8080?next=a:1", "gw.example", "8080", "/?next=a:1"},
        {"http://gw.example#part:1", "gw.example", "80", "/#part:1"},
        {"http://user:pw@gw.example/x", "gw.example", "80", "/x"},
        {"https://a@b:c@gw.example:8443", "gw.example", "8443", "/"},
        {"http://gw.example/mail@x:1", "gw.example", "80", "/mail@x:1"},
        {"ftp://myhost/f", "ftp", "", "//myhost/f"},
        {"htps://myhost:8443/f", "htps", "", "//myhost:8443/f"},
        {"/p", "", "80", "/p"},
        {"", "", "80", "/"},
        {"https://", "", "443", "/"},
        {"https:/", "https", "80", "/"},
        {"http://h:1:2/x:y", "h", "1:2", "/x:y"},
        {"https://[::1]:8443/p", "[::1]", "8443", "/p"},
        {"https://[::1]/p", "[::1]", "443", "/p"},
        {"http://[::1]", "[::1]", "80", "/"},
        {"http://[fe80::1%25eth0]:81?q", "[fe80::1%25eth0]", "81", "/?q"},
        {"https://[::1]:/p", "[::1]", "443", "/p"},
    };
    for (const auto& c : cases) {
        // Filled beforehand so that an output the splitter forgets to set fails the comparison,
        // even where empty text is expected.
        std::string host = "stale", port = "stale", data = "stale";
        vtUrlSplitter(c.url, host, port, data);
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_EQ(data, c.data) << c.url;
    }
}

TEST(UrlSplitter, TellsTheSchemeAndWhetherUserInformationCameAndMasksIt) {
    // Here foreign means that a scheme other than http or https stands before "://".
    struct SchemeCase {
        std::string url;
        std::string scheme;
        bool foreign;
        bool userInfo;
        std::string masked; // empty: the address as it is
    };
    // "1abc" is no scheme because it starts with a digit. The mask covers everything up to the
    // last @ before the path, so "P@ss@h" leaves no part of the password. An empty user before the
    // @ still counts. For ftp the flag stays false, yet the address is masked.
    const std::vector<SchemeCase> cases = {
        {"http://h/", "http", false, false, ""},
        {"HTTPS://h/", "https", false, false, ""},
        {"h:8080/p", "", false, false, ""},
        {"ftp://h/f", "ftp", true, false, ""},
        {"HtPs://h", "htps", true, false, ""},
        {"svn+ssh://h", "svn+ssh", true, false, ""},
        {"1abc://h", "", false, false, ""},
        {"://h", "", false, false, ""},
        {"http://user:pw@h/", "http", false, true, "http://********@h/"},
        {"https://@h/", "https", false, true, "https://********@h/"},
        {"https://VantrySMS_01:P@ss@h:8443/premiumsms/receiver?a=b", "https", false, true,
         "https://********@h:8443/premiumsms/receiver?a=b"},
        {"ftp://user:pw@h/f", "ftp", true, false, "ftp://********@h/f"}, // refused by its scheme
        {"user:pw@h:8080/p", "", false, true, "********@h:8080/p"},
        {"https://user:pw@h", "https", false, true, "https://********@h"},
        {"https://user:pw@h#x@y", "https", false, true, "https://********@h#x@y"},
        {"http://h/a@b", "http", false, false, ""},
        {"http://h?a@b", "http", false, false, ""},
        {"http://h#a@b", "http", false, false, ""},
    };
    for (const auto& c : cases) {
        const TUrlParts parts = splitUrl(c.url);
        EXPECT_EQ(parts.scheme, c.scheme) << c.url;
        EXPECT_EQ(parts.foreignScheme, c.foreign) << c.url;
        EXPECT_EQ(parts.hasUserInfo, c.userInfo) << c.url;
        EXPECT_EQ(maskedAddress(c.url), c.masked.empty() ? c.url : c.masked) << c.url;
    }
    // Text before the scheme does not hide the password from the mask.
    EXPECT_EQ(maskedAddress(" https://u:secret@h/"), " https://********@h/");
}

// A count below zero acts as zero and one beyond the end as the full length. For "abcdef", 2 gives
// "ab" and "cdef", and 7 gives the whole text and nothing.
TEST(TextCutting, LeftstrAndChopfrontBoundaries) {
    EXPECT_EQ(leftstr("abcdef", 2), "ab");
    EXPECT_EQ(chopfront("abcdef", 2), "cdef");
    EXPECT_EQ(leftstr("abcdef", 0), "");
    EXPECT_EQ(chopfront("abcdef", 0), "abcdef");
    EXPECT_EQ(leftstr("abcdef", -1), "");
    EXPECT_EQ(chopfront("abcdef", -1), "abcdef");
    EXPECT_EQ(leftstr("abcdef", 6), "abcdef");
    EXPECT_EQ(leftstr("abcdef", 7), "abcdef");
    EXPECT_EQ(chopfront("abcdef", 6), "");
    EXPECT_EQ(chopfront("abcdef", 7), "");
    EXPECT_EQ(leftstr("", 3), "");
    EXPECT_EQ(chopfront("", 3), "");
    // The length is given because a plain literal would end at its zero byte.
    EXPECT_EQ(chopfront(std::string("a\0b", 3), 1), std::string("\0b", 2));
}

TEST(TextCutting, LeftstrThenChopfrontGivesTheText) {
    const std::string s("key\0path\\x", 10);
    // Whatever the count, the two parts must meet without gap or overlap. The cast matters:
    // compared with an unsigned size, -2 would turn into a huge number and the loop would never
    // run.
    for (int32_t num = -2; num <= static_cast<int32_t>(s.size()); ++num)
        EXPECT_EQ(leftstr(s, num) + chopfront(s, num), s) << num;
}

// Fields stand in the order of the call: the text to find, its replacement, the subject, and then
// the expected result.
struct ReplaceCase {
    std::string mit;
    std::string mire;
    std::string hol;
    std::string result;
};

TEST(StrReplace, ReplacesEveryOccurrenceOnce) {
    // The search goes on behind the inserted text, so "a" to "ba" in "aa" ends as "baba" instead
    // of running on. Matches do not overlap: "aa" in "aaa" is replaced once and the last a stays.
    // An empty search text changes nothing.
    const std::vector<ReplaceCase> cases = {
        {"$ID", "123", "id=$ID;", "id=123;"},
        {"$ID", "123", "no placeholder", "no placeholder"},
        {"longer than", "x", "short", "short"},
        {"", "x", "subject", "subject"},
        {"a", "x", "", ""},
        {"$id", "x", "$ID", "$ID"},
        {"ab", "x", "abab", "xx"},
        {"a", "ba", "aa", "baba"},
        {"aa", "b", "aaa", "ba"},
        {"a", "aa", "aaa", "aaaaaa"},
        {"$A", "$B", "$A$B", "$B$B"},
        {"x", "", "xaxbx", "ab"},
        {"abc", "Z", "abc", "Z"},
        {std::string("\0", 1), "0", std::string("a\0b\0", 4), "a0b0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(strReplace(c.mit, c.mire, c.hol), c.result) << c.mit << " -> " << c.mire << " in " << c.hol;
}

TEST(StrReplace, FillsTemplateOnePlaceholderAtATime) {
    // A value that holds another placeholder's name is changed only by the later call.
    std::string text = "<id>$ID</id><t>$TIME</t>";
    text = strReplace("$ID", "v$TIME", text);
    EXPECT_EQ(text, "<id>v$TIME</id><t>$TIME</t>");
    // Replaces both the template's own placeholder and the one that came in with the value.
    // Callers who must keep a value as it is have to mind the order of their calls.
    text = strReplace("$TIME", "12:00", text);
    EXPECT_EQ(text, "<id>v12:00</id><t>12:00</t>");
}

// The generator as it is defined: state := state * 134775813 + 1 (mod 2^32); a draw from
// 0 to n - 1 is the upper half of the 64-bit product state * n.
std::string lettersFromDefinition(uint32_t state, int count) {
    std::string letters;
    for (int i = 0; i < count; ++i) {
        // From state 0 the next states are 1 and 134775814; times 26 both stay below 2^32, so the
        // first two letters are A.
        state = static_cast<uint32_t>((uint64_t{state} * 134775813ULL + 1ULL) & 0xFFFFFFFFULL);
        // The state is below 2^32, so the shifted product is at most 25 and the letter never
        // passes Z.
        letters += static_cast<char>('A' + ((uint64_t{state} * 26ULL) >> 32));
    }
    return letters;
}

// The tests seed and draw the generator as they please; its state comes back afterwards.
class RandomLetters : public testing::Test {
    // Built before the test body and destroyed after it, also when an ASSERT leaves the body
    // early.
    ScopedRandSeed keep{RandSeed};
};

// These fixed texts do not depend on lettersFromDefinition, so a mistake made both there and in
// the library would still show.
TEST_F(RandomLetters, PinnedStateGivesKnownSequence) {
    RandSeed = 12345;
    EXPECT_EQ(randomString(), "KHCOQILCAY");
    RandSeed = 86399999;
    EXPECT_EQ(randomStringL(5), "SZIGD");
}

TEST_F(RandomLetters, FollowTheGeneratorAcrossCalls) {
    for (const uint32_t seed : {0U, 1U, 42U, 0x7FFFFFFFU, 0xFFFFFFFFU, 86399999U}) {
        RandSeed = seed;
        // 25 letters are the 5, 10 and 10 drawn below. The calls with 0 and -3 between them must
        // not move the state, or the last ten letters would differ.
        const std::string expected = lettersFromDefinition(seed, 25);
        std::string drawn = randomStringL(5);
        drawn += randomString();
        drawn += randomStringL(0);
        drawn += randomStringL(-3);
        drawn += randomStringL(10);
        EXPECT_EQ(drawn, expected) << "seed " << seed;
    }
}

TEST_F(RandomLetters, OnlyCapitalLetters) {
    RandSeed = 777;
    const std::string letters = randomStringL(10000);
    ASSERT_EQ(letters.size(), 10000U);
    for (const char c : letters)
        ASSERT_TRUE(c >= 'A' && c <= 'Z') << static_cast<int>(c);
    // Finding both ends of the alphabet shows that the draw reaches 0 and 25, which the range
    // check alone would not.
    EXPECT_NE(letters.find('A'), std::string::npos);
    EXPECT_NE(letters.find('Z'), std::string::npos);
    EXPECT_EQ(randomStringL(0), "");
    EXPECT_EQ(randomStringL(-3), "");
    EXPECT_EQ(randomString().size(), 10U);
}

TEST_F(RandomLetters, SeedIsTheUtcMillisecondOfTheDay) {
    using namespace std::chrono;
    // 2008-03-01 09:05:07.800 UTC
    randomize(system_clock::time_point(milliseconds(1204362307800LL)));
    // The expected value is 32707800, the milliseconds since midnight; the date plays no part.
    EXPECT_EQ(RandSeed, ((9U * 60 + 5) * 60 + 7) * 1000 + 800);
    randomize(system_clock::time_point(milliseconds(86400000LL * 5 - 1)));
    EXPECT_EQ(RandSeed, 86399999U);
    // Before 1970 the time of day still counts from midnight.
    randomize(system_clock::time_point(milliseconds(-1)));
    // A plain remainder of -1 would be negative; counted from the midnight before, it is the last
    // millisecond of that day.
    EXPECT_EQ(RandSeed, 86399999U);
}

} // namespace
