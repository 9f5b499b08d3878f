// The Suites tab: suite files listed and edited with their lint errors marked, a suite run
// against a local server with its tree filled as the engine reports, stopped in flight, and
// the production question before a run.
#include "tester/Unit1.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include "FileBytes.h"
#include "Library/unMailbox.h"
#include "Library/unProfiles.h"
#include "Library/unSuiteStarter.h"
#include "LoopbackServer.h"
#include "ScopedOverride.h"
#include "ScopedWindowOverride.h"
#include "TempWorkingDir.h"
#include "tester/THistoryPanel.h"
#include "tester/TSuitePanel.h"

namespace {

using namespace std::chrono_literals;

// Handles events until `done` holds or the limit passes; whether it held.
bool handleEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    // The condition is tested before any event is handled, so one that holds already returns true
    // at once, and one that comes true in the last round still counts.
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        // elapsed() and the limit are both in milliseconds; the default 5s is converted to 5000.
        if (clock.elapsed() > limit.count())
            return false;
        // Handles what is waiting for at most 10 ms and then returns, so the condition and the
        // clock are looked at again even while events keep coming.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Column 0 holds the name and column 1 the outcome.
std::string itemText(const QTreeWidgetItem* item, int column) {
    return item->text(column).toStdString();
}

// Every item of the tree as "depth name outcome", in order.
std::vector<std::string> treeLines(const QTreeWidget& tree) {
    std::vector<std::string> lines;
    // The iterator takes only a non-const tree, so the const is cast away; nothing is changed
    // through it. It visits a parent before its children, which gives the order seen on the
    // screen.
    for (QTreeWidgetItemIterator it(const_cast<QTreeWidget*>(&tree)); *it != nullptr; ++it) {
        // The depth is the number of parents: 0 for the suite, 1 for a row of it, 2 for a step and
        // 3 for an attempt, as in "3 attempt 1 held".
        int depth = 0;
        for (const QTreeWidgetItem* up = (*it)->parent(); up != nullptr; up = up->parent())
            ++depth;
        lines.push_back(std::to_string(depth) + " " + itemText(*it, 0) + " " + itemText(*it, 1));
    }
    return lines;
}

// A shown window in a temporary working folder (its log goes there), the suite folder beside
// it, the dialogs replaced, and a local server: /ok answers a receipt, /hang until released.
class SuitesWindow : public testing::Test {
protected:
    // The routes are set before the server starts. Their handlers run outside the test's own
    // thread, which is why the counters are atomic.
    SuitesWindow() {
        std::filesystem::create_directory(Folder);
        Server.routes().Get("/ok", [this](const httplib::Request&, httplib::Response& res) {
            ++Requests;
            res.set_content(R"(<receipt status="accepted" message-id="m1" />)", "text/xml");
        });
        Server.routes().Post("/receiver", [this](const httplib::Request&, httplib::Response& res) {
            ++Posts;
            res.set_content(R"(<receipt status="accepted" />)", "text/xml");
        });
        Server.routes().Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
            // Counted before the wait, so a test can tell that the request is in flight while its
            // answer is still held back.
            ++Arrivals;
            // The limit lets the handler end by itself even when nobody opens the gate.
            Release.waitOpen(20s);
            res.set_content("late", "text/plain");
        });
        Server.start();
    }
    // The body of a destructor runs before the members go, so a handler still waiting in /hang is
    // let go before the gate and the server are taken down.
    ~SuitesWindow() override { Release.open(); }

    // Kept out of the constructor so that a test can write suites and profiles before the window
    // reads them. The test that opens a second window calls it again to replace the Panel pointer,
    // which belonged to the first.
    void startWindow() {
        Form = std::make_unique<TfrmMain>();
        Form->FormCreate();
        Form->show();
        Panel = Form->suitePanel();
    }

    void writeSuite(const std::string& name, const std::string& text) const {
        writeFileBytes(Folder / name, text);
    }

    void openFolder() {
        // Set before the click, because the replaced folder dialog returns it without waiting.
        ChosenFolder = QString::fromStdString(Folder.string());
        Panel->bSuiteOpenFolder->click();
    }

    std::string url(const std::string& path) const { return Server.url(path); }

    TTempWorkingDir Dir;
    std::filesystem::path Folder = Dir.path() / "suites";
    LoopbackServer Server;
    Gate Release;
    std::atomic<int> Requests{0};
    std::atomic<int> Posts{0};
    std::atomic<int> Arrivals{0};
    std::vector<std::string> Errors;
    std::vector<std::string> ProductionQuestions;
    // No is the answer unless a test says otherwise, so nothing goes to a production address by
    // default.
    bool SendToProduction = false;
    QString ChosenFolder;
    // Holds no value until a test sets it; the replaced input box returns it as it is.
    std::optional<std::string> TypedName;
    // This and the replaced dialogs below write to or read from the members above, so they have to
    // be declared after them.
    ScopedErrorBox ErrorBox{[this](const std::string& message) {
        Errors.push_back(message);
    }};
    ScopedOverride<std::function<bool(const std::string&)>> ProductionBox{
        TfrmMain::productionBox, [this](const std::string& question) {
            ProductionQuestions.push_back(question);
            return SendToProduction;
        }};
    ScopedOverride<std::function<QString(QWidget*, const QString&)>> FolderDialog{
        TfrmMain::suiteFolderName, [this](QWidget*, const QString&) {
            return ChosenFolder;
        }};
    ScopedOverride<std::function<std::optional<std::string>(const std::string&, const std::string&)>>
        InputBox{TfrmMain::textInputBox, [this](const std::string&, const std::string&) {
                     return TypedName;
                 }};
    // Declared after the dialogs and the server, so the window is destroyed while they still
    // stand. Panel is a plain pointer into it and owns nothing.
    std::unique_ptr<TfrmMain> Form;
    TSuitePanel* Panel = nullptr;
};

TEST_F(SuitesWindow, TheTabListsAFolderRemembersItWritesTheStarterAndMarksLintErrorsAsYouType) {
    writeSuite("b.suite.yaml", "suite: b\nsteps:\n  - wait: 1ms\n");
    // Lies in the folder only to be left out: the list below must count 1 file, not 2.
    writeSuite("notes.txt", "not a suite");
    startWindow();
    ASSERT_NE(Panel, nullptr);
    const int history = Form->PageControl1->indexOf(Form->historyPanel());
    // The Suites tab stands directly to the right of the History tab.
    EXPECT_EQ(Form->PageControl1->indexOf(Panel), history + 1);

    openFolder();
    ASSERT_EQ(Panel->SuiteFiles->count(), 1);
    // Opening the folder also opens a suite from it, without a click in the list.
    EXPECT_EQ(Panel->suiteFile(), (Folder / "b.suite.yaml").string());
    EXPECT_TRUE(Panel->lintErrors().empty());

    // Only the bare name is typed; the file becomes road.suite.yaml.
    TypedName = "road";
    Panel->bSuiteNew->click();
    EXPECT_TRUE(Errors.empty()) << Errors.front();
    EXPECT_EQ(readFileBytes(Folder / "road.suite.yaml"), starterSuite());
    EXPECT_EQ(Panel->suiteFile(), (Folder / "road.suite.yaml").string());
    EXPECT_EQ(Panel->SuiteFiles->count(), 2);
    EXPECT_TRUE(Panel->lintErrors().empty()) << errorText(Panel->lintErrors().front());
    // An existing suite is never written over.
    Panel->bSuiteNew->click();
    // TypedName is still "road", so the second click asks for a file that exists: one error, and
    // no new file.
    EXPECT_EQ(Errors.size(), 1U);

    // A key that is no key of a step, typed on line 4: marked there after the pause.
    Panel->mSuite->setText(std::string("suite: b\nsteps:\n  - wait: 1ms\n  - wiat: 1ms\n"));
    // No event has been handled since the text was set, so a timer for the check cannot have fired
    // yet.
    EXPECT_TRUE(Panel->markedLines().empty()); // not before the pause
    ASSERT_TRUE(handleEventsUntil([this] { return !Panel->markedLines().empty(); }));
    EXPECT_EQ(Panel->markedLines(), std::vector<int>{4});
    EXPECT_EQ(Panel->lintErrors().front().at.line, 4);

    // The folder is there again in the next window.
    Form.reset();
    // The first window is gone before this one is made, so the folder can only come from what was
    // stored.
    startWindow();
    EXPECT_EQ(Panel->folder(), Folder.string());
    EXPECT_EQ(Panel->SuiteFiles->count(), 2);
}

TEST_F(SuitesWindow, ARunFillsTheTreeAndAFailureShowsItsLineExpectedAndFoundAndItsNodes) {
    writeSuite("run.suite.yaml", "suite: run\n"
                                 "steps:\n"
                                 "  - name: the receipt\n"
                                 "    request: { url: \"" +
                                     url("/ok") +
                                     "\" }\n"
                                     "    expect:\n"
                                     "      - status: 200\n"
                                     "  - name: a refusal\n"
                                     "    request: { url: \"" +
                                     url("/ok") +
                                     "\" }\n"
                                     "    expect:\n"
                                     "      - { xpath: /receipt/@status, equals: refused }\n");
    startWindow();
    openFolder();
    // The click returns only when the run is over, although events are handled meanwhile; the
    // checks can follow directly.
    Panel->bSuiteRun->click();
    EXPECT_TRUE(Errors.empty()) << Errors.front();
    EXPECT_FALSE(Panel->running());
    // The second step is sent like the first; it fails on what the answer says, not on the
    // sending.
    EXPECT_EQ(Requests.load(), 2);
    // A failure passes upwards: one failed attempt marks its step, the row of steps and the whole
    // run, while the first step keeps its own outcome.
    EXPECT_EQ(treeLines(*Panel->SuiteResults),
              (std::vector<std::string>{"0 run failed", "1 the steps failed", "2 the receipt held",
                                        "3 attempt 1 held", "2 a refusal failed", "3 attempt 1 failed"}));
    ASSERT_EQ(Panel->steps().size(), 2U);
    EXPECT_TRUE(Panel->bSuiteRunFailed->isEnabled());

    // Steps count from 0, so this is the refusal.
    Panel->selectStep(1);
    const QStringList failures = Panel->failureLines();
    ASSERT_EQ(failures.size(), 1);
    EXPECT_TRUE(failures.front().contains(QStringLiteral(":10:"))) << failures.front().toStdString();
    EXPECT_TRUE(failures.front().contains(QStringLiteral("refused"))) << failures.front().toStdString();
    EXPECT_TRUE(failures.front().contains(QStringLiteral("accepted"))) << failures.front().toStdString();
    // Selecting a step also puts its answer into the main window's response view.
    EXPECT_NE(textOf(Form->mResponse).find("status=\"accepted\""), std::string::npos);

    Panel->SuiteFailures->setCurrentRow(0);
    int line = 0;
    int column = 0;
    Panel->mSuite->getCursorPosition(&line, &column);
    EXPECT_EQ(line + 1, 10);
    // Choosing the failure also selects the value the xpath found in the answer, so the two can be
    // compared by eye.
    EXPECT_EQ(Form->mResponse->selectedText().toStdString(), "accepted");

    // Only the failed rows again: the suite's one row, so both steps.
    Panel->bSuiteRunFailed->click();
    EXPECT_EQ(Requests.load(), 4);

    // Checked again by the kept answers, with the expectation edited to what came: nothing is sent.
    QCoreApplication::processEvents(); // the history takes the last entry
    std::string edited = Panel->suiteText();
    // 15 is the length of "equals: refused": seven characters up to the colon, a space and seven
    // more.
    edited.replace(edited.find("equals: refused"), 15, "equals: accepted");
    Panel->mSuite->setText(edited);
    Panel->bSuiteCheck->click();
    EXPECT_TRUE(Errors.empty()) << Errors.front();
    EXPECT_EQ(Requests.load(), 4);
    // Compared with the tree of the run, the attempt rows are gone: the answers were judged again,
    // but no attempt was made.
    EXPECT_EQ(treeLines(*Panel->SuiteResults),
              (std::vector<std::string>{"0 run held", "1 the steps held", "2 the receipt held",
                                        "2 a refusal held"}));
}

// A run elsewhere (a zentrix-cli in a terminal) that holds the mailbox keeps the window's
// download from reading it; the window says so at once instead of waiting.
TEST_F(SuitesWindow, AMailboxHeldByAnotherRunIsNotReadAndTheStepSaysWhy) {
    // The lock below has to name the same partner and the same address as the window's fields,
    // because those two say which mailbox is meant.
    writeSuite("box.suite.yaml", "suite: box\nsteps:\n  - name: reports\n    download: {}\n");
    startWindow();
    setTextOf(Form->ePartnerName, "BoxPartner");
    setTextOf(Form->eSender, url("/ok"));
    openFolder();
    {
        TMailboxLock other("BoxPartner", url("/ok"), std::chrono::milliseconds(0));
        // Held until the end of this block, so the first run meets a taken mailbox and the second
        // a free one.
        other.take();
        Panel->bSuiteRun->click();
        // The refusal comes before the request, so the server sees nothing.
        EXPECT_EQ(Requests.load(), 0);
        ASSERT_EQ(Panel->steps().size(), 1U);
        Panel->selectStep(0);
        const QStringList failures = Panel->failureLines();
        ASSERT_FALSE(failures.empty());
        // The lines are joined because the word may stand in any of them.
        EXPECT_TRUE(failures.join(QStringLiteral(" ")).contains(QStringLiteral("mailbox")))
            << failures.join(QStringLiteral(" ")).toStdString();
    }
    // The same step with the mailbox free: now its one request arrives, which shows that the lock
    // alone had kept it back.
    Panel->bSuiteRun->click();
    EXPECT_EQ(Requests.load(), 1);
}

TEST_F(SuitesWindow, StopEndsTheRunInFlightAndTheTreeShowsWhatEndedBefore) {
    writeSuite("stop.suite.yaml", "suite: stop\nsteps:\n  - name: first\n    request: { url: \"" +
                                      url("/ok") + "\" }\n  - name: hangs\n    request: { url: \"" +
                                      url("/hang") + "\" }\n  - name: never\n    request: { url: \"" +
                                      url("/ok") + "\" }\n");
    startWindow();
    openFolder();
    // Also marks that the timer has acted: once it is filled, later ticks do nothing.
    std::vector<std::string> seenWhileRunning;
    // Starts as true, so the check for false below fails if the timer never came to read the
    // button.
    bool startEnabled = true;
    QTimer timer;
    timer.setInterval(10);
    // The click on Run does not return until the run ends, so the test looks in through a timer,
    // which fires when the run handles events. The locals captured by reference outlive it, as it
    // is stopped before they go.
    QObject::connect(&timer, &QTimer::timeout, [&] {
        // Waits until /hang has been asked: by then the first step has ended and the second is
        // certainly in flight.
        if (Arrivals == 0 || !seenWhileRunning.empty())
            return;
        seenWhileRunning = treeLines(*Panel->SuiteResults);
        startEnabled = Form->bGo->isEnabled();
        // The step that ended is looked at while the next one runs: a click on it, as delivered.
        const QList<QTreeWidgetItem*> first =
            Panel->SuiteResults->findItems(QStringLiteral("first"), Qt::MatchExactly | Qt::MatchRecursive);
        // The item sits at depth 2, so the search has to be recursive. Without a match the click
        // is left out, but the stop is still posted.
        if (!first.empty()) {
            QWidget* viewport = Panel->SuiteResults->viewport();
            // The item must be scrolled into view first, since a click is aimed at a place in the
            // visible part.
            Panel->SuiteResults->scrollToItem(first.front());
            const QPointF at = QRectF(Panel->SuiteResults->visualItemRect(first.front())).center();
            // Posted events are delivered in order after this handler returns, and Qt deletes
            // them. Press and release are queued before Shift+F5, so the step is selected before
            // the run is stopped. On the release the left button no longer counts as held.
            for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease})
                QCoreApplication::postEvent(
                    viewport,
                    new QMouseEvent(type, at, viewport->mapToGlobal(at), Qt::LeftButton,
                                    type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                                    Qt::NoModifier));
        }
        // Shift+F5, as the window system delivers it.
        QCoreApplication::postEvent(Form.get(),
                                    new QKeyEvent(QEvent::KeyPress, Qt::Key_F5, Qt::ShiftModifier));
    });
    timer.start();
    // Returns only after the posted Shift+F5 has stopped the run; without it the request to /hang
    // would hold until its answer or a time limit.
    Panel->bSuiteRun->click();
    timer.stop();
    EXPECT_FALSE(Panel->running());
    // Start must be off during a suite run and on again after it.
    EXPECT_FALSE(startEnabled);
    EXPECT_TRUE(Form->bGo->isEnabled());
    // The step "never" has no row, because rows appear only when their step begins.
    EXPECT_EQ(seenWhileRunning,
              (std::vector<std::string>{"0 stop running", "1 the steps running", "2 first held",
                                        "3 attempt 1 held", "2 hangs running"}));
    const std::vector<std::string> after = treeLines(*Panel->SuiteResults);
    EXPECT_EQ(after.front(), "0 stop stopped");
    // The stopped step is the last row: no attempt is listed for it and no step follows.
    EXPECT_EQ(after.back(), "2 hangs stopped");
    EXPECT_EQ(Requests.load(), 1); // the step after it was not run
    // The click made during the run still counts after it: the first step stays selected and its
    // answer is the one shown.
    EXPECT_EQ(Panel->selectedStep(), 0);
    EXPECT_NE(textOf(Form->mResponse).find("accepted"), std::string::npos);
    EXPECT_TRUE(Errors.empty()) << Errors.front();
}

TEST_F(SuitesWindow, AProductionProfileIsAskedAboutBeforeTheRun) {
    // The profile carries the server's /receiver address and is marked as production, so a run
    // that posts there has to be asked about.
    saveProfileValues("live", {{"eReceiver", url("/receiver")}});
    setProfileProduction("live", true);
    writeSuite("live.suite.yaml", "suite: live\nsteps:\n  - post-message: {}\n");
    startWindow();
    setTextOf(Form->eReceiver, url("/receiver"));
    openFolder();
    Panel->bSuiteRun->click();
    // The answer is no, so nothing is posted and the tree stays empty.
    ASSERT_EQ(ProductionQuestions.size(), 1U);
    EXPECT_NE(ProductionQuestions.front().find("'live'"), std::string::npos);
    EXPECT_EQ(Posts.load(), 0);
    EXPECT_EQ(Panel->SuiteResults->topLevelItemCount(), 0);

    SendToProduction = true;
    Panel->bSuiteRun->click();
    // The question comes again for the second run; an earlier answer is not kept.
    EXPECT_EQ(ProductionQuestions.size(), 2U);
    EXPECT_EQ(Posts.load(), 1);
    EXPECT_EQ(itemText(Panel->SuiteResults->topLevelItem(0), 1), "held");

    // A request step that posts there is asked about too, though the chosen Sending URL is elsewhere.
    setTextOf(Form->eReceiver, url("/ok"));
    // The step names the production address itself, so a check of the window's Sending URL alone,
    // which is now /ok, would let it through.
    writeSuite("live.suite.yaml", "suite: live\nsteps:\n  - request: { method: POST, url: \"" +
                                      url("/receiver") + "\", body: \"<m/>\" }\n");
    // The file was rewritten on disk, so it is opened again to bring the new text into the editor.
    Panel->openSuite((Folder / "live.suite.yaml").string());
    SendToProduction = false;
    Panel->bSuiteRun->click();
    EXPECT_EQ(ProductionQuestions.size(), 3U);
    EXPECT_EQ(Posts.load(), 1);
    // Refused here, the run does appear in the tree, as an error, unlike the refused run at the
    // start, which left it empty. The count of posts is still 1.
    EXPECT_EQ(itemText(Panel->SuiteResults->topLevelItem(0), 1), "error");
}

} // namespace
