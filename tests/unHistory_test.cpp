// The history of exchanges: the store (bounds, search, exact bytes, files), and entries made
// from real requests against loopback servers (masking, failures, times).
#include "Library/unHistory.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "Components/Coders/coders.h"
#include "FileBytes.h"
#include "Library/unHTTPClient.h"
#include "LoopbackServer.h"
#include "ScriptedServer.h"
#include "TempDir.h"

namespace {

// Status goes only into the status field and the status line; the reason and outcome stay "OK" and
// "ok" whatever the status. An entry made with 404 is therefore still found by the word "ok", and
// the filter tests rely on that. Ids, suite fields and error fields are left for the caller to
// set.
THistoryRecord recordOf(const std::string& url, const std::string& responseBody, int status = 200) {
    THistoryRecord r;
    r.startedUtc = "2026-12-16T11:58:49.123Z";
    r.startedLocal = "2026-12-16 12:58:49.123 +0100";
    r.action = "console";
    r.method = "GET";
    r.url = url;
    r.requestHeaders = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    r.responseHeaders = "HTTP/1.1 " + std::to_string(status) + " OK\r\n\r\n";
    r.responseBody = responseBody;
    r.status = status;
    r.reason = "OK";
    r.outcome = "ok";
    return r;
}

// The order of the rows is kept, so comparing with a list of ids checks the sorting, newest first,
// as well as the selection.
std::vector<int64_t> idsOf(const std::vector<THistoryRow>& rows) {
    std::vector<int64_t> ids;
    for (const THistoryRow& row : rows)
        ids.push_back(row.id);
    return ids;
}

// The mask drops the file type bits and leaves the permissions. A path that cannot be examined
// gives 0, which matches none of the modes expected here. stat follows links, so for a link this
// is the mode of its target.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

class HistoryStore : public testing::Test {
protected:
    TempDir dir;
    // Must stay declared after dir, whose path it uses while the fixture is built. This only names
    // the file: creating it and its folder is left to the store or to the test.
    std::filesystem::path file = dir.path() / "Vantry" / "history.db";
};

TEST_F(HistoryStore, KeepsEveryByteAndMakesAPrivateFile) {
    THistoryStore store(file);
    // The explicit length matters: without it the string would end at the first zero byte and hold
    // just "bin". The text has 13 bytes, and the 14th is the literal's own closing zero, so a zero
    // at the very end must survive too.
    THistoryRecord r = recordOf("http://127.0.0.1/a", std::string("bin\0ary\xff\r\nend", 14));
    r.requestBody = std::string("\0\x01\x02", 3);
    r.extraHeaders = "X-One: 1\r\n";
    r.errorCode = 12030;
    r.errorText = "ERROR_INTERNET_CONNECTION_ABORTED";
    r.firstByteMs = 7;
    r.totalMs = 9;
    r.messageId = "1797422957MXLHY";
    r.sessionId = "IDDKRCTRUV";
    r.note = "a note";
    r.acceptedPublicKey = "Ldu0UVLyiy52c4aIn35dBSPRHCCuABm0U8R02G+LHRs=";
    const int64_t id = store.add(r);

    const std::optional<THistoryRecord> back = store.record(id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->responseBody, r.responseBody);
    EXPECT_EQ(back->requestBody, r.requestBody);
    EXPECT_EQ(back->extraHeaders, r.extraHeaders);
    EXPECT_EQ(back->requestHeaders, r.requestHeaders);
    EXPECT_EQ(back->errorCode, 12030);
    EXPECT_EQ(back->firstByteMs, 7);
    EXPECT_EQ(back->messageId, r.messageId);
    EXPECT_EQ(back->note, "a note");
    EXPECT_EQ(back->acceptedPublicKey, r.acceptedPublicKey);
    // Just one entry was added, so the next id is unknown, and the answer is an empty optional
    // rather than an exception.
    EXPECT_FALSE(store.record(id + 1));

    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
}

TEST_F(HistoryStore, DropsTheOldestBeyondEitherLimit) {
    THistoryStore store(file);
    // The byte bound is about a gigabyte here, so the count alone decides: of five entries the
    // last three stay.
    store.setLimits({.maxEntries = 3, .maxBytes = int64_t{1} << 30});
    std::vector<int64_t> ids;
    for (int i = 0; i < 5; ++i)
        ids.push_back(store.add(recordOf("http://127.0.0.1/" + std::to_string(i), "x")));
    EXPECT_EQ(idsOf(store.rows()), (std::vector<int64_t>{ids[4], ids[3], ids[2]}));

    // About 10 KB an entry under a 25 KB bound: the newest two stay.
    store.setLimits({.maxEntries = 100, .maxBytes = 25'000});
    // These become ids[5] to ids[7]. Two of them take about 20 KB and fit under 25,000 bytes, a
    // third would not, so ids[5] goes, and with it the small entries left from before, which are
    // older still.
    for (int i = 0; i < 3; ++i)
        ids.push_back(store.add(recordOf("http://127.0.0.1/big", std::string(10'000, 'b'))));
    EXPECT_EQ(idsOf(store.rows()), (std::vector<int64_t>{ids[7], ids[6]}));

    // One entry larger than the bound is still kept: the newest never goes.
    ids.push_back(store.add(recordOf("http://127.0.0.1/huge", std::string(30'000, 'h'))));
    // The entry of 30,000 bytes pushes out all the older ones but not itself. The limit stays as
    // it was set and is not raised to fit the entry.
    EXPECT_EQ(idsOf(store.rows()), (std::vector<int64_t>{ids[8]}));
    EXPECT_EQ(store.limits().maxBytes, 25'000);
}

TEST_F(HistoryStore, FiltersByAddressStatusIdsAndBodyText) {
    THistoryStore store(file);
    THistoryRecord sent =
        recordOf("https://127.0.0.1:8888/premiumsms/receiver", "<receipt status=\"accepted\"/>");
    sent.messageId = "1797422957MXLHY";
    const int64_t a = store.add(sent);
    THistoryRecord refused = recordOf("https://127.0.0.1:8888/premiumsms/sender?session=QWERTY", "nope", 404);
    refused.sessionId = "QWERTY";
    const int64_t b = store.add(refused);
    // Only the status and reason are cleared. The outcome and the response headers still say "ok",
    // so the expected result for the filter "ok", which leaves this entry out, also shows that
    // those two fields are not searched.
    THistoryRecord failed = recordOf("http://127.0.0.1:1/x", "");
    failed.status = 0;
    failed.reason.clear();
    failed.errorCode = 12029;
    failed.errorText = "Cannot connect to host";
    const int64_t c = store.add(failed);

    // The expected ids are listed newest first, in the order the store returns them.
    struct Case {
        std::string filter;
        std::vector<int64_t> found;
    };
    // Two ways of matching meet here. Words of any searched column match from their beginning, so
    // "40" finds 404 but "cept" does not find "accepted". Addresses and ids also match by a piece
    // from the middle, as "MSMS/rec" and "7422957mx" do. With several words each must be found,
    // though not in the same column: "accepted ok" takes one from the body and one from the
    // reason.
    const std::vector<Case> cases = {
        {"", {c, b, a}},
        {"premiumsms", {b, a}},
        {"RECEIVER", {a}},    // case ignored
        {"ACCEPTED", {a}},    // body text
        {"7422957mx", {a}},   // a piece of a message id
        {"qwerty", {b}},      // session id
        {"404", {b}},         // status
        {"12029", {c}},       // failure code
        {"40", {b}},          // the beginning of a word
        {"ok", {b, a}},       // a word of two letters
        {"accepted ok", {a}}, // every word, in any column
        {"sender OK", {b}},
        {"cept", {}},               // not a piece inside a word
        {"premiumsms/rec", {a}},    // words of the address
        {"MSMS/rec", {a}},          // a piece of the address
        {"status=\"accepted", {a}}, // quotes are no query syntax
        {"receiver OR sender", {}}, // so are words of the query language
        {"nowhere-to-be-found", {}},
    };
    for (const Case& each : cases)
        EXPECT_EQ(idsOf(store.rows(each.filter)), each.found) << each.filter;
    // The second argument bounds the number of rows, and the oldest are the ones left out.
    EXPECT_EQ(idsOf(store.rows("", 2)), (std::vector<int64_t>{c, b}));

    // The result tells whether there was an entry to remove, so the second call with the same id
    // gives false. The search afterwards checks that the removed entry can no longer be found by
    // its words.
    EXPECT_TRUE(store.remove(b));
    EXPECT_FALSE(store.remove(b));
    EXPECT_EQ(idsOf(store.rows("qwerty")), std::vector<int64_t>{});
}

TEST_F(HistoryStore, RefusesAFileThatIsNotAHistory) {
    // An SQLite database starts with a fixed header, which this text lacks, so the store has to
    // throw instead of writing its tables over somebody's file.
    writeFileBytes(file, "not a database at all, just text that is long enough to be looked at");
    EXPECT_THROW(THistoryStore{file}, EHistoryError);

    // A writer tells once, and a request goes on.
    THistoryWriter writer(file);
    std::vector<std::string> told;
    // The callback is set after the writer is constructed and still receives the message, so the
    // failure is reported by add and not by the constructor. Both calls return 0 in place of an id
    // and neither throws, but only one message arrives, and it names the file.
    writer.onFailure = [&](const std::string& why) {
        told.push_back(why);
    };
    EXPECT_EQ(writer.add(recordOf("http://127.0.0.1/", "")), 0);
    EXPECT_EQ(writer.add(recordOf("http://127.0.0.1/", "")), 0);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find(file.string()), std::string::npos) << told[0];
}

// Runs `sql` on the file with a connection of its own.
void runSql(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    // ASSERT_EQ needs a function returning void, and on failure it leaves only this helper: the
    // calling test would run on.
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
    // The message is allocated by SQLite and must be released by it. After a success the pointer
    // is still null, which sqlite3_free accepts.
    sqlite3_free(error);
    sqlite3_close(db);
}

// An SQLite file is a history only with this program's application id, or when it is empty.
TEST_F(HistoryStore, RefusesTheSqliteFileOfAnotherProgramAndLeavesItAsItIs) {
    struct Case {
        const char* name;
        std::string sql;
    };
    // The last case has a table named entries, as a history does, but a different application id:
    // a familiar table name is not enough to be accepted.
    const std::vector<Case> cases = {
        {"tables of another program", "CREATE TABLE notes(id INTEGER PRIMARY KEY, text TEXT);"},
        {"another application id", "PRAGMA application_id = 1234;"},
        {"both", "PRAGMA application_id = 1234; CREATE TABLE entries(id INTEGER PRIMARY KEY);"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        // The whole folder goes, not just the file, so that nothing a previous case left beside
        // the database can affect the next one.
        std::filesystem::remove_all(file.parent_path());
        std::filesystem::create_directories(file.parent_path());
        runSql(file, each.sql);
        // Taken after runSql has closed its connection and before the store looks at the file, so
        // any byte changed by the refused opening shows up in the comparison.
        const std::string before = readFileBytes(file);
        EXPECT_THROW(THistoryStore{file}, EHistoryError);
        // Compared inside EXPECT_TRUE, so a failure does not print two whole binary files.
        EXPECT_TRUE(readFileBytes(file) == before);
    }
}

TEST_F(HistoryStore, AnIndexOfPiecesFromEarlierBuildsIsMadeAgainOfWords) {
    int64_t a = 0;
    int64_t b = 0;
    {
        // The inner block closes this store before runSql replaces the index through another
        // connection.
        THistoryStore store(file);
        a = store.add(recordOf("https://127.0.0.1/premiumsms/receiver", "<receipt status=\"accepted\"/>"));
        b = store.add(recordOf("https://127.0.0.1/premiumsms/sender", "nope", 404));
    }
    // The index as the first builds made it: pieces of three characters.
    runSql(file,
           "DROP TABLE entries_text;"
           "CREATE VIRTUAL TABLE entries_text USING fts5(url, status, ids, bodies, tokenize = 'trigram');"
           "INSERT INTO entries_text(rowid, url, status, ids, bodies) SELECT id, url,"
           " status || ' ' || reason, message_id || ' ' || session_id, response_body FROM entries;");
    // Opening the file is what rebuilds the index. The searches tell the two kinds apart: an index
    // of three-character pieces would find "cept" inside "accepted" and could not find the
    // two-letter "ok", while an index of words does the opposite.
    THistoryStore store(file);
    EXPECT_EQ(idsOf(store.rows()), (std::vector<int64_t>{b, a}));
    EXPECT_EQ(idsOf(store.rows("accepted ok")), std::vector<int64_t>{a});
    EXPECT_EQ(idsOf(store.rows("404 ok")), std::vector<int64_t>{b});
    EXPECT_EQ(idsOf(store.rows("cept")), std::vector<int64_t>{});
    // Adding and removing after the rebuild checks that the new index is still kept in step with
    // the entries, and not merely filled once.
    const int64_t c = store.add(recordOf("https://127.0.0.1/premiumsms/confirm", "accepted"));
    EXPECT_EQ(idsOf(store.rows("accepted")), (std::vector<int64_t>{c, a}));
    EXPECT_TRUE(store.remove(a));
    EXPECT_EQ(idsOf(store.rows("accepted")), std::vector<int64_t>{c});
}

TEST_F(HistoryStore, AFileOfEarlierBuildsGainsTheLaterColumnsAndSuiteRunsAreListedByName) {
    int64_t old = 0;
    {
        THistoryStore store(file);
        // Written before the columns are dropped, so this entry has no suite values in the file at
        // all. After the reopening its suite must read as an empty string and its other fields
        // must be unharmed.
        old = store.add(recordOf("https://127.0.0.1/premiumsms/sender", "<reports count=\"0\"/>"));
    }
    // The table as the first builds made it, without the columns added since.
    runSql(file, "ALTER TABLE entries DROP COLUMN accepted_public_key; ALTER TABLE entries DROP COLUMN suite;"
                 "ALTER TABLE entries DROP COLUMN suite_row; ALTER TABLE entries DROP COLUMN suite_step;");
    THistoryStore store(file);
    THistoryRecord inSuite = recordOf("https://127.0.0.1/premiumsms/confirm", "<confirmation/>");
    inSuite.suite = "road";
    inSuite.suiteRow = "first";
    inSuite.suiteStep = "the download is confirmed";
    const int64_t suiteEntry = store.add(inSuite);
    THistoryRecord otherSuite = inSuite;
    // "road trip" begins with "road", so a search by words would return both entries. suiteRows
    // has to compare the whole name and return only the first.
    otherSuite.suite = "road trip";
    store.add(otherSuite);

    EXPECT_EQ(store.record(old)->url, "https://127.0.0.1/premiumsms/sender");
    EXPECT_EQ(store.record(old)->suite, "");
    const std::vector<THistoryRow> rows = store.suiteRows("road");
    ASSERT_EQ(idsOf(rows), std::vector<int64_t>{suiteEntry});
    EXPECT_EQ(rows[0].suiteRow, "first");
    EXPECT_EQ(rows[0].suiteStep, "the download is confirmed");
    EXPECT_EQ(store.record(suiteEntry)->suiteStep, "the download is confirmed");
    EXPECT_TRUE(store.suiteRows("nothing").empty());
}

TEST_F(HistoryStore, MakesAFolderAndFileFoundOpenToOthersPrivate) {
    { THistoryStore store(file); }
    ASSERT_EQ(::chmod(file.parent_path().c_str(), 0777), 0);
    // The store above is already closed, so the loosened modes are what the next opening finds. It
    // must tighten an existing folder and file, not only those it creates itself.
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    THistoryStore store(file);
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
}

TEST_F(HistoryStore, RefusesALinkAnotherUsersFileOrNoFileAndLeavesThemAsTheyAre) {
    const std::filesystem::path target = dir.path() / "elsewhere.db";
    // An empty file is one the store would accept as a new history. If it followed the link, the
    // target would therefore gain content or lose its 0644 mode, and the checks after each case
    // would see it.
    writeFileBytes(target, "");
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    struct Case {
        std::string name;
        std::function<bool()> make; // false when this machine cannot make it
        // The text expected right after the path and one space in the error message.
        std::string says;
    };
    const std::vector<Case> cases = {
        {"a link to a file", [&] { return ::symlink(target.c_str(), file.c_str()) == 0; },
         "is a symbolic link"},
        {"a link to nothing", [&] { return ::symlink((dir.path() / "none.db").c_str(), file.c_str()) == 0; },
         "is a symbolic link"},
        {"a folder", [&] { return ::mkdir(file.c_str(), 0700) == 0; }, "is not a plain file"},
        // Only root can give a file away.
        {"another user's file",
         [&] {
             writeFileBytes(file, "");
             return ::chmod(file.c_str(), 0644) == 0 && ::chown(file.c_str(), 4242, 4242) == 0;
         },
         "belongs to another user"},
    };
    for (const Case& each : cases) {
        // For a link this removes the link itself and leaves its target alone, so the target
        // serves all the cases.
        std::filesystem::remove_all(file);
        std::filesystem::create_directories(file.parent_path());
        // Changing the owner normally fails without root rights. The case is then named in the
        // output and skipped, so a run without root still passes but has tried one refusal fewer.
        if (!each.make()) {
            std::cout << "not tried here: " << each.name << "\n";
            continue;
        }
        // Caught by hand because EXPECT_THROW would check only the type, and here the reason in
        // the message matters: each refusal must come from its own check.
        try {
            THistoryStore store(file);
            ADD_FAILURE() << each.name << " was opened";
        } catch (const EHistoryError& error) {
            const std::string why = error.what();
            EXPECT_NE(why.find(file.string() + " " + each.says), std::string::npos)
                << each.name << ": " << why;
        }
        EXPECT_EQ(modeOf(target), 0644u) << each.name;
        EXPECT_EQ(std::filesystem::file_size(target), 0u) << each.name;
        // Opening a database through a dangling link would create the file it points to, so its
        // absence shows that the link was not followed.
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "none.db")) << each.name;
        // A write-ahead log beside the file would mean that SQLite had already started to work on
        // it before the refusal.
        EXPECT_FALSE(std::filesystem::exists(file.string() + "-wal")) << each.name;
        // Only here is the mode of the file itself telling: a link would show its target's mode,
        // and the folder was made with 0700.
        if (each.name == "another user's file") {
            EXPECT_EQ(modeOf(file), 0644u);
        }
    }
}

TEST_F(HistoryStore, TwoConnectionsWriteAtTheSameTime) {
    THistoryStore first(file);
    THistoryStore second(file);
    // The writes take turns in one thread while both connections stay open. Neither may leave the
    // file locked after add, or the other's next write would fail. The first store must also find
    // the 20 entries it did not write.
    for (int i = 0; i < 20; ++i) {
        first.add(recordOf("http://127.0.0.1/first", "1"));
        second.add(recordOf("http://127.0.0.1/second", "2"));
    }
    EXPECT_EQ(first.rows("first").size(), 20u);
    EXPECT_EQ(first.rows("second").size(), 20u);
}

TEST(HistoryMasking, MasksTheLogsValuesAndAuthorizationHeaders) {
    struct Case {
        std::string name;
        std::string text;
        std::string masked;
    };
    // The name, the blanks before the colon and the line end are kept; what follows the colon
    // becomes one space and eight asterisks. So "proxy-authorization:Bearer abc" gains a space, a
    // tab after the colon turns into one, and an empty value is masked too. The name must match as
    // a whole, which is why X-Authorization and Authorization-Info pass unchanged.
    const std::vector<Case> cases = {
        {"auth value", "<m2m:auth type=\"basic\">secret</m2m:auth>",
         "<m2m:auth type=\"basic\">********</m2m:auth>"},
        {"authorization header", "GET / HTTP/1.1\r\nAuthorization: Basic dXNlcjpwYXNz\r\nHost: h\r\n\r\n",
         "GET / HTTP/1.1\r\nAuthorization: ********\r\nHost: h\r\n\r\n"},
        {"any case, proxy", "proxy-authorization:Bearer abc\nAUTHORIZATION: x\n",
         "proxy-authorization: ********\nAUTHORIZATION: ********\n"},
        {"last line without end", "Authorization: x", "Authorization: ********"},
        {"blank before the name", " Authorization: X\r\n", " Authorization: ********\r\n"},
        {"blank before the colon", "Authorization :X\r\n", "Authorization : ********\r\n"},
        {"tab before the name", "\tAuthorization: X\r\n", "\tAuthorization: ********\r\n"},
        {"proxy, blanks around", "Proxy-Authorization : X\r\n", "Proxy-Authorization : ********\r\n"},
        {"tabs and case", "\t pROXY-authorization\t:\tBasic a\r\n", "\t pROXY-authorization\t: ********\r\n"},
        {"empty value", "Authorization:\r\nHost: h\r\n", "Authorization: ********\r\nHost: h\r\n"},
        {"a header that only begins alike", "X-Authorization: kept\r\n", "X-Authorization: kept\r\n"},
        {"a name that only ends alike", "Authorization-Info: kept\r\n", "Authorization-Info: kept\r\n"},
        {"nothing to mask", "plain\r\n", "plain\r\n"},
    };
    for (const Case& each : cases)
        EXPECT_EQ(maskedForHistory(each.text), each.masked) << each.name;
}

TEST(HistoryMessage, ReadsTheFieldsOfAComposedMessageBack) {
    const TMessageFields fields{"Partner_7", "pw", "445566", "+420777", false};
    // The function passed last returns n times the letter Q, so whatever the message takes from it
    // is the same in every run.
    const TComposedMessage composed = composeMessage(fields, std::chrono::system_clock::now(),
                                                     [](int32_t n) { return std::string(size_t(n), 'Q'); });
    // Masked first, as a message in the history is. The key therefore cannot be recovered, and it
    // must come back empty rather than as the asterisks that replaced it.
    const std::optional<TMessageFields> back = messageFieldsOf(maskedForHistory(composed.message));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->partnerName, "Partner_7");
    EXPECT_EQ(back->suffix, "445566");
    EXPECT_EQ(back->phoneTo, "+420777");
    EXPECT_FALSE(back->hash);
    EXPECT_TRUE(back->partnerKey.empty());
    EXPECT_FALSE(messageFieldsOf("<other/>"));
}

// One request over the real client, as the window and the CLI make it.
THistoryRecord exchange(const std::string& method, const std::string& url, const std::string& body,
                        const std::string& headers = {}, int32_t timeoutSeconds = 30) {
    TvtHTTPClient client;
    THistoryClock clock;
    // The clock learns about the progress of the request only from these reports, so the callback
    // has to be set before the request starts.
    client.onReport = [&](const std::string& info) {
        clock.report(info);
    };
    client.useragent.clear();
    client.contentType = "text/xml";
    client.headers.setText(headers);
    client.downloadTimeOut = timeoutSeconds;
    // Any method other than POST is sent as a GET, and the body is then not sent, though it is
    // still passed on to the record below.
    const std::string answer = method == "POST" ? client.postData(url, body) : client.getData(url);
    // Has to come after the request and use the same client and clock: the status, headers and
    // times are taken from them, while the braces hold only what the caller knows.
    return historyRecord(client,
                         {.action = "console",
                          .method = method,
                          .url = url,
                          .extraHeaders = headers,
                          .requestBody = body,
                          .responseBody = answer,
                          .messageId = {},
                          .sessionId = {},
                          .cancelled = false,
                          .failure = {}},
                         clock);
}

// An entry made of what the caller knows alone, with no request run.
THistoryRecord entryOf(const std::string& url, std::string_view requestBody, std::string_view responseBody) {
    // This client has run no request and the clock has had no report, so the session, note and
    // body sizes checked with this helper come from the exchange alone.
    const TvtHTTPClient client;
    THistoryExchange exchange;
    exchange.action = "console";
    exchange.method = "POST";
    exchange.url = url;
    exchange.requestBody = requestBody;
    exchange.responseBody = responseBody;
    return historyRecord(client, exchange, THistoryClock());
}

TEST(HistoryEntry, TheSessionIsTheValueOfTheSessionParameterOfTheQuery) {
    // The value starts after a parameter named exactly session in the query and ends at the next &
    // or #. "xsession" is passed over even when it stands first, and "session=KL" in the path does
    // not count because no question mark precedes it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://h/sender?session=AB", "AB"},
        {"http://h/sender?x=1&session=CD#f", "CD"},
        {"http://h/sender?session=EF&x=1", "EF"},
        {"http://h/sender?session=GH#f", "GH"},
        {"http://h/sender?xsession=1&session=IJ", "IJ"},
        {"http://h/sender?xsession=1", ""},
        {"http://h/session=KL", ""},
        {"http://h/sender?session=", ""},
        {"http://h/sender", ""},
    };
    for (const auto& [url, session] : cases)
        EXPECT_EQ(entryOf(url, {}, {}).sessionId, session) << url;
}

TEST(HistoryEntry, OnlyABodyBeyondTheLimitIsKeptCutAndNoted) {
    // One byte beyond the limit. Each case takes its bodies as views of the beginning of this
    // string.
    const std::string longest(HistoryBodyLimit + 1, 'b');
    struct Case {
        size_t requestSize;
        size_t responseSize;
        std::string note;
    };
    const std::string limit = std::to_string(HistoryBodyLimit);
    const std::string over = std::to_string(HistoryBodyLimit + 1);
    // The first case sits just under and exactly on the limit: a body of exactly HistoryBodyLimit
    // bytes is kept whole and leaves no note. When both bodies are cut, the two notes are joined
    // by a semicolon, the request first.
    const std::vector<Case> cases = {
        {HistoryBodyLimit - 1, HistoryBodyLimit, ""},
        {HistoryBodyLimit + 1, 0, "request body cut at " + limit + " of " + over + " bytes"},
        {0, HistoryBodyLimit + 1, "response body cut at " + limit + " of " + over + " bytes"},
        {HistoryBodyLimit + 1, HistoryBodyLimit + 1,
         "request body cut at " + limit + " of " + over + " bytes; response body cut at " + limit + " of " +
             over + " bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.requestSize) + " and " + std::to_string(c.responseSize));
        const std::string_view all(longest);
        const THistoryRecord r =
            entryOf("http://h/", all.substr(0, c.requestSize), all.substr(0, c.responseSize));
        EXPECT_EQ(r.note, c.note);
        EXPECT_EQ(r.requestBody.size(), std::min(c.requestSize, HistoryBodyLimit));
        EXPECT_EQ(r.responseBody.size(), std::min(c.responseSize, HistoryBodyLimit));
        // The size stays that of the whole answer, even when one byte fewer was stored.
        EXPECT_EQ(r.responseBytes, c.responseSize);
    }
}

TEST(HistoryEntry, AnAnsweredPostIsKeptMaskedWithItsFacts) {
    LoopbackServer server;
    // The answer repeats the request body, password included, so the response body has to be
    // masked as well as the request.
    server.routes().Post("/premiumsms/receiver", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 403;
        res.set_content("echo:" + req.body, "text/xml");
    });
    server.start();
    const std::string password = "pa55-w0rd";
    const std::string message = "<m2m:request from-client=\"P\" from-id=\"123ABCDE\">\r\n"
                                "<m2m:auth type=\"basic\">" +
                                password + "</m2m:auth>\r\n</m2m:request>\r\n";
    const THistoryRecord r = exchange("POST", server.url("/premiumsms/receiver?session=SESS1"), message,
                                      "Authorization: Basic " + EncodeBase64("user:" + password));

    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.reason, "Forbidden");
    // An answer with status 403 is a completed exchange: the outcome tells of the error while the
    // error code stays 0.
    EXPECT_EQ(r.outcome, "http error");
    EXPECT_EQ(r.errorCode, 0) << r.errorText; // no Content-Length is no failure
    EXPECT_EQ(r.messageId, "123ABCDE");
    EXPECT_EQ(r.sessionId, "SESS1");
    EXPECT_GE(r.firstByteMs, 0);
    EXPECT_GE(r.totalMs, r.firstByteMs);
    // The 5 is the length of "echo:". The size is that of the answer as received: the password has
    // nine characters and its mask eight, so a count made after masking would be one short.
    EXPECT_EQ(r.responseBytes, 5 + message.size());
    EXPECT_TRUE(r.requestHeaders.starts_with("POST /premiumsms/receiver?session=SESS1 HTTP/1.1\r\n"))
        << r.requestHeaders;
    // Counted as sent, before masking.
    EXPECT_GT(r.requestBytes, r.requestHeaders.size() + message.size());
    for (const std::string* text : {&r.requestHeaders, &r.requestBody, &r.responseBody, &r.extraHeaders}) {
        EXPECT_EQ(text->find(password), std::string::npos) << *text;
        EXPECT_EQ(text->find(EncodeBase64("user:" + password)), std::string::npos) << *text;
    }
    // Shows that the value was replaced and its element kept, which the searches above would not
    // notice if the whole element were missing.
    EXPECT_NE(r.requestBody.find(">********</m2m:auth>"), std::string::npos);
}

TEST(HistoryEntry, FailuresKeepWhatWasSent) {
    // Nothing listens: nothing went out.
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/x";
    const THistoryRecord refused = exchange("POST", nowhere, "<a/>");
    EXPECT_EQ(refused.outcome, "failed");
    EXPECT_EQ(refused.errorCode, 12029);
    EXPECT_EQ(refused.status, 0);
    // The value -1 means that no first byte arrived; 0 would be a valid time.
    EXPECT_EQ(refused.firstByteMs, -1);
    EXPECT_TRUE(refused.requestHeaders.empty());
    // The body comes from the caller and is kept although nothing was sent, while the request
    // headers exist only once a request has gone out.
    EXPECT_EQ(refused.requestBody, "<a/>");

    // An address with a password is refused, and kept without it.
    const std::string hostAndPath = "127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/x";
    const THistoryRecord withPassword = exchange("GET", "http://VantrySMS_01:PASSWORD@" + hostAndPath, {});
    EXPECT_EQ(withPassword.errorCode, 12005);
    EXPECT_EQ(withPassword.outcome, "failed");
    // Everything between the slashes and the @ is replaced, the user name as well as the password;
    // host, port and path stay readable.
    EXPECT_EQ(withPassword.url, "http://********@" + hostAndPath);

    // The server reads the request and never answers: the request that went out is kept.
    ScriptedServer silent({{script::readRequest(), script::hang()}});
    // The timeout of one second keeps the test short: with the helper's default it would wait 30
    // seconds for a server that never answers.
    const THistoryRecord timedOut = exchange("GET", silent.url("/slow"), {}, {}, 1);
    EXPECT_EQ(timedOut.outcome, "timed out");
    EXPECT_EQ(timedOut.errorCode, 12002);
    EXPECT_TRUE(timedOut.requestHeaders.starts_with("GET /slow HTTP/1.1\r\n")) << timedOut.requestHeaders;
}

TEST(HistoryEntry, TheExchangeFileHoldsBothSidesFramedAsWritten) {
    struct Case {
        std::string name;
        std::string method;
        std::string requestHeaders;
        std::string extraHeaders;
        std::string requestBody;
        std::string responseHeaders;
        std::string responseBody;
        std::string file;
    };
    // This text has 29 bytes, 10 and 11 for the tags and 8 for the mask, which is the length
    // expected in place of the 34 in the second case.
    const std::string masked = "<m2m:auth>********</m2m:auth>";
    // The request with its body, a line break, then the response with its body. A Content-Length
    // that fits the stored body stays where it is; otherwise the old line goes and a right one is
    // added as the last header. Transfer-Encoding is dropped because the stored body is already
    // decoded. The empty bodies here gain no length line.
    const std::vector<Case> cases = {
        {"as on the wire", "POST", "POST /a HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\n", "",
         "<q/>", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "<ok/>",
         "POST /a HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\n<q/>\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n<ok/>"},
        {"the masked body's length", "POST",
         "POST /a HTTP/1.1\r\nContent-Length: 34\r\nContent-Type: text/xml\r\n\r\n", "", masked,
         "HTTP/1.1 204 No Content\r\n\r\n", "",
         "POST /a HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: 29\r\n\r\n" + masked +
             "\r\nHTTP/1.1 204 No Content\r\n\r\n"},
        {"a chunked body decoded", "GET", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "", "",
         "HTTP/1.1 200 OK\r\ntransfer-encoding : chunked\r\nContent-Type: text/xml\r\n\r\n", "<ok/>",
         "GET / HTTP/1.1\r\nHost: h\r\n\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 5\r\n\r\n<ok/>"},
        {"a body kept cut", "GET", "GET / HTTP/1.1\n\n", "", "", "HTTP/1.1 200 OK\ncontent-length: 99999\n\n",
         "<cut", "GET / HTTP/1.1\n\n\r\nHTTP/1.1 200 OK\nContent-Length: 4\r\n\n<cut"},
        {"a body read to the end", "GET", "GET / HTTP/1.1\r\n\r\n", "", "", "HTTP/1.1 200 OK\r\n\r\n", "end",
         "GET / HTTP/1.1\r\n\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nend"},
        // Nothing went out: the request as it was to be sent, without the lines it would not send.
        {"nothing went out", "POST", "", "X-A: 1\r\nTransfer-Encoding: chunked", "<q/>", "", "",
         "POST http://127.0.0.1/a HTTP/1.1\r\nX-A: 1\r\nContent-Length: 4\r\n\r\n<q/>\r\n"},
        {"nothing went out, no header lines", "GET", "", "", "", "", "",
         "GET http://127.0.0.1/a HTTP/1.1\r\n\r\n\r\n"},
    };
    for (const Case& each : cases) {
        // The address given here shows up only in the cases where nothing went out, since there
        // the request line has to be built from the method and the full address.
        THistoryRecord r = recordOf("http://127.0.0.1/a", each.responseBody);
        r.method = each.method;
        r.requestHeaders = each.requestHeaders;
        r.extraHeaders = each.extraHeaders;
        r.requestBody = each.requestBody;
        // Replaces the status line that recordOf filled in. Where it is set to empty, the file
        // ends after the request and the line break that follows it.
        r.responseHeaders = each.responseHeaders;
        EXPECT_EQ(exchangeFileText(r), each.file) << each.name;
    }
}

} // namespace
