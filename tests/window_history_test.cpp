// The window's "History" tab against a real local server and a real history file.
#include "tester/Unit1.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>

#include "Library/unHistory.h"
#include "Library/unLog.h"
#include "LoopbackServer.h"
#include "ScopedEnv.h"
#include "ScopedOverride.h"
#include "ScriptedServer.h"
#include "TempWorkingDir.h"
#include "TestCertificates.h"
#include "tester/THistoryPanel.h"

namespace {

// An empty part is found in any text, so a check with one proves nothing.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Gives each test its own data folder, loopback server and lazily made window. Dialog errors end
// up in Errors, and a test that expects none has to check that itself. The tests drive the real
// controls and then read the list, the views or the stored file.
class HistoryWindow : public testing::Test {
protected:
    // The error box is a static hook shared by every window, so it is replaced before a window can
    // exist. Recording the message keeps a modal box from stopping the test. The routes are
    // registered before the server starts.
    HistoryWindow() {
        TfrmMain::errorBox = [this](const std::string& message) {
            Errors.push_back(message);
        };
        Server.routes().Get("/first", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<first marker=\"alpha\"/>", "text/xml");
        });
        // Answers with the size of the body it got, so the receipt shows that a body arrived.
        Server.routes().Post("/premiumsms/receiver", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("<receipt status=\"accepted\">" + std::to_string(req.body.size()) + "</receipt>",
                            "text/xml");
        });
        Server.start();
    }
    // The recorder captures this fixture, so the hook must not outlive it; a later test would
    // otherwise write into a destroyed vector.
    ~HistoryWindow() override { TfrmMain::errorBox = &TfrmMain::showStandardErrorBox; }

    // A window of its own, made after the history folder is in place.
    TfrmMain& window() {
        // Built on the first call and reused after that. A test that needs something on disk
        // first, such as the one that blocks the history folder, must put it there before it calls
        // this or any helper that goes through it.
        if (!Form) {
            Form = std::make_unique<TfrmMain>();
            Form->FormCreate();
            Form->show();
        }
        return *Form;
    }

    // Sends a GET and leaves the method and address in the window, so a later step that needs POST
    // or another address has to set it.
    void get(const std::string& path) {
        window().rbGET->setChecked(true);
        setTextOf(window().eUrl, Server.url(path));
        start();
    }

    // Start, and the events after it: the history is written once the exchange is shown.
    void start() {
        // Enough for small entries, which the tests expect in the list as soon as this returns.
        // Large ones are written in the background, and their tests go on processing events until
        // the rows appear.
        window().bGo->click();
        QApplication::processEvents();
    }

    // Both lookups go by object name and give null if the control was renamed or left out, which
    // is why the first test asserts them before using either.
    QTableView* list() { return window().findChild<QTableView*>(QStringLiteral("History")); }
    QLineEdit* filter() { return window().findChild<QLineEdit*>(QStringLiteral("eHistoryFilter")); }
    // Reads what the list displays, after filtering, and not the stored record. Row 0 is the
    // newest entry.
    std::string cell(int row, int column) {
        return list()->model()->index(row, column).data().toString().toStdString();
    }
    // Making a row current is what brings its entry into the request and response views, so checks
    // on those views come after this call.
    void select(int row) { list()->setCurrentIndex(list()->model()->index(row, 0)); }

    // The order of these members matters. Data reads Dir in its initializer, so Dir comes first.
    // Destruction runs backwards: the window goes first, while the server, the error list, the
    // variable and the folder are all still there.
    TTempWorkingDir Dir;
    // Sends the history to data/Vantry/history.db below the temporary folder, away from the user's
    // own data.
    ScopedEnv Data{"XDG_DATA_HOME", (Dir.path() / "data").string()};
    LoopbackServer Server;
    std::vector<std::string> Errors;
    std::unique_ptr<TfrmMain> Form;
};

// Makes three exchanges of different kinds, a console GET, a composed message and a failed
// connection, then checks their rows and what selecting them shows.
TEST_F(HistoryWindow, EveryRequestIsListedNewestFirstAndShownWhenSelected) {
    ASSERT_NE(list(), nullptr);
    ASSERT_NE(filter(), nullptr);
    get("/first");
    window().Button2Click(); // Post a message, to the receiver below
    setTextOf(window().eUrl, Server.url("/premiumsms/receiver"));
    start();
    // Nobody listens on this port, so the connection fails and the entry has no status to show.
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/gone";
    setTextOf(window().eUrl, nowhere);
    // Composing the message left the window on POST, so GET is chosen again before the third
    // request.
    window().rbGET->setChecked(true);
    start();
    ASSERT_TRUE(Errors.empty()) << Errors.front();

    ASSERT_EQ(list()->model()->rowCount(), 3);
    struct Row {
        std::string action, method, address, status, outcome;
    };
    // Listed in the reverse of the sending order: the failed request was last and so stands at row
    // 0. Its status is a dash because no answer came.
    const std::vector<Row> rows = {
        {"console", "GET", nowhere, "-", "failed"},
        {"post a message", "POST", Server.url("/premiumsms/receiver"), "200 OK", "ok"},
        {"console", "GET", Server.url("/first"), "200 OK", "ok"},
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(cell(i, THistoryModel::Action), rows[size_t(i)].action) << i;
        EXPECT_EQ(cell(i, THistoryModel::Method), rows[size_t(i)].method) << i;
        EXPECT_EQ(cell(i, THistoryModel::Address), rows[size_t(i)].address) << i;
        EXPECT_EQ(cell(i, THistoryModel::Status), rows[size_t(i)].status) << i;
        EXPECT_EQ(cell(i, THistoryModel::Outcome), rows[size_t(i)].outcome) << i;
    }

    // Row 2 is the oldest entry, the GET of /first. By now the window has moved on to the failed
    // request, so what the views show here can only come from the history.
    select(2);
    EXPECT_TRUE(contains(window().mResponse->text(), "<first marker=\"alpha\"/>"))
        << window().mResponse->text();
    EXPECT_TRUE(window().mRequestData->text().starts_with("GET /first HTTP/1.1\r\n"));
    const std::string summary = window().ResponseSummary->text().toStdString();
    EXPECT_TRUE(summary.starts_with("From the history, 20")) << summary;
    EXPECT_TRUE(contains(summary, "200 OK")) << summary;
    // Selecting an entry also replaces the window's last exchange, so anything that test code
    // wants from the live one has to be read before the selection.
    EXPECT_EQ(window().lastExchange().url, Server.url("/first"));
    // This entry was a plain console request, so there is no message to compose again.
    EXPECT_FALSE(window().historyPanel()->bHistoryCompose->isEnabled());

    // The failed request: what there is, and the failure in words.
    select(0);
    EXPECT_TRUE(contains(window().ResponseSummary->text().toStdString(), "12029")) << summary;
}

// Uses two entries, a GET with a header of its own and a composed POST, since loading applies to
// the first and composing again only to the second.
TEST_F(HistoryWindow, FilterLoadIntoConsoleComposeAgainAndDelete) {
    setTextOf(window().mHeaders, "X-Test: kept");
    get("/first");
    window().Button2Click();
    setTextOf(window().eUrl, Server.url("/premiumsms/receiver"));
    start();
    ASSERT_EQ(list()->model()->rowCount(), 2);

    // The word occurs only in the body of the /first answer, as marker="alpha", so a match proves
    // that bodies are searched and case is ignored.
    filter()->setText(QStringLiteral("ALPHA")); // body text, case ignored
    ASSERT_EQ(list()->model()->rowCount(), 1);
    select(0);
    // The window still holds the address and method of the POST, so the checks below see values
    // that loading really changed.
    window().historyPanel()->bHistoryLoad->click();
    EXPECT_EQ(textOf(window().eUrl), Server.url("/first"));
    EXPECT_TRUE(window().rbGET->isChecked());
    // The header was typed without a line end and comes back with one.
    EXPECT_EQ(textOf(window().mHeaders), "X-Test: kept\r\n");
    filter()->clear();
    ASSERT_EQ(list()->model()->rowCount(), 2);

    // The composed message: composed again with a new id, signed with the window's password.
    select(0);
    // Row 0 is the POST. Its stored body is kept for comparison with the newly composed one.
    const std::string oldBody = window().mRequestData->text();
    ASSERT_TRUE(window().historyPanel()->bHistoryCompose->isEnabled());
    // A different address is put in first, so that finding the receiver there afterwards proves
    // composing brought it back.
    setTextOf(window().eUrl, "http://elsewhere.invalid/");
    window().historyPanel()->bHistoryCompose->click();
    EXPECT_EQ(textOf(window().eUrl), Server.url("/premiumsms/receiver"));
    EXPECT_TRUE(window().rbPOST->isChecked());
    const std::string composed = textOf(window().mRequest);
    EXPECT_TRUE(contains(composed, "from-client=\"VantrySMS_01\"")) << composed;
    // The history holds a mask in place of the password. Reusing the stored body would send eight
    // asterisks, so the message must be built with the password in the window.
    EXPECT_FALSE(contains(composed, "********")) << composed;
    EXPECT_NE(composed, oldBody);

    // Row 0 is still the selected one, so the POST goes and the GET remains.
    window().historyPanel()->bHistoryDelete->click();
    ASSERT_EQ(list()->model()->rowCount(), 1);
    EXPECT_EQ(cell(0, THistoryModel::Address), Server.url("/first"));
}

// A small request follows a large one at once. The small entry could be ready first, yet the rows
// must keep the order of the requests.
TEST_F(HistoryWindow, ALargeEntryIsWrittenInTheBackgroundMaskedAndInTheOrderOfTheRequests) {
    std::string large = "<m2m:auth type=\"basic\">secret</m2m:auth>\r\n";
    // Grows past 2 MiB, that is 2 x 1,048,576 = 2,097,152 bytes, with the secret at the very
    // front.
    while (large.size() < (size_t{2} << 20))
        large += "<sms:response state=\"delivered\">Delivered to +42012345789</sms:response>\r\n";
    Server.routes().Get("/large", [&large](const httplib::Request&, httplib::Response& res) {
        res.set_content(large, "text/xml");
    });
    get("/large");
    get("/first"); // right behind it, small
    QElapsedTimer waited;
    waited.start();
    // The rows arrive through the event loop, so waiting without processing events would never see
    // them. After 30 seconds the loop gives up and the assertion on the row count reports it.
    while (list()->model()->rowCount() < 2 && waited.elapsed() < 30000)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_TRUE(Errors.empty()) << Errors.front();
    ASSERT_EQ(list()->model()->rowCount(), 2);
    EXPECT_EQ(cell(0, THistoryModel::Address), Server.url("/first"));
    EXPECT_EQ(cell(1, THistoryModel::Address), Server.url("/large"));

    select(1);
    const std::string shown = window().mResponse->text();
    EXPECT_TRUE(contains(shown, "<m2m:auth type=\"basic\">********</m2m:auth>")) << shown.substr(0, 200);
    EXPECT_FALSE(contains(shown, "secret"));
    // Masking swaps the 6 letters of "secret" for 8 asterisks, so the body is exactly 2 bytes
    // longer and nothing else was cut or added.
    EXPECT_EQ(window().lastExchange().responseBody.size(), large.size() - 6 + 8);
}

// Covers a body held in packed form: it must be masked on its way to the history and come back
// byte for byte otherwise.
TEST_F(HistoryWindow, APackedResponseBodyIsKeptMaskedAndWhole) {
    const std::string secret = "<m2m:auth type=\"basic\">secret</m2m:auth>\r\n";
    std::string rest;
    // The filler holds bytes that are not valid UTF-8 and a carriage return without its line feed,
    // so a detour through text or a change of line ends would show in the comparison.
    while (rest.size() < (size_t{3} << 20))
        rest += "<sms:response>\xFF\xFE\r</sms:response>\n";
    Server.routes().Get("/large", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(secret + rest, "text/xml");
    });
    // Lowers the packing threshold to 1 for this test, and the old value returns at the end of the
    // scope. It must be set before the request runs.
    const ScopedOverride<size_t> packing(TfrmMain::PackedBodyBytes, 1);
    get("/large");
    ASSERT_TRUE(Errors.empty()) << Errors.front();
    EXPECT_TRUE(window().lastExchange().responseBody.isPacked());
    QElapsedTimer waited;
    waited.start();
    while (list()->model()->rowCount() < 1 && waited.elapsed() < 30000)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_EQ(list()->model()->rowCount(), 1);

    select(0);
    // Compared inside EXPECT_TRUE, so that a mismatch does not print two strings of more than 3
    // MiB.
    EXPECT_TRUE(window().lastExchange().responseBody.bytes() ==
                "<m2m:auth type=\"basic\">********</m2m:auth>\r\n" + rest);
}

// Three requests in one window: an answer that cannot be read, an address with a password in it,
// and a certificate accepted by hand. The row counts build on each other, so the order matters.
TEST_F(HistoryWindow, WhatWentOutIsKeptWithoutItsSecretsWhateverItsFate) {
    const std::filesystem::path file = Dir.path() / "data" / "Vantry" / "history.db";
    // Reads the newest record through a store of its own, so the checks see what is in the file
    // and not what the window remembers. With an empty history, at(0) throws and the test fails
    // there.
    const auto latest = [&] {
        THistoryStore store(file);
        return store.record(store.rows({}, 1).at(0).id).value_or(THistoryRecord{});
    };

    // An answer whose Content-Length is no number: the error box, and an entry all the same.
    ScriptedServer noNumber(
        {{script::readRequest(), script::send("HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nhello"),
          script::hang()}});
    // The server keeps the connection open after its answer, so the failure comes from the header
    // and not from a connection that was closed.
    window().rbGET->setChecked(true);
    setTextOf(window().eUrl, noNumber.url("/x"));
    start();
    EXPECT_EQ(Errors, std::vector<std::string>{"'abc' is not a valid integer value"});
    ASSERT_EQ(list()->model()->rowCount(), 1);
    EXPECT_EQ(cell(0, THistoryModel::Outcome), "failed");
    const THistoryRecord stopped = latest();
    // The request failed, but the status line had already arrived, so the record has both the
    // status 200 and the error text.
    EXPECT_EQ(stopped.status, 200);
    EXPECT_EQ(stopped.errorText, "'abc' is not a valid integer value");
    EXPECT_TRUE(stopped.requestHeaders.starts_with("GET /x HTTP/1.1\r\n")) << stopped.requestHeaders;
    EXPECT_TRUE(contains(stopped.responseHeaders, "Content-Length: abc")) << stopped.responseHeaders;
    // Emptied so that the check after the certificate part sees only what came later.
    Errors.clear();

    // A password in the address: masked in the log, the status line and the history.
    const std::string hostAndPath =
        "127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/premiumsms/receiver";
    setTextOf(window().eReceiver, "http://VantrySMS_01:PASSWORD@" + hostAndPath);
    window().Button2Click();
    start();
    ASSERT_EQ(list()->model()->rowCount(), 2);
    EXPECT_EQ(cell(0, THistoryModel::Address), "http://********@" + hostAndPath);
    // Not the 12029 the first test sees for a port nobody listens on, although this port is unused
    // too.
    EXPECT_EQ(latest().errorCode, 12005);
    EXPECT_FALSE(contains(window().statusText(), "PASSWORD")) << window().statusText();
    const std::string log = readFileBytes(Dir.path() / LogFileName);
    EXPECT_TRUE(contains(log, "http://********@" + hostAndPath)) << log;
    std::string kept;
    // SQLite may hold recent writes in the -wal file beside the database, so a password could be
    // there and not in the main file. Either file is read only if it exists.
    for (const char* suffix : {"", "-wal"})
        if (std::filesystem::exists(file.string() + suffix))
            kept += readFileBytes(file.string() + suffix);
    EXPECT_FALSE(contains(log + kept, "PASSWORD"));

    // A certificate accepted in the dialog: the History tab's copy pins it, as the Response view's does.
    const ScopedEnv noProxy("https_proxy", std::nullopt);
    // A proxy named in the environment could take the request away from the loopback server, so
    // the different spellings are all covered.
    const ScopedEnv noProxyUpper("HTTPS_PROXY", std::nullopt);
    const ScopedEnv noAllProxy("ALL_PROXY", std::nullopt);
    const TestCertificates& certificates = TestCertificates::shared();
    LoopbackServer untrusted(
        TlsSettings{certificates.untrustedCert, certificates.untrustedKey, ClientCertificates::NotAsked, {}});
    untrusted.routes().Get(
        "/s", [](const httplib::Request&, httplib::Response& res) { res.set_content("safe", "text/plain"); });
    untrusted.start();
    // Answers the certificate question with yes. The hook has to be in place when the request
    // starts and lasts to the end of the test.
    const ScopedDialogHook accept([](const InternetErrorDialogRequest&) {
        InternetErrorDialogAnswer answer;
        answer.accepted = true;
        return answer;
    });
    window().rbGET->setChecked(true);
    setTextOf(window().eUrl, untrusted.url("/s"));
    start();
    ASSERT_TRUE(Errors.empty()) << Errors.front();
    // Taken before the entry is selected, because selecting replaces the last exchange and the two
    // commands would then come from the same source.
    const std::string fromResponseView = window().curlCommandOfLastRequest();
    EXPECT_TRUE(contains(fromResponseView, " --insecure --pinnedpubkey sha256//")) << fromResponseView;
    ASSERT_EQ(list()->model()->rowCount(), 3);
    select(0);
    window().historyPanel()->bHistoryCurl->click();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), fromResponseView);
}

TEST_F(HistoryWindow, AHistoryThatCannotBeWrittenIsToldOnceAndStopsNothing) {
    // A file where the history's folder should be.
    writeFileBytes(Dir.path() / "data" / "Vantry", "in the way");
    get("/first");
    // The failure goes to the status line and opens no error box, and the answer is still shown.
    EXPECT_TRUE(Errors.empty());
    EXPECT_TRUE(contains(window().mResponse->text(), "alpha"));
    EXPECT_TRUE(window().statusText().starts_with("The history was not written: ")) << window().statusText();
    get("/first");
    // The second request fails to be recorded in the same way, but the message is not repeated.
    EXPECT_FALSE(contains(window().statusText(), "history")) << window().statusText();
    EXPECT_EQ(list()->model()->rowCount(), 0);
}

} // namespace

namespace {

// Exercises the model alone with a source of 1200 rows, which is two full pages of 500 and a rest
// of 200.
TEST(HistoryModel, ReadsAPageAtATimeAsTheListScrolls) {
    std::vector<THistoryRow> all(1200);
    // Ids run down from 1200 to 1, newest first as in the real list.
    for (size_t i = 0; i < all.size(); ++i)
        all[i].id = static_cast<int64_t>(all.size() - i);
    std::vector<int64_t> asked;
    THistoryModel model;
    // The source is given a limit and no offset, so each read starts at the newest row again. The
    // limit is cut to 1200 to stay inside the vector.
    model.setSource([&](int64_t limit) {
        asked.push_back(limit);
        return std::vector<THistoryRow>(all.begin(), all.begin() + std::min<int64_t>(limit, 1200));
    });
    EXPECT_EQ(model.rowCount(), 500);
    // The first page came back full, so there may be more.
    EXPECT_TRUE(model.canFetchMore({}));
    model.fetchMore({});
    model.fetchMore({});
    EXPECT_EQ(model.rowCount(), 1200);
    EXPECT_FALSE(model.canFetchMore({}));
    // Each step asks for 500 more than before. The last one gets 1200 rows for a limit of 1500,
    // and that shortfall tells the model it has reached the end.
    EXPECT_EQ(asked, (std::vector<int64_t>{500, 1000, 1500}));
    EXPECT_EQ(model.rowAt(1199)->id, 1);
    // Id 700 stands at 1200 - 700 = 500.
    EXPECT_EQ(model.lineOf(700), 500);
}

} // namespace
