// The real window, offscreen, against the real gateway simulator process: the four actions
// of a first run, with the certificate dialog answered by a script.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <QRadioButton>

#include "GatewaySimProcess.h"
#include "Platform/wininet.h"
#include "ScopedEnv.h"
#include "ScopedWindowOverride.h"
#include "TempWorkingDir.h"
#include "tester/TTextView.h"
#include "tester/Unit1.h"

namespace {

// Drives the tester's window against a freshly started simulator process and compares three views
// of the same exchange: the response box, the tester's log file and the lines the simulator
// prints. SetUp starts the process, waits for its start-up lines, then points the window's
// addresses and key at it; TearDown drops the window before it stops the process. The tests press
// the buttons in the order a user would and read the response box right after a press. Message ids
// and sessions are not known in advance, so they are read back from the window and searched for in
// the other views.
const std::string partnerPassword = "partner-secret";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The titles of the activity log's records, in order.
std::vector<std::string> logTitles(const std::string& log) {
    // A record is a rule line, its title, a second rule line and then the body. The text between
    // the first rule and the next CR LF is taken as the title, and the search goes on behind the
    // second rule.
    const std::string separator = std::string(56, '-') + "\r\n";
    std::vector<std::string> titles;
    for (size_t at = log.find(separator); at != std::string::npos;) {
        const size_t titleStart = at + separator.size();
        const size_t titleEnd = log.find("\r\n", titleStart);
        if (titleEnd == std::string::npos) {
            break;
        }
        titles.push_back(log.substr(titleStart, titleEnd - titleStart));
        // titleEnd + 2 is the start of the line after the title, and the separator's 58 bytes lead
        // past the rule that closes the heading. Searching from the title's end instead would take
        // that rule for the next record. A start beyond the end of the text makes find return
        // npos, which ends the loop.
        at = log.find("\r\n" + separator, titleEnd + 2 + separator.size());
        if (at != std::string::npos) {
            // Back onto the first dash, where the find before the loop also leaves `at`, so
            // titleStart is worked out alike in each round.
            at += 2;
        }
    }
    return titles;
}

class FirstRun : public testing::Test {
protected:
    void SetUp() override {
        simulator_ = startSimulator(GATEWAY_SIM_EXE, workDir_.path() / "data", partnerPassword);
        // The fingerprint is asked for once the three start-up lines are in. A fatal failure here
        // leaves window_ null, and TearDown still runs, which is why it checks simulator_ but may
        // reset window_ freely.
        ASSERT_EQ(simulator_->waitForLines(3).size(), 3u);
        simulatorFingerprint_ = simulator_->certificateFingerprint();
        ASSERT_FALSE(simulatorFingerprint_.empty()) << testing::PrintToString(simulator_->lines());

        window_ = std::make_unique<TfrmMain>();
        window_->FormCreate();
        const std::string base = "https://127.0.0.1:" + std::to_string(simulator_->port()) + "/premiumsms/";
        setTextOf(window_->eReceiver, base + "receiver");
        setTextOf(window_->eSender, base + "sender");
        setTextOf(window_->eConfirm, base + "confirm");
        setTextOf(window_->ePartnerKey, partnerPassword);
    }

    void TearDown() override {
        window_.reset();
        if (simulator_) {
            // stop() gives a wait status, not an exit code: a process ended by a signal fails
            // WIFEXITED, and one that ended by itself must have returned 0.
            const int status = simulator_->stop();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
    }

    // "Post a message" then "Start"; returns the message id the composition made.
    std::string postAMessage() {
        window_->Button2->click();
        const std::string challenge = textOf(window_->echallenge);
        window_->bGo->click();
        // The challenge is partner and id with a colon between: "VantrySMS_01:1734567890QWERT"
        // gives "1734567890QWERT". It was read before the click on bGo, so it belongs to the
        // message being sent.
        return challenge.substr(challenge.find(':') + 1);
    }

    [[nodiscard]] std::string response() const { return textOf(window_->mResponse); }

    // The simulator's request lines: everything after its three start-up lines.
    [[nodiscard]] std::vector<std::string> simulatorRequests(size_t count) const {
        std::vector<std::string> lines = simulator_->waitForLines(3 + count);
        // SetUp has asserted that three lines exist, so the erase stays in range. Fewer than
        // `count` may be left if the wait ran out, so callers assert the size before they index.
        lines.erase(lines.begin(), lines.begin() + 3);
        return lines;
    }

    // Declared ahead of the members below because their initialisers use its path, and the two
    // hooks write into errors_ and dialogs_. Members are destroyed in reverse order, so the hooks
    // go before the vectors they write to.
    TTempWorkingDir workDir_;
    std::vector<std::string> errors_;
    std::vector<InternetErrorDialogRequest> dialogs_;

private:
    ScopedEnv config_{"XDG_CONFIG_HOME", (workDir_.path() / "config").string()};
    ScopedEnv data_{"XDG_DATA_HOME", (workDir_.path() / "data").string()};
    ScopedErrorBox errorBox_{[this](const std::string& message) {
        errors_.push_back(message);
    }};
    // The user accepts the simulator's self-signed certificate whenever asked.
    ScopedDialogHook dialogHook_{[this](const InternetErrorDialogRequest& request) {
        dialogs_.push_back(request);
        return InternetErrorDialogAnswer{true, {}};
    }};

protected:
    std::unique_ptr<TGatewaySimProcess> simulator_;
    std::string simulatorFingerprint_;
    std::unique_ptr<TfrmMain> window_;
};

TEST_F(FirstRun, HashAndBasicMessagesAreAcceptedAfterTheCertificateDialog) {
    const std::string hashed = postAMessage();
    EXPECT_TRUE(contains(response(), "<receipt status=\"accepted\" message-id=\"" + hashed + "\""))
        << response();
    ASSERT_FALSE(dialogs_.empty());
    // How many times the dialog comes up is left open; whatever was asked must describe the
    // simulator's certificate. Subject and issuer are equal because the certificate is
    // self-signed.
    for (const InternetErrorDialogRequest& dialog : dialogs_) {
        EXPECT_EQ(dialog.error, static_cast<DWORD>(ERROR_INTERNET_INVALID_CA));
        EXPECT_EQ(dialog.sha256Fingerprint, simulatorFingerprint_);
        EXPECT_EQ(dialog.subject, "CN=127.0.0.1,O=Zentrix gateway simulator");
        EXPECT_EQ(dialog.issuer, dialog.subject);
    }

    window_->RadioButton2->setChecked(true);
    const std::string basic = postAMessage();
    EXPECT_NE(basic, hashed);
    EXPECT_TRUE(contains(response(), "<receipt status=\"accepted\" message-id=\"" + basic + "\""))
        << response();

    const std::vector<std::string> requests = simulatorRequests(2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(contains(requests[0], "POST /premiumsms/receiver 200 accepted id=" + hashed)) << requests[0];
    EXPECT_TRUE(contains(requests[1], "POST /premiumsms/receiver 200 accepted id=" + basic)) << requests[1];
    EXPECT_TRUE(errors_.empty());
}

TEST_F(FirstRun, AWrongPasswordIsRejectedWithItsReason) {
    setTextOf(window_->ePartnerKey, "not-the-password");
    postAMessage();
    EXPECT_TRUE(contains(response(), " 403 ")) << response();
    EXPECT_TRUE(contains(response(), "reason=\"bad-hash\"")) << response();
    EXPECT_TRUE(contains(response(), "check the password")) << response();

    window_->RadioButton2->setChecked(true);
    postAMessage();
    EXPECT_TRUE(contains(response(), "reason=\"bad-password\"")) << response();

    // Nothing was queued for the partner.
    window_->Button1->click();
    // The download is the proof that both refusals left no report behind: an accepted message
    // would show here as count 1.
    EXPECT_TRUE(contains(response(), "count=\"0\"")) << response();
    EXPECT_TRUE(errors_.empty());
}

TEST_F(FirstRun, DownloadConfirmDownloadAndTheLogs) {
    const std::string id = postAMessage();
    // Worked out here on its own, from the password and the same challenge the window used, so
    // that both logs can be searched for the exact value that was sent.
    const std::string hash = hmac_sha2(partnerPassword, "VantrySMS_01:" + id);

    window_->Button1->click();
    // Copied, because the second download below puts a new session into lastid, while the
    // confirmation and the log lines of the first are still to be compared.
    const std::string session = window_->lastid;
    EXPECT_EQ(session.size(), 10u);
    EXPECT_TRUE(contains(response(), "<reports session=\"" + session + "\" count=\"1\">")) << response();
    EXPECT_TRUE(
        contains(response(), "<report message-id=\"" + id + "\" msisdn=\"+42012345789\" suffix=\"112233\""))
        << response();

    window_->Button3->click();
    EXPECT_TRUE(
        contains(response(), "<confirmation session=\"" + session + "\" status=\"confirmed\" count=\"1\""))
        << response();

    window_->Button1->click();
    EXPECT_NE(window_->lastid, session);
    EXPECT_TRUE(contains(response(), "count=\"0\"")) << response();
    EXPECT_FALSE(contains(response(), "<report ")) << response();

    // The tester's log: every record in order, the password and the hash nowhere in the clear.
    const std::string log = readFileBytes(workDir_.path() / "Marendolog.txt");
    // Four actions, each with an address record, a request and a response: twelve titles.
    const std::vector<std::string> expectedTitles = {"RECEIVER", "REQUEST",  "RESPONSE", "SENDER",
                                                     "REQUEST",  "RESPONSE", "CONFIRM",  "REQUEST",
                                                     "RESPONSE", "SENDER",   "REQUEST",  "RESPONSE"};
    EXPECT_EQ(logTitles(log), expectedTitles);
    EXPECT_FALSE(contains(log, partnerPassword));
    EXPECT_FALSE(contains(log, hash));
    EXPECT_TRUE(contains(log, "accepted"));

    // The simulator's log: one line per request, in order, free of secrets too.
    const std::vector<std::string> requests = simulatorRequests(4);
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_TRUE(contains(requests[0], "POST /premiumsms/receiver 200 accepted id=" + id)) << requests[0];
    EXPECT_TRUE(
        contains(requests[1], "GET /premiumsms/sender session=" + session + " 200 handed out 1 report(s)"))
        << requests[1];
    EXPECT_TRUE(
        contains(requests[2], "GET /premiumsms/confirm session=" + session + " 200 confirmed 1 report(s)"))
        << requests[2];
    EXPECT_TRUE(
        contains(requests[3], "GET /premiumsms/sender session=" + window_->lastid + " 200 handed out 0"))
        << requests[3];
    for (const std::string& line : simulator_->lines()) {
        EXPECT_FALSE(contains(line, partnerPassword)) << line;
        EXPECT_FALSE(contains(line, hash)) << line;
    }
    EXPECT_TRUE(errors_.empty());
}

TEST_F(FirstRun, ConfirmBeforeAnyDownloadIsAnsweredWithTheReason) {
    // No download has set a session yet, so the confirmation goes out without one and is refused
    // with 400, not with the 404 of an unknown session.
    window_->Button3->click();
    EXPECT_TRUE(contains(response(), " 400 ")) << response();
    EXPECT_TRUE(contains(response(), "reason=\"missing-session\"")) << response();
    EXPECT_TRUE(errors_.empty());
}

} // namespace
