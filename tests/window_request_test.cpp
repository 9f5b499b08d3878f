// The window while a request runs and after it ends, against real local servers.
#include "tester/Unit1.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "Library/unCurlCommand.h"
#include "Library/unLog.h"
#include "LoopbackServer.h"
#include "Platform/ui/TInternetErrorDialog.h"
#include "Platform/wininet.h"
#include "ScopedOverride.h"
#include "ScriptedServer.h"
#include "TempWorkingDir.h"
#include "TestCertificates.h"
#include "tester/ResponseSummary.h"

namespace {

using namespace std::chrono_literals;

// The middle dot is spelled as its two UTF-8 bytes. summaryOf converts with the local 8-bit
// encoding, so the comparisons against this separator hold only where that encoding is UTF-8.
const std::string Dot = " \xC2\xB7 ";

std::string summaryOf(const TfrmMain& form) {
    return form.ResponseSummary->text().toLocal8Bit().toStdString();
}

// Read from the label's own palette, since the window tells success from failure by the WindowText
// role that outcomeColor is compared with.
QColor summaryColour(const TfrmMain& form) {
    return form.ResponseSummary->palette().color(QPalette::WindowText);
}

// Counts without overlap, because each search resumes after the whole match. The part must not be
// empty: the position would then never move on and the loop would not end.
size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// Input as the window system delivers it: queued, handled when the event loop next runs.
void postClick(QWidget* widget) {
    // The centre is inside the widget whatever the layout made of its size, so press and release
    // both land on it.
    const QPointF at = QRectF(widget->rect()).center();
    const QPointF global = widget->mapToGlobal(at);
    // The event queue takes ownership of the posted events and deletes them. The press carries the
    // left button as held; the release carries none, because that argument is the state after the
    // event.
    QCoreApplication::postEvent(widget, new QMouseEvent(QEvent::MouseButtonPress, at, global, Qt::LeftButton,
                                                        Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(widget, new QMouseEvent(QEvent::MouseButtonRelease, at, global,
                                                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
}

// A line edit inserts the text of a key event, not its key code, so a printable key needs both.
// Keys such as Escape leave the text empty.
void postKey(QWidget* widget, Qt::Key key, const QString& text = {}) {
    QCoreApplication::postEvent(widget, new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier, text));
    QCoreApplication::postEvent(widget, new QKeyEvent(QEvent::KeyRelease, key, Qt::NoModifier, text));
}

// processEvents returns as soon as nothing is pending, so one call would miss events that come a
// little later. The loop keeps polling until the time is over.
void handleEventsFor(std::chrono::milliseconds time) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < time.count())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// A shown window in a temporary working folder, with the error box replaced by a recorder,
// and a server whose /hang never answers (until the test ends).
class RequestWindow : public testing::Test {
protected:
    RequestWindow() {
        // errorBox is static and so shared by all windows. It is replaced before FormCreate, so
        // that errors raised there are recorded too, and the destructor must put it back because
        // the lambda holds this.
        TfrmMain::errorBox = [this](const std::string& message) {
            Errors.push_back(message);
        };
        Form.FormCreate();
        Form.show();
        // Runs on a thread of the server, not on the window's, which is why Received is guarded
        // and Arrivals is atomic.
        const auto hang = [this](const httplib::Request& req, httplib::Response& res) {
            {
                // The lock covers only the push. If it were held through the wait below,
                // received() would block the test for as long as the request hangs.
                std::lock_guard lock(Mutex);
                Received.push_back(req.method + " " + req.body);
            }
            // Counted after the request is stored, so a reader who sees the count rise also finds
            // the request in Received.
            ++Arrivals;
            // The 20 s are a fallback and lie above the 10 s the test allows a cancelled request.
            // A request that ended by the late answer instead of the cancel would therefore fail
            // on time.
            Release.waitOpen(20s);
            res.set_content("late", "text/plain");
        };
        Server.routes().Get("/hang", hang);
        Server.routes().Post("/hang", hang);
        // The body sizes here and in /missing are what the summary test expects: 68 bytes, and 13
        // for "no such thing".
        Server.routes().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(68, 'x'), "text/plain");
        });
        Server.routes().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("no such thing", "text/plain");
        });
        Server.start();
        // Should a dropped click on "Download response" get through, it stays on this server.
        setTextOf(Form.eSender, Server.url("/sender"));
    }
    ~RequestWindow() override {
        // Lets a handler that still waits in /hang go on at once instead of sitting out its 20 s.
        Release.open();
        TfrmMain::errorBox = &TfrmMain::showStandardErrorBox;
    }

    std::string logText() const { return readFileBytes(Dir.path() / LogFileName); }
    // Returns a copy made under the lock, so the caller can compare it while the server's threads
    // go on.
    std::vector<std::string> received() {
        std::lock_guard lock(Mutex);
        return Received;
    }

    /// Clicks Start; `during` runs once, from a timer, as soon as the server holds the request.
    /// Returns how long the click took.
    std::chrono::milliseconds startAndThen(const std::function<void()>& during) {
        // Ticks restarts for each request, but Arrivals does not: the caller sets it to zero
        // first, or `during` would run on the first tick, before the new request has arrived.
        Ticks = 0;
        bool done = false;
        QTimer timer;
        timer.setInterval(10);
        // The timer can fire only while events are handled, and click() below does not return to
        // the test before the request has ended. Ticks above zero therefore proves that the window
        // handled events during the request.
        QObject::connect(&timer, &QTimer::timeout, [&] {
            ++Ticks;
            if (!done && Arrivals > 0) {
                // Set before the call, so that a `during` which handles events itself is not
                // entered a second time from this timer.
                done = true;
                during();
            }
        });
        timer.start();
        const auto start = std::chrono::steady_clock::now();
        // click() runs the connected slots directly and returns after them, so the measured time
        // spans the whole request including its cancellation.
        Form.bGo->click();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     start);
    }

    // Declared before Form, so the temporary folder is in place when the window is built and is
    // given up only after the window is destroyed.
    TTempWorkingDir Dir;
    std::vector<std::string> Errors;
    TfrmMain Form;
    LoopbackServer Server;
    Gate Release;
    std::mutex Mutex;
    std::vector<std::string> Received;
    std::atomic<int> Arrivals{0};
    int Ticks = 0;
};

// Both cases queue the same unwanted input during the request and then cancel, one by the mouse
// and one by the keyboard. The cancel must work although the other input is dropped.
TEST_F(RequestWindow, ANeverAnsweringServerKeepsTheWindowLiveDropsInputAndIsCancelled) {
    struct Case {
        const char* name;
        bool post;
        std::function<void(TfrmMain&)> cancel;
    };
    const std::vector<Case> cases = {
        {"GET, click on Cancel", false,
         [](TfrmMain& form) {
             postClick(form.bCancel);
         }},
        {"POST, Escape", true,
         [](TfrmMain& form) {
             postKey(form.eUrl, Qt::Key_Escape);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The relative name resolves in the temporary working folder, so this is the file logText
        // reads. Without the removal the second case would count the entries of the first.
        std::filesystem::remove(LogFileName);
        // Reset before the click, since startAndThen takes any value above zero as the sign that
        // this request has arrived.
        Arrivals = 0;
        {
            std::lock_guard lock(Mutex);
            Received.clear();
        }
        (c.post ? Form.rbPOST : Form.rbGET)->setChecked(true);
        const std::string url = Server.url("/hang");
        setTextOf(Form.eUrl, url);
        setTextOf(Form.mRequest, "<once/>");
        // Starts on the other page, so that finding TabSheet4 in front afterwards shows that the
        // request switched to it.
        Form.PageControl2->setCurrentWidget(Form.TabSheet3);
        EXPECT_FALSE(Form.bCancel->isEnabled());

        std::string waiting;
        bool cancelEnabled = false;
        // The waiting text and the state of the Cancel button exist only during the request, so
        // they are copied here and checked after the click has returned.
        const auto took = startAndThen([&] {
            waiting = summaryOf(Form);
            cancelEnabled = Form.bCancel->isEnabled();
            // None of this may start anything, now or after the request.
            postClick(Form.bGo);
            postClick(Form.Button1);
            // Aimed at the address field: were it let through, the comparison of eUrl with the
            // original url below would fail.
            postKey(Form.eUrl, Qt::Key_X, QStringLiteral("x"));
            // Queued last, so the unwanted input is already ahead of the cancel in the event queue
            // when the request next handles events.
            c.cancel(Form);
        });

        EXPECT_LT(took, 10s); // the receive timeout is 30 s
        EXPECT_GT(Ticks, 0);
        EXPECT_TRUE(cancelEnabled);
        // rfind with position 0 can match only at the start, which makes this a test for a prefix.
        // The rest of the waiting text is left open.
        EXPECT_EQ(
            waiting.rfind("Waiting for 127.0.0.1:" + std::to_string(Server.port()) + " to answer" + Dot, 0),
            0u)
            << waiting;
        EXPECT_EQ(Form.statusText(), "Download error: 12017 (ERROR_INTERNET_OPERATION_CANCELLED)");
        const std::string summary = summaryOf(Form);
        EXPECT_EQ(summary.rfind("12017 ERROR_INTERNET_OPERATION_CANCELLED" + Dot, 0), 0u) << summary;
        EXPECT_NE(summary.find("Cancelled."), std::string::npos) << summary;
        EXPECT_EQ(summaryColour(Form), outcomeColor(TOutcomeTone::Failure, Form.palette()));
        EXPECT_FALSE(Form.bCancel->isEnabled());
        EXPECT_EQ(Form.PageControl2->currentWidget(), Form.TabSheet4);
        EXPECT_EQ(textOf(Form.eUrl), url);
        EXPECT_TRUE(Errors.empty());

        // The dropped clicks do not come back once the window is idle again.
        handleEventsFor(300ms);
        // A second request would show as a second entry. The POST body is the text of mRequest
        // with a line end after it; the GET entry ends after the space because no body is sent,
        // although mRequest is filled.
        EXPECT_EQ(received(), std::vector<std::string>{c.post ? "POST <once/>\r\n" : "GET "});
        const std::string log = logText();
        // The line ends on both sides make only a heading on a line of its own count, not the same
        // word within a logged request or answer. SENDER must be absent because the click on
        // Button1 was dropped.
        EXPECT_EQ(occurrences(log, "\r\nREQUEST\r\n"), 1u) << log;
        EXPECT_EQ(occurrences(log, "\r\nRESPONSE\r\n"), 1u) << log;
        EXPECT_EQ(occurrences(log, "\r\nSENDER\r\n"), 0u) << log;
    }
}

// A click that arrives as the answer comes in, after the request's last wait, is dropped with
// the rest: it never starts a second request once the first has ended.
TEST_F(RequestWindow, InputAfterTheLastWaitDoesNotRunAfterTheRequest) {
    // Worked out here, on the window's thread, because widgets must not be touched from the
    // server's thread. For that reason the handler does not use postClick, which asks the widget
    // for its geometry.
    const QPointF at = QRectF(Form.bGo->rect()).center();
    const QPointF global = Form.bGo->mapToGlobal(at);
    // Declared before the server, as the positions are, because the handler refers to them from
    // another thread and they must outlive it.
    std::atomic<int> answered{0};
    LoopbackServer clicking;
    clicking.routes().Get("/click-then-answer", [&](const httplib::Request&, httplib::Response& res) {
        // From the server's thread: the click is queued for the window while it waits.
        QCoreApplication::postEvent(Form.bGo,
                                    new QMouseEvent(QEvent::MouseButtonPress, at, global, Qt::LeftButton,
                                                    Qt::LeftButton, Qt::NoModifier));
        // postEvent may be called from any thread. Both events are in the window's queue before
        // the answer is sent, so they are waiting there when the request ends.
        QCoreApplication::postEvent(Form.bGo, new QMouseEvent(QEvent::MouseButtonRelease, at, global,
                                                              Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
        // Each request that reaches the handler adds one. If the queued click started another, the
        // count would be 2 at the check.
        ++answered;
        res.set_content("done", "text/plain");
    });
    clicking.start();
    Form.rbGET->setChecked(true);
    setTextOf(Form.eUrl, clicking.url("/click-then-answer"));
    Form.bGo->click();
    // Gives a click that was kept rather than dropped its chance to run before the count is
    // checked.
    handleEventsFor(300ms);
    EXPECT_EQ(answered, 1);
    EXPECT_TRUE(Errors.empty());
}

TEST_F(RequestWindow, TheSummarySaysHowEachRequestEnded) {
    // A port nobody listens on makes the connection fail at once, which gives the case without any
    // HTTP status.
    const int refused = unusedLoopbackPort();
    // The pattern is a regular expression because the time taken differs from run to run. It must
    // cover the whole summary, since regex_match accepts no text left over at either end.
    struct Case {
        std::string url;
        std::string pattern;
        TOutcomeTone tone;
    };
    const std::vector<Case> cases = {
        {Server.url("/ok"), "200 OK" + Dot + "[0-9]+ ms" + Dot + "68 bytes", TOutcomeTone::Success},
        {Server.url("/missing"), "404 Not Found" + Dot + "[0-9]+ ms" + Dot + "13 bytes",
         TOutcomeTone::Failure},
        {"http://127.0.0.1:" + std::to_string(refused) + "/",
         "12029 Cannot connect to host" + Dot + "[0-9]+ ms" + Dot + "Nothing listens on 127.0.0.1:" +
             std::to_string(refused) + ": check the host and the port, and that the server is running\\.",
         TOutcomeTone::Failure},
    };
    Form.rbGET->setChecked(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // Put back for each case, as the request before it left TabSheet4 in front.
        Form.PageControl2->setCurrentWidget(Form.TabSheet3);
        setTextOf(Form.eUrl, c.url);
        Form.bGo->click();
        const std::string summary = summaryOf(Form);
        EXPECT_TRUE(std::regex_match(summary, std::regex(c.pattern))) << summary;
        EXPECT_EQ(summaryColour(Form), outcomeColor(c.tone, Form.palette()));
        EXPECT_EQ(Form.PageControl2->currentWidget(), Form.TabSheet4);
    }
    // Plain text is required because a QLabel left to detect the format would render text that
    // looks like HTML as markup.
    EXPECT_EQ(Form.ResponseSummary->textFormat(), Qt::PlainText);
    // geometry() is given in the coordinates of the parent, so this comparison has meaning only
    // between widgets placed in the same parent.
    EXPECT_LE(Form.ResponseSummary->geometry().bottom(), Form.PageControl2->geometry().top());
    EXPECT_EQ(Form.ResponseSummary->parentWidget(), Form.panelBottom);
}

// However large the body, kept packed or not, or cut short by a Cancel while it arrives, the
// summary ends with the outcome rather than with what the request last waited for.
TEST_F(RequestWindow, TheOutcomeComesAfterALargeBodyToo) {
    constexpr size_t MiB = size_t{1} << 20;
    LoopbackServer large;
    large.routes().Get("/large", [](const httplib::Request& req, httplib::Response& res) {
        // The size comes from the query, so one route serves both bodies: mib=4 gives 4 * 1048576
        // = 4194304 bytes, shown as 4.0 MiB.
        res.set_content(std::string(std::stoul(req.get_param_value("mib")) * MiB, 'x'), "text/plain");
    });
    large.start();
    // Announces 16 MiB, sends one MiB four times and then falls silent with the connection open.
    // The body thus stays unfinished at 4 of 16 MiB until the request is cancelled.
    ScriptedServer cutShort(
        {{script::readRequest(),
          script::send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(16 * MiB) + "\r\n\r\n"),
          script::send(std::string(MiB, 'x'), 4), script::hang()}});
    struct Case {
        const char* name;
        std::string url;
        size_t packFrom;
        bool cancel;
        std::string pattern;
    };
    // PackedBodyBytes is copied into the table here, before the loop overrides it, so those rows
    // run with the usual limit. The 10 MiB row lowers the limit to 1 MiB, which its body is well
    // above.
    const std::vector<Case> cases = {
        {"4 MiB", large.url("/large?mib=4"), TfrmMain::PackedBodyBytes, false,
         "200 OK" + Dot + "[0-9]+ ms" + Dot + "4\\.0 MiB"},
        {"10 MiB, packed", large.url("/large?mib=10"), MiB, false,
         "200 OK" + Dot + "[0-9]+ ms" + Dot + "10\\.0 MiB"},
        {"cancelled within the body", cutShort.url("/cut"), TfrmMain::PackedBodyBytes, true,
         "200 OK" + Dot + "[0-9]+ ms" + Dot + "4\\.0 MiB of 16\\.0 MiB" + Dot +
             "Cancelled before the end of the body\\."},
    };
    Form.rbGET->setChecked(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives until the end of this round and then restores the limit, also when a check in
        // between fails.
        const ScopedOverride<size_t> packing(TfrmMain::PackedBodyBytes, c.packFrom);
        bool cancelled = false;
        QTimer canceller;
        canceller.setInterval(10);
        // Waits for the summary to say that the body is arriving, so that the cancel falls within
        // the body and not in the wait for the answer. The flag limits it to one click.
        QObject::connect(&canceller, &QTimer::timeout, [&] {
            if (c.cancel && !cancelled && summaryOf(Form).starts_with("Receiving the body from ")) {
                cancelled = true;
                postClick(Form.bCancel);
            }
        });
        canceller.start();
        setTextOf(Form.eUrl, c.url);
        Form.bGo->click();
        // Shows that the cancel really was sent in its row and in no other; without this check a
        // missed body phase would go unnoticed here.
        EXPECT_EQ(cancelled, c.cancel);
        const std::string summary = summaryOf(Form);
        EXPECT_TRUE(std::regex_match(summary, std::regex(c.pattern))) << summary;
        // The cut body counts as a failure although its status is 200.
        EXPECT_EQ(summaryColour(Form),
                  outcomeColor(c.cancel ? TOutcomeTone::Failure : TOutcomeTone::Success, Form.palette()));
    }
    EXPECT_TRUE(Errors.empty());
}

// A Content-Length that is no number stops the action with the conversion error in the error box
// and nothing recorded; one of digits beyond any size is a failed request, recorded as any other.
TEST_F(RequestWindow, AContentLengthThatIsNoNumberStopsWithTheErrorBox) {
    struct Case {
        std::string value;
        std::vector<std::string> errors;
        std::string summaryStart;
        bool recorded;
    };
    // The second value is 10^19. It consists of digits only but lies above the largest signed
    // 64-bit number, about 9.22 * 10^18, so it fails as an invalid answer and not as a conversion.
    const std::vector<Case> cases = {
        {"abc",
         {"'abc' is not a valid integer value"},
         "Stopped by an error: 'abc' is not a valid integer value",
         false},
        {"10000000000000000000", {}, "12152 ERROR_HTTP_INVALID_SERVER_RESPONSE", true},
    };
    Form.rbGET->setChecked(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Errors.clear();
        std::filesystem::remove(Dir.path() / LogFileName);
        // The server sends five bytes and keeps the connection open, so the outcome has to come
        // from the header and not from a closed connection.
        ScriptedServer server(
            {{script::readRequest(),
              script::send("HTTP/1.1 200 OK\r\nContent-Length: " + c.value + "\r\n\r\nhello"),
              script::hang()}});
        setTextOf(Form.eUrl, server.url("/x"));
        Form.bGo->click();
        EXPECT_EQ(Errors, c.errors);
        // The recorder gets the bare message; errorBoxText is what adds the full stop. In the
        // second case Errors is empty and the loop does nothing.
        for (const std::string& error : Errors)
            EXPECT_EQ(TfrmMain::errorBoxText(error).toStdString(), error + ".");
        EXPECT_TRUE(summaryOf(Form).starts_with(c.summaryStart)) << summaryOf(Form);
        const std::string log = logText();
        EXPECT_EQ(log.find("\r\nREQUEST\r\n") != std::string::npos, c.recorded) << log;
        EXPECT_EQ(log.find("\r\nRESPONSE\r\n") != std::string::npos, c.recorded) << log;
        // Stopped before its requests are counted, so the number is final. One request means that
        // the bad length did not make the window try again.
        server.stop();
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

// Three requests go to two servers with different certificates, and the dialog may appear only
// twice: the second request to the first server has to rely on the trust given in the first
// dialog.
TEST_F(RequestWindow, OneQuestionPerCertificateAndATrustedOneIsNotAskedAgain) {
    const TestCertificates& certs = TestCertificates::shared();
    LoopbackServer troubled(
        TlsSettings{certs.everyProblemCert, certs.everyProblemKey, ClientCertificates::NotAsked, {}});
    LoopbackServer untrusted(
        TlsSettings{certs.untrustedCert, certs.untrustedKey, ClientCertificates::NotAsked, {}});
    for (LoopbackServer* server : {&troubled, &untrusted}) {
        server->routes().Get("/s", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("safe", "text/plain");
        });
        server->start();
    }

    // The real dialog, answered as a user would: the first time with TrustForSession checked.
    std::vector<InternetErrorDialogRequest> asked;
    // The hook refers to `asked`, a local of this test, so the previous hook has to be put back
    // before the test ends.
    const InternetErrorDialogHook previous =
        SetInternetErrorDialogHook([&asked](const InternetErrorDialogRequest& request) {
            // Stored before the dialog is built, so a size of 1 below means that this is the first
            // question.
            asked.push_back(request);
            TInternetErrorDialog dialog(request);
            auto* trust = dialog.findChild<QCheckBox*>(QStringLiteral("TrustForSession"));
            EXPECT_NE(trust, nullptr);
            if (trust != nullptr && asked.size() == 1)
                trust->setChecked(true);
            // Pressed as a user presses it, through the input filter of the request under way:
            // first by the mouse, then by the keyboard.
            dialog.show();
            // The window must be on the screen before the mouse is simulated on it.
            EXPECT_TRUE(QTest::qWaitForWindowExposed(&dialog));
            auto* continueButton = dialog.findChild<QPushButton*>(QStringLiteral("ContinueButton"));
            if (asked.size() == 1) {
                QTest::mouseClick(continueButton, Qt::LeftButton);
            } else {
                // Space presses a button that has the focus, so the focus is set first.
                continueButton->setFocus();
                QTest::keyClick(continueButton, Qt::Key_Space);
            }
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
            return concludeInternetErrorDialog(dialog, request);
        });
    Form.rbGET->setChecked(true);
    std::vector<std::string> commands;
    // The click returns only after the request is over, so the command and the response read here
    // belong to this url.
    const auto get = [this, &commands](const std::string& url) {
        setTextOf(Form.eUrl, url);
        Form.bGo->click();
        commands.push_back(Form.curlCommandOfLastRequest());
        return Form.mResponse->text();
    };
    const std::string first = get(troubled.url("/s"));
    const std::string again = get(troubled.url("/s"));
    const std::string other = get(untrusted.url("/s"));
    SetInternetErrorDialogHook(previous);

    // The copied commands accept the certificate the user accepted, by its public key, and
    // curl gets the answer with them.
    for (const std::string& command : commands) {
        // --insecure switches off the check of the certificate chain, while the pin still ties
        // curl to this one public key.
        EXPECT_NE(command.find(" --insecure --pinnedpubkey sha256//"), std::string::npos) << command;
        // Has to run while both servers are up, because curl connects to them again. Quoting the
        // whole command hands it to sh as one argument, and a pin that does not match would give a
        // nonzero exit status.
        EXPECT_EQ(std::system(("sh -c " + shellQuote(command + " -s -o /dev/null")).c_str()), 0) << command;
    }
    // The second request was answered without a dialog, and its command must still carry the same
    // pin as the first.
    EXPECT_EQ(commands[0], commands[1]);

    for (const std::string& response : {first, again, other})
        EXPECT_TRUE(response.ends_with("\r\n\r\nsafe\r\n")) << response;
    // An assertion that stops the test, because asked[0] and asked[1] are read next.
    ASSERT_EQ(asked.size(), 2u); // the trusted certificate was not asked about again
    // Vectors compare in order, so this also fixes the order in which the problems are listed, not
    // only which ones there are.
    EXPECT_EQ(asked[0].certificateProblems,
              (std::vector<DWORD>{ERROR_INTERNET_SEC_CERT_CN_INVALID, ERROR_INTERNET_INVALID_CA,
                                  ERROR_INTERNET_SEC_CERT_DATE_INVALID}));
    EXPECT_EQ(asked[0].sha256Fingerprint, TestCertificates::sha256Fingerprint(certs.everyProblemCert));
    EXPECT_EQ(asked[1].sha256Fingerprint, TestCertificates::sha256Fingerprint(certs.untrustedCert));
}

} // namespace
