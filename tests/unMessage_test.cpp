// Composition of a message request from the partner's fields, a moment and random letters.
#include "Library/unMessage.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Library/unStrings.h"
#include "ReferenceHash.h"
#include "ScopedEnv.h"
#include "ScopedOverride.h"

namespace {

// 2024-05-06 07:08:09.250 UTC; the tests run with TZ=UTC, so this is also the local time.
constexpr std::chrono::system_clock::time_point PinnedMoment{std::chrono::milliseconds(1714979289250)};
// The 250 milliseconds of PinnedMoment are cut off: 1714979289250 / 1000 gives 1714979289, and the
// time stamp below likewise stops at whole seconds.
const std::string PinnedSeconds = "1714979289";
const std::string PinnedTimestamp = "2024-05-06T07:08:09";

// The message the template becomes with these values, written out by hand.
std::string expectedMessage(const std::string& partner, const std::string& id, const std::string& timestamp,
                            const std::string& authType, const std::string& pass, const std::string& suffix,
                            const std::string& msisdn) {
    // Values go in exactly as given, without XML escaping, so a test can pass placeholder names or
    // raw markup characters and compare byte for byte.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
           "<m2m:request xmlns:m2m=\"http://www.q-fone.example/public/m2m-framework.xs\" from-client=\"" +
           partner + "\" from-id=\"" + id + "\" timestamp=\"" + timestamp + "\">\r\n\t<m2m:auth type=\"" +
           authType + "\">" + pass +
           "</m2m:auth>\r\n"
           "\t<sms:action xmlns:sms=\"http://www.q-fone.example/public/sms.xs\">\r\n"
           "\t\t<sms:cfg category=\"x-gen.fire\"/>\r\n"
           "\t\t<sms:out suffix=\"" +
           suffix +
           "\" reports=\"all\">\r\n"
           "\t\t\t<sms:text intruder=\"true\">This is a test SMS sent from Praha  through "
           "Q-fone</sms:text>\r\n"
           "\t\t\t<sms:rcpt msisdn=\"" +
           msisdn + "\"/>\r\n\t\t</sms:out>\r\n\t</sms:action>\r\n</m2m:request>\r\n";
}

// A random source that always gives the same letters and counts how it was asked.
struct FixedLetters {
    std::string letters;
    std::vector<int32_t> asked;

    // The returned function keeps a pointer to this object, so the object must outlive it and stay
    // in place. The count is recorded but does not shape the answer; the letters have to be given
    // in the length the test wants.
    TRandomLetters source() {
        return [this](int32_t count) {
            asked.push_back(count);
            return letters;
        };
    }
};

class ComposeMessage : public testing::Test {
protected:
    // Set before each test body runs, because the time stamp follows the local zone; two hours
    // east of UTC it would read 09:08:09 and miss PinnedTimestamp.
    ScopedEnv utc{"TZ", "UTC"};
};

TEST(hmac_sha2, IsBase64OfHmacSha1KeyedWithTheFirstArgument) {
    // Covers an empty key, zero bytes that a C string would cut short, and a 100-byte key, which
    // is longer than the 64-byte block of SHA-1.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"key", "The quick brown fox jumps over the lazy dog"},
        {"", ""},
        {std::string("k\0y", 3), std::string("d\0\xff", 3)},
        {std::string(100, 'K'), "a key longer than one block is hashed first"},
    };
    for (const auto& [key, data] : cases) {
        const std::string value = hmac_sha2(key, data);
        EXPECT_EQ(value, expectedHash(key, data));
        // A SHA-1 digest has 20 bytes: six groups of three and two left over, so Base64 gives 7 *
        // 4 = 28 characters, the last one padding.
        EXPECT_EQ(value.size(), 28u);
        EXPECT_EQ(value.back(), '=');
    }
    // A fixed result that does not depend on expectedHash, so a mistake shared by both
    // calculations would still show.
    EXPECT_EQ(hmac_sha2("key", "The quick brown fox jumps over the lazy dog"),
              "3nybhbi3iqa8ino29wqQcBydtNk=");
    EXPECT_NE(hmac_sha2("a", "b"), hmac_sha2("b", "a"));
}

TEST(messageRequestTemplate, HoldsEachPlaceholderOnceWithCrLfLineEnds) {
    const std::string& text = messageRequestTemplate();
    // The quote after $ID and the bracket after $PASS tie the search to the spot where the value
    // has to end.
    for (const char* placeholder :
         {"$TIMESTAMP", "$ID\"", "$PARTNERNAME", "$SUFFIX", "$MSISDN", "$PASS<", "$AUTHTYPE"}) {
        SCOPED_TRACE(placeholder);
        const size_t at = text.find(placeholder);
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(text.find(placeholder, at + 1), std::string::npos);
    }
    // Filling each placeholder with its own name gives back the template, which ties
    // expectedMessage to it for the tests below.
    EXPECT_EQ(text, expectedMessage("$PARTNERNAME", "$ID", "$TIMESTAMP", "$AUTHTYPE", "$PASS", "$SUFFIX",
                                    "$MSISDN"));
}

TEST_F(ComposeMessage, HashModeFillsEveryPlaceholder) {
    FixedLetters random{"QWERT", {}};
    const TComposedMessage composed = composeMessage(
        {"VantrySMS_01", "partner-secret", "112233", "+42012345789", true}, PinnedMoment, random.source());

    // The id is the whole seconds followed by the letters, 1714979289QWERT here. The challenge
    // puts the partner name and a colon before it, and the hash is taken over that challenge with
    // the secret as key.
    const std::string id = PinnedSeconds + "QWERT";
    EXPECT_EQ(composed.id, id);
    EXPECT_EQ(composed.challenge, "VantrySMS_01:" + id);
    const std::string hash = expectedHash("partner-secret", "VantrySMS_01:" + id);
    EXPECT_EQ(composed.message,
              expectedMessage("VantrySMS_01", id, PinnedTimestamp, "hash", hash, "112233", "+42012345789"));
    // Five letters, drawn once.
    EXPECT_EQ(random.asked, std::vector<int32_t>{5});
}

TEST_F(ComposeMessage, TheProgramsRandomSourceGivesTheIdLetters) {
    const ScopedRandSeed seed(20240506);
    const std::string letters = randomStringL(5);
    // The draw above moved the seed on; putting it back makes composeMessage draw the same five
    // letters.
    RandSeed = 20240506;
    const TComposedMessage composed = composeMessage({}, PinnedMoment, randomStringL);
    EXPECT_EQ(composed.id, PinnedSeconds + letters);
    // Ten digits and five capital letters with present-day clocks.
    EXPECT_EQ(composed.id.size(), 15u);

    // Another moment gives another id and time stamp.
    const TComposedMessage later = composeMessage({}, PinnedMoment + std::chrono::seconds(1), randomStringL);
    // The seed has moved on here, so the letters are not predicted and just the ten digits of the
    // seconds are compared.
    EXPECT_EQ(later.id.substr(0, 10), "1714979290");
    EXPECT_NE(later.message.find("timestamp=\"2024-05-06T07:08:10\""), std::string::npos);
}

TEST_F(ComposeMessage, BasicModeEmptyFieldsAndPlaceholderLookalikes) {
    // The phone has no expected counterpart because none of the cases changes it on the way into
    // the message.
    struct Case {
        const char* name;
        bool hash;
        std::string partner, key, suffix, phone;
        std::string expectedPartner, expectedPass, authType, expectedSuffix;
    };
    const std::string id = PinnedSeconds + "ABCDE";
    // Placeholders are filled one after another over the whole text, so a value put in early is
    // searched again for the later ones. A name of A$SUFFIXB with suffix 77 ends as A77B, while
    // $ID in the suffix stays because the id was filled before. The hash still covers the name as
    // typed.
    const std::vector<Case> cases = {
        {"basic mode puts the password as typed", false, "P", "pw&<\"x\">", "1", "2", "P", "pw&<\"x\">",
         "basic", "1"},
        {"basic mode with an empty password", false, "P", "", "1", "2", "P", "", "basic", "1"},
        {"hash mode with every field empty", true, "", "", "", "", "", expectedHash("", ":" + id), "hash",
         ""},
        {"a later placeholder in the name is rewritten", true, "A$SUFFIXB", "k", "77", "5", "A77B",
         expectedHash("k", "A$SUFFIXB:" + id), "hash", "77"},
        {"an earlier placeholder in a field stays as typed", true, "N", "k", "$ID$TIMESTAMP", "5", "N",
         expectedHash("k", "N:" + id), "hash", "$ID$TIMESTAMP"},
        // The type is filled after the password, the recipient before it.
        {"a basic password holding the type and the recipient placeholders", false, "N",
         "a$AUTHTYPEb$MSISDNc", "1", "5", "N", "abasicb$MSISDNc", "basic", "1"},
        {"blanks and characters outside ASCII are kept", false, " N ", " k ", "s\xc3\xa9", " 5", " N ", " k ",
         "basic", "s\xc3\xa9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixedLetters random{"ABCDE", {}};
        const TComposedMessage composed =
            composeMessage({c.partner, c.key, c.suffix, c.phone, c.hash}, PinnedMoment, random.source());

        EXPECT_EQ(composed.message, expectedMessage(c.expectedPartner, id, PinnedTimestamp, c.authType,
                                                    c.expectedPass, c.expectedSuffix, c.phone));
        // The challenge keeps the name as typed.
        EXPECT_EQ(composed.challenge, c.partner + ":" + id);
    }
}

TEST_F(ComposeMessage, StartsFromTheTemplateItIsGiven) {
    FixedLetters random{"ZZZZZ", {}};
    const TComposedMessage composed =
        composeMessage({"P", "k", "s", "m", false}, PinnedMoment, random.source(),
                       "$ID|$PASS|$AUTHTYPE|$ID|no placeholder here");
    // $ID stands twice in this template and both are filled. The partner, suffix and phone have no
    // placeholder here and simply do not appear.
    EXPECT_EQ(composed.message,
              PinnedSeconds + "ZZZZZ|k|basic|" + PinnedSeconds + "ZZZZZ|no placeholder here");
}

} // namespace
