// The "Testing" group and the hash calculator of the main window: composing a message,
// sending it, downloading and confirming responses, and computing the hash by hand.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QLineEdit>

#include "Library/unMessage.h"
#include "Library/unStrings.h"
#include "LoopbackServer.h"
#include "ReferenceHash.h"
#include "ScopedEnv.h"
#include "ScopedWindowOverride.h"
#include "TempWorkingDir.h"
#include "tester/Unit1.h"
#include "tester/WindowClock.h"

namespace {

// Has to equal the line that the log writes around each title, since logRecords finds the records
// by it.
const std::string Separator(56, '-');

// 2024-05-06 07:08:09.250 UTC; the tests run with TZ=UTC, so this is also the local time.
constexpr std::chrono::system_clock::time_point PinnedMoment{std::chrono::milliseconds(1714979289250)};
// These two texts are PinnedMoment written out with the 250 milliseconds dropped; change all three
// together.
const std::string PinnedSeconds = "1714979289";
const std::string PinnedTimestamp = "2024-05-06T07:08:09";
constexpr uint32_t PinnedSeed = 20240506;

// The value between <m2m:auth ...> and </m2m:auth>.
std::string authValueOf(const std::string& message) {
    // If the opening tag is absent, the inner find gives npos, the outer search from there gives
    // npos too, and the result is empty.
    const size_t open = message.find('>', message.find("<m2m:auth"));
    const size_t close = message.find("</m2m:auth>");
    if (open == std::string::npos || close == std::string::npos)
        return {};
    return message.substr(open + 1, close - open - 1);
}

struct LogRecord {
    std::string title;
    std::string text;
};

// Records of the activity log: separator, title, separator, then the text up to the next record.
std::vector<LogRecord> logRecords() {
    const std::string content = readFileBytes("Marendolog.txt");
    const std::string head = Separator + "\r\n";
    std::vector<LogRecord> records;
    size_t at = content.find(head);
    while (at != std::string::npos) {
        const size_t titleStart = at + head.size();
        const size_t titleEnd = content.find("\r\n", titleStart);
        // Skips the line end after the title and the second separator line. For a title "RECEIVER"
        // at the start of the file, titleStart is 58, titleEnd 66 and textStart 66 + 2 + 58 = 126.
        const size_t textStart = titleEnd + 2 + head.size();
        size_t next = content.find("\r\n" + head, textStart);
        LogRecord record{content.substr(titleStart, titleEnd - titleStart), {}};
        if (next == std::string::npos) {
            record.text = content.substr(textStart);
        } else {
            // The line end before the next separator still belongs to this text, so it is kept by
            // adding 2. Moving next by the same 2 places the following round exactly on the
            // separator.
            record.text = content.substr(textStart, next + 2 - textStart);
            next += 2;
        }
        records.push_back(record);
        at = next;
    }
    return records;
}

std::vector<std::string> logTitles() {
    std::vector<std::string> titles;
    for (const LogRecord& record : logRecords())
        titles.push_back(record.title);
    return titles;
}

// What the gateway saw of one request.
struct SeenRequest {
    std::string method;
    // Holds the path together with the query, so tests can compare the session id here.
    std::string target;
    std::string body;
    httplib::Headers headers;
};

// A partner gateway on the loopback: takes messages, hands out responses, takes confirmations.
class Gateway final {
public:
    Gateway() {
        // All three routes share this handler, which runs on the server's side while the test goes
        // on, hence the lock. The answer repeats the path without its query, which lets a test
        // tell from the response which route replied.
        const auto record = [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            seen_.push_back({request.method, request.target, request.body, request.headers});
            response.set_content("<ok path=\"" + request.path + "\"/>\n", "text/xml");
        };
        server_.routes().Post("/premiumsms/receiver", record);
        server_.routes().Get("/premiumsms/sender", record);
        server_.routes().Get("/premiumsms/confirm", record);
        // Started last, so that no request can arrive before the routes are registered.
        server_.start();
    }

    [[nodiscard]] std::string url(const std::string& path) const { return server_.url(path); }

    // Returns a copy made under the lock, so the caller can read it without holding the mutex.
    [[nodiscard]] std::vector<SeenRequest> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    LoopbackServer server_;
    std::mutex mutex_;
    std::vector<SeenRequest> seen_;
};

// Runs the real window with its clock, random seed, error box, time zone and directories replaced.
// The replacements are members and so are in place before SetUp builds the window. Tests press the
// buttons and then compare fields, log and gateway with values worked out separately.
class ComposeWindow : public testing::Test {
protected:
    void SetUp() override {
        window = std::make_unique<TfrmMain>();
        window->FormCreate();
        setTextOf(window->ePartnerName, "VantrySMS_01");
        setTextOf(window->ePartnerKey, "partner-secret");
        setTextOf(window->eSuffix, "112233");
        setTextOf(window->ePhoneTo, "+42012345789");
        window->rbhash->setChecked(true);
    }

    // Destroys the window while the replaced clock, error box and environment are still in force.
    void TearDown() override { window.reset(); }

    // The letters that the pinned random source gives first.
    static std::string firstLetters(int32_t count) {
        // Rewinds the global generator that the window also draws from. Calling this between two
        // clicks can change what the second one draws, so tests with several drawing clicks call
        // it after the last of them. A shorter result is a prefix of a longer one.
        RandSeed = PinnedSeed;
        return randomStringL(count);
    }

    // What the window should compose from these fields at the pinned moment and seed.
    static TComposedMessage composedWithPinnedLetters(const TMessageFields& fields) {
        const std::string letters = firstLetters(5);
        // The letters are drawn beforehand and the callback ignores the requested length, so the
        // composition itself does not move the generator.
        return composeMessage(fields, PinnedMoment, [&](int32_t) { return letters; });
    }

    void pointAt(Gateway& gateway) {
        setTextOf(window->eReceiver, gateway.url("/premiumsms/receiver"));
        setTextOf(window->eSender, gateway.url("/premiumsms/sender"));
        setTextOf(window->eConfirm, gateway.url("/premiumsms/confirm"));
    }

    // Must stay ahead of config and data, whose paths are built from it during construction.
    // Members are destroyed in reverse order, so it also outlives them.
    TTempWorkingDir workDir;
    std::vector<std::string> errors;

private:
    ScopedEnv utc{"TZ", "UTC"};
    ScopedEnv config{"XDG_CONFIG_HOME", (workDir.path() / "config").string()};
    ScopedEnv data{"XDG_DATA_HOME", (workDir.path() / "data").string()};
    // Collects the messages in errors, so a test can count them; errors is declared earlier and
    // therefore exists before the callback can run.
    ScopedErrorBox errorBox{[this](const std::string& message) {
        errors.push_back(message);
    }};
    ScopedWindowClock clock{PinnedMoment};
    ScopedRandSeed seed{PinnedSeed};

protected:
    std::unique_ptr<TfrmMain> window;
};

TEST_F(ComposeWindow, HashModeFillsEveryPlaceholderAndCalculateAgrees) {
    Gateway gateway;
    pointAt(gateway);
    // Starts from the opposite choice, so that the switch to POST made by the button can be seen.
    window->rbGET->setChecked(true);
    setTextOf(window->eResult, "stale");

    window->Button2->click();

    const TComposedMessage expected =
        composedWithPinnedLetters({"VantrySMS_01", "partner-secret", "112233", "+42012345789", true});
    // Built by hand as name, colon, seconds and five letters. This checks the composed challenge
    // and, through expectedHash, the value in the message without relying on composeMessage alone.
    const std::string challenge = "VantrySMS_01:" + PinnedSeconds + firstLetters(5);
    const std::string hash = expectedHash("partner-secret", challenge);
    EXPECT_EQ(expected.challenge, challenge);
    EXPECT_EQ(textOf(window->mRequest), expected.message);
    EXPECT_NE(expected.message.find(hash), std::string::npos);
    EXPECT_NE(expected.message.find(PinnedTimestamp), std::string::npos);
    EXPECT_EQ(textOf(window->eUrl), gateway.url("/premiumsms/receiver"));
    EXPECT_TRUE(window->rbPOST->isChecked());
    EXPECT_FALSE(window->rbGET->isChecked());
    EXPECT_EQ(textOf(window->echallenge), challenge);
    EXPECT_EQ(textOf(window->eSecret), "partner-secret");
    // Composing fills a copy; the stored template must keep its placeholders for the next message.
    EXPECT_EQ(window->template_, messageRequestTemplate());

    // Composing sends nothing; it only logs the address.
    EXPECT_TRUE(gateway.seen().empty());
    const std::vector<LogRecord> records = logRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].title, "RECEIVER");
    EXPECT_EQ(records[0].text, gateway.url("/premiumsms/receiver") + "\r\n");

    // The calculator at its default boxes shows the value that went into the message.
    ASSERT_FALSE(window->cbBase64Dec->isChecked());
    ASSERT_TRUE(window->cbBase64Encode->isChecked());
    // Works on the challenge and password that Button2 has just put into the calculator, so
    // nothing is typed here.
    window->Button4->click();
    EXPECT_EQ(textOf(window->eResult), hash);
    EXPECT_TRUE(errors.empty());
}

// Every field gets a different text, so a swapped pair would show. The names of placeholders
// inside the name and password reveal the order of replacement, and the text in ePhoneNumber must
// have no effect on the message.
TEST_F(ComposeWindow, BasicModeReadsEachFieldIntoItsPlace) {
    window->RadioButton2->setChecked(true);
    setTextOf(window->ePartnerName, "name$SUFFIX");
    setTextOf(window->ePartnerKey, "pass$AUTHTYPE");
    setTextOf(window->eSuffix, "suffix");
    setTextOf(window->ePhoneTo, "phone");
    setTextOf(window->ePhoneNumber, "not used");

    window->Button2->click();

    const TComposedMessage expected =
        composedWithPinnedLetters({"name$SUFFIX", "pass$AUTHTYPE", "suffix", "phone", false});
    EXPECT_EQ(textOf(window->mRequest), expected.message);
    // The password goes in before $AUTHTYPE is replaced, so "pass$AUTHTYPE" ends up as
    // "passbasic".
    EXPECT_NE(expected.message.find("<m2m:auth type=\"basic\">passbasic</m2m:auth>"), std::string::npos);
    // The calculator gets the name and the password as typed, in both modes.
    EXPECT_EQ(textOf(window->echallenge), "name$SUFFIX:" + PinnedSeconds + firstLetters(5));
    EXPECT_EQ(textOf(window->eSecret), "pass$AUTHTYPE");
    EXPECT_TRUE(errors.empty());
}

TEST_F(ComposeWindow, EachCompositionStartsFromTheTemplateWithAFreshId) {
    setTextOf(window->mRequest, "edited by hand");
    window->Button2->click();
    const std::string first = textOf(window->mRequest);
    window->Button2->click();
    const std::string second = textOf(window->mRequest);

    // The clock stands still, so just the letters tell the two ids apart. The window goes on
    // drawing where it stopped: the first message gets letters 0 to 4 and the second 5 to 9.
    const std::string letters = firstLetters(10);
    EXPECT_NE(first.find("from-id=\"" + PinnedSeconds + letters.substr(0, 5) + "\""), std::string::npos);
    EXPECT_NE(second.find("from-id=\"" + PinnedSeconds + letters.substr(5, 5) + "\""), std::string::npos);
    EXPECT_EQ(first.find("edited by hand"), std::string::npos);
    EXPECT_EQ(logTitles(), (std::vector<std::string>{"RECEIVER", "RECEIVER"}));
}

TEST_F(ComposeWindow, CalculateHashesTheChallengeAsTypedOrDecoded) {
    // The explicit length keeps the leading zero byte and ends the text at 'd': 5 bytes, a space
    // and 14 characters. The space also ends the escape \xff, which would otherwise take in the
    // digits after it.
    const std::string twentyBytes("\x00\x01\x02\xfe\xff 0123456789abcde", 20);
    struct Case {
        const char* name;
        std::string secret, challenge;
        bool decode;
        // The bytes the hash must cover, after decoding where that is asked for. In "SGVs:bG8h"
        // the colon is dropped, and "SGVs" and "bG8h" decode to "Hel" and "lo!".
        std::string message;
    };
    const std::vector<Case> cases = {
        {"as typed", "secret", "VantrySMS_01:1714979289ABCDE", false, "VantrySMS_01:1714979289ABCDE"},
        {"Base64 of twenty bytes", "secret", opensslBase64(twentyBytes), true, twentyBytes},
        {"foreign characters skipped", "secret", "SGVs:bG8h", true, "Hello!"},
        {"empty password and challenge", "", "", false, ""},
        {"empty challenge decoded", "x", "", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setTextOf(window->eSecret, c.secret);
        setTextOf(window->echallenge, c.challenge);
        window->cbBase64Dec->setChecked(c.decode);
        setTextOf(window->eResult, "left over from before");

        window->Button4->click();
        const std::string once = textOf(window->eResult);
        // Changing the result between two clicks shows that it is output only: the second click
        // must give the same hash again.
        setTextOf(window->eResult, "something else");
        window->Button4->click();

        EXPECT_EQ(once, expectedHash(c.secret, c.message));
        EXPECT_EQ(textOf(window->eResult), once);
        EXPECT_EQ(textOf(window->eSecret), c.secret);
        EXPECT_EQ(textOf(window->echallenge), c.challenge);
    }
    // Calculating by hand must leave no trace in the activity log.
    EXPECT_FALSE(std::filesystem::exists("Marendolog.txt"));
}

// A challenge whose digest under `key` has its first zero byte at `zeroAt` (20: none at all).
std::string challengeWithFirstZeroAt(const std::string& key, size_t zeroAt) {
    // Tries numbered challenges until one fits, with no upper limit. A given position from 0 to 19
    // comes up about once in 256 tries or a little less often, so a few hundred rounds are normal.
    // A zeroAt above 20 can never match and would loop forever.
    for (int n = 0;; ++n) {
        const std::string challenge = "challenge-" + std::to_string(n);
        if (opensslHmacSha1(key, challenge).find('\0') == (zeroAt == 20 ? std::string::npos : zeroAt))
            return challenge;
    }
}

TEST_F(ComposeWindow, RawOutputShowsTheDigestBytesUpToTheFirstZero) {
    window->cbBase64Encode->setChecked(false);
    setTextOf(window->eSecret, "k");
    // Covers a digest without a zero byte, one cut after seven bytes, and one that starts with
    // zero and so shows an empty field.
    for (const size_t zeroAt : {size_t{20}, size_t{7}, size_t{0}}) {
        SCOPED_TRACE(zeroAt);
        const std::string challenge = challengeWithFirstZeroAt("k", zeroAt);
        setTextOf(window->echallenge, challenge);

        window->Button4->click();

        const std::string digest = opensslHmacSha1("k", challenge);
        // Latin-1 maps each character up to U+00FF to one byte, which turns the shown text back
        // into digest bytes. The length check on the text below confirms one character per byte.
        const QByteArray shown = window->eResult->text().toLatin1();
        EXPECT_EQ(std::string(shown.constData(), static_cast<size_t>(shown.size())),
                  digest.substr(0, zeroAt));
        EXPECT_EQ(static_cast<size_t>(window->eResult->text().size()), zeroAt);
    }
}

TEST_F(ComposeWindow, PostAMessageThenStartSendsTheComposedBytes) {
    Gateway gateway;
    pointAt(gateway);
    setTextOf(window->mHeaders, "X-Partner: alpha\r\nX-Trace: 42\r\n");

    window->Button2->click();
    // Must be read before bGo is pressed, because sending puts the template back into mRequest.
    const std::string composed = textOf(window->mRequest);
    const std::string hash = authValueOf(composed);
    // Base64 turns the 20 digest bytes into 28 characters. Stopping here on an empty value
    // matters, since searching for an empty text succeeds everywhere and the checks on the view
    // and the log would mean nothing.
    ASSERT_EQ(hash.size(), 28u);
    window->bGo->click();

    const std::vector<SeenRequest> seen = gateway.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/premiumsms/receiver");
    EXPECT_EQ(seen[0].body, composed);
    // Gives a readable text for an absent header instead of dereferencing the end iterator.
    const auto header = [&](const char* name) {
        const auto found = seen[0].headers.find(name);
        return found == seen[0].headers.end() ? std::string("(missing)") : found->second;
    };
    EXPECT_EQ(header("X-Partner"), "alpha");
    EXPECT_EQ(header("X-Trace"), "42");

    // The view shows the request as sent; the log keeps it with the hash masked.
    EXPECT_NE(window->mRequestData->text().find(hash), std::string::npos);
    EXPECT_NE(window->mResponse->text().find("<ok path=\"/premiumsms/receiver\"/>"), std::string::npos);
    const std::vector<LogRecord> records = logRecords();
    // One record comes from composing and two from sending.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].title, "RECEIVER");
    EXPECT_EQ(records[1].title, "REQUEST");
    EXPECT_EQ(records[2].title, "RESPONSE");
    EXPECT_NE(records[1].text.find("<m2m:auth type=\"hash\">********</m2m:auth>"), std::string::npos);
    EXPECT_EQ(records[1].text.find(hash), std::string::npos);
    EXPECT_NE(records[1].text.find("from-client=\"VantrySMS_01\""), std::string::npos);
    EXPECT_EQ(textOf(window->mRequest), messageRequestTemplate());
    EXPECT_TRUE(errors.empty());
}

TEST_F(ComposeWindow, DownloadThenConfirmShareTheSessionId) {
    Gateway gateway;
    pointAt(gateway);

    window->Button1->click();
    // Computed after the download has drawn its ten letters; the confirmation reuses lastid and
    // draws none.
    const std::string session = firstLetters(10);
    EXPECT_EQ(window->lastid, session);
    EXPECT_TRUE(window->rbGET->isChecked());
    EXPECT_EQ(textOf(window->eUrl), gateway.url("/premiumsms/sender") + "?session=" + session);
    window->Button3->click();
    EXPECT_EQ(textOf(window->eUrl), gateway.url("/premiumsms/confirm") + "?session=" + session);

    const std::vector<SeenRequest> seen = gateway.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/premiumsms/sender?session=" + session);
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].target, "/premiumsms/confirm?session=" + session);

    const std::vector<LogRecord> records = logRecords();
    std::vector<std::string> titles;
    for (const LogRecord& record : records)
        titles.push_back(record.title);
    // Each button logs its address before the request and response of the same action, which gives
    // two groups of three.
    EXPECT_EQ(titles,
              (std::vector<std::string>{"SENDER", "REQUEST", "RESPONSE", "CONFIRM", "REQUEST", "RESPONSE"}));
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records[0].text, gateway.url("/premiumsms/sender") + "?session=" + session + "\r\n");
    EXPECT_EQ(records[3].text, gateway.url("/premiumsms/confirm") + "?session=" + session + "\r\n");
    EXPECT_NE(records[5].text.find("<ok path=\"/premiumsms/confirm\"/>"), std::string::npos);
    EXPECT_EQ(textOf(window->mRequest), messageRequestTemplate());
    EXPECT_TRUE(errors.empty());
}

TEST_F(ComposeWindow, ConfirmUsesTheLatestDownloadOrNothing) {
    Gateway gateway;
    pointAt(gateway);

    // No id exists yet, so the request still goes out, with an empty session value.
    window->Button3->click(); // before any download
    window->Button1->click();
    const std::string first = window->lastid;
    window->Button1->click();
    const std::string second = window->lastid;
    window->Button3->click();
    window->Button3->click();

    // Twenty letters cover two downloads of ten. The rewind comes after all clicks, so it cannot
    // disturb the ids the window drew.
    const std::string letters = firstLetters(20);
    EXPECT_EQ(first, letters.substr(0, 10));
    EXPECT_EQ(second, letters.substr(10, 10));
    std::vector<std::string> targets;
    for (const SeenRequest& request : gateway.seen())
        targets.push_back(request.target);
    // The last two entries are equal because confirming does not use up the id.
    EXPECT_EQ(targets, (std::vector<std::string>{
                           "/premiumsms/confirm?session=",
                           "/premiumsms/sender?session=" + first,
                           "/premiumsms/sender?session=" + second,
                           "/premiumsms/confirm?session=" + second,
                           "/premiumsms/confirm?session=" + second,
                       }));
}

TEST_F(ComposeWindow, DownloadWhoseRequestFailsStillReplacesTheId) {
    // Nothing listens on this port, so the connection fails. The log still gets its RESPONSE
    // record, the failure raises no error box, and the new id is already stored.
    setTextOf(window->eSender,
              "http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/premiumsms/sender");
    window->Button1->click();
    EXPECT_EQ(window->lastid, firstLetters(10));
    EXPECT_EQ(logTitles(), (std::vector<std::string>{"SENDER", "REQUEST", "RESPONSE"}));
    EXPECT_TRUE(errors.empty());
}

TEST_F(ComposeWindow, AFailingLogStopsTheActionBeforeItComposesOrSends) {
    Gateway gateway;
    pointAt(gateway);
    // A directory with the log's name makes it impossible to open the log as a file for writing.
    std::filesystem::create_directory("Marendolog.txt");
    const std::string challengeBefore = textOf(window->echallenge);

    window->Button2->click();
    ASSERT_EQ(errors.size(), 1u);
    // The address is filled in before the log is written, so it changes; the message and the
    // challenge come later and keep their old values.
    EXPECT_EQ(textOf(window->eUrl), gateway.url("/premiumsms/receiver"));
    EXPECT_EQ(textOf(window->mRequest), messageRequestTemplate());
    EXPECT_EQ(textOf(window->echallenge), challengeBefore);

    window->Button1->click();
    window->Button3->click();
    // One error for each of the three clicks; the download and the confirmation stop before any
    // request leaves.
    EXPECT_EQ(errors.size(), 3u);
    EXPECT_TRUE(gateway.seen().empty());
}

} // namespace
