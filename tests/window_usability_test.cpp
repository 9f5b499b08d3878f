// The window on small and scaled screens, under a dark palette and a large font, by keyboard
// alone, and the words it finds for what went wrong.
#include "tester/Unit1.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QTableView>
#include <QTest>

#include "Library/unMessage.h"
#include "LoopbackServer.h"
#include "OpenWindow.h"
#include "ScopedOverride.h"
#include "ScopedWindowOverride.h"
#include "TempWorkingDir.h"
#include "TestCertificates.h"
#include "tester/TFocusFrame.h"
#include "tester/THistoryPanel.h"
#include "tester/ViewColours.h"

namespace {

using namespace std::chrono_literals;

// The line also contains a separator outside ASCII, so the tests look for ASCII pieces of it or
// compare only its beginning.
std::string summaryOf(const TfrmMain& form) {
    return form.ResponseSummary->text().toLocal8Bit().toStdString();
}

// Gives the widget's place in the coordinates of its window, so widgets with different parents can
// be compared with the focus frame.
QRect inWindow(const QWidget* widget) {
    return {widget->mapTo(widget->window(), QPoint(0, 0)), widget->size()};
}

// A window as the program opens it, in a working folder of its own, errors recorded.
class UsabilityWindow : public testing::Test {
protected:
    // The two routes record their path before they answer, so a test can check both which requests
    // were sent and in what order once the window has its answer.
    UsabilityWindow() {
        Server.routes().Get("/sender", [this](const httplib::Request&, httplib::Response& res) {
            Paths.push_back("/sender");
            // This body is 20 bytes long, and the test that saves it expects that number in the
            // status line; change both together.
            res.set_content("<reports count=\"0\"/>", "text/xml");
        });
        Server.routes().Get("/confirm", [this](const httplib::Request&, httplib::Response& res) {
            Paths.push_back("/confirm");
            res.set_content("<confirmation/>", "text/xml");
        });
        Server.start();
    }

    TTempWorkingDir Dir;
    std::vector<std::string> Errors;
    // Writes into Errors, which therefore has to be declared above it. Tests end by checking that
    // the list is empty or holds exactly what they expect.
    ScopedErrorBox Box{[this](const std::string& message) {
        Errors.push_back(message);
    }};
    LoopbackServer Server;
    std::vector<std::string> Paths;
};

// ---- Small and scaled screens ------------------------------------------------------------------

struct ScreenCase {
    // Printed with a failed check, to tell which screen of the list it was.
    const char* name;
    QRect available; // in device-independent pixels: a 1920x1080 screen at scale 2 is 960x540
};

TEST(FirstPlacement, OpensAsDesignedWhereItFitsAndInsideTheScreenElsewhere) {
    // Place and size together: the right edge lies at 589 + 835 = 1424 and the lower one at 208 +
    // 748 = 956. This fits 1920x1040 but not a screen 1366 wide.
    const QRect designed(589, 208, 835, 748);
    const QSize minimum(700, 470);
    const std::vector<ScreenCase> screens = {
        {"1920x1080 with a bottom panel", {0, 0, 1920, 1040}},
        {"1366x768 with a top bar", {0, 27, 1366, 741}},
        {"1920x1080 at scale 2 with a top bar", {0, 27, 960, 513}},
        {"1920x1080 at scale 1.5", {0, 0, 1280, 720}},
        {"a second screen to the right", {1920, 0, 1280, 1024}},
    };
    for (const ScreenCase& screen : screens) {
        // The placement is that of the client area, so its top is moved up by 30 below to make
        // room for a title bar. The tightest case is scale 2: 513 pixels less 30 leave 483, just
        // enough for the minimum height of 470.
        const QRect placed = firstPlacement(screen.available, designed, minimum);
        // The client area and a title bar above it lie inside the available area.
        EXPECT_TRUE(screen.available.contains(placed.adjusted(0, -30, 0, 0))) << screen.name;
        // A small screen may shrink the window, but not below the size at which its controls can
        // still be used.
        EXPECT_GE(placed.width(), minimum.width()) << screen.name;
        EXPECT_GE(placed.height(), minimum.height()) << screen.name;
        // A larger screen is no reason to open wider than designed.
        EXPECT_LE(placed.width(), designed.width()) << screen.name;
    }
    // On the first screen nothing has to give way, so place and size must come back exactly as
    // they were passed in.
    EXPECT_EQ(firstPlacement(screens[0].available, designed, minimum), designed);
}

TEST_F(UsabilityWindow, TheMinimumSizeFitsSmallAndScaledScreensAndThePanesScroll) {
    auto form = openActiveWindow();
    // Device-independent pixels: at scale 2 a 1920x1080 screen has 960x540 of them, less a
    // title bar and a desktop panel of about 35 each; 1366x768 at scale 1 has more room.
    const QSize minimum = form->minimumSizeHint();
    // At scale 2 the height is 540 less two bars of 35, which makes 470. The width of 960 is left
    // a margin of 20.
    EXPECT_LE(minimum.width(), 940);
    EXPECT_LE(minimum.height(), 470);

    // Opened without a kept placement: inside the screen's available area.
    const QRect available = form->screen()->availableGeometry();
    // Holds for whatever screen the test runs on, so the message gives both sizes.
    EXPECT_TRUE(available.contains(form->geometry()))
        << form->geometry().width() << "x" << form->geometry().height() << " on " << available.width() << "x"
        << available.height();

    // At its minimum every pane keeps two lines, and a tab whose controls do not fit scrolls.
    form->resize(minimum);
    // TabSheet5 is brought to the front because its controls are the ones expected not to fit at
    // this size.
    form->PageControl1->setCurrentWidget(form->TabSheet5);
    // The new size reaches the panes and scroll bars only when the layout events have been
    // handled.
    QApplication::processEvents();
    // Measured in each pane's own font, so the rule also holds when the line height changes.
    for (const QWidget* pane : std::initializer_list<const QWidget*>{form->PageControl1, form->mRequestData})
        EXPECT_GE(pane->height(), 2 * pane->fontMetrics().lineSpacing()) << pane->objectName().toStdString();
    // The tab's controls sit in a scroll area somewhere beneath it; without one, those that do not
    // fit could not be reached.
    auto* scroll = form->TabSheet5->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    // A maximum above 0 means that the content is taller than the part shown, so there is
    // something to scroll.
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
    // Button4 has to move with the scrolled content; placed outside the area it would be cut off
    // at this size.
    EXPECT_TRUE(scroll->isAncestorOf(form->Button4));
}

TEST_F(UsabilityWindow, ALargerFontClipsNoDefaultOfTheFixedWidthFields) {
    // The font belongs to the whole application, so it is put back at the end; otherwise later
    // tests in the same process would run with the large one.
    const QFont before = QApplication::font();
    QFont large = before;
    // A default of 10 points becomes 16.
    large.setPointSizeF(before.pointSizeF() * 1.6);
    // Set before the window is made, so widths worked out from the font while it is built already
    // use the large one.
    QApplication::setFont(large);
    auto form = openActiveWindow();
    form->resize(form->minimumSizeHint());
    QApplication::processEvents();
    for (QLineEdit* edit : {form->ePartnerName, form->eReceiver, form->eSender, form->eConfirm,
                            form->ePhoneNumber, form->eSuffix, form->ePhoneTo, form->echallenge}) {
        // The text shows from its first character with the cursor after its last one.
        edit->setCursorPosition(static_cast<int>(edit->text().size()));
        // With the cursor at the end, a field too narrow for its text scrolls to the left. The
        // character under a point 3 pixels inside the left edge is then a later one, and the
        // position is 0 only if the whole text fits.
        EXPECT_EQ(edit->cursorPositionAt(edit->contentsRect().topLeft() + QPoint(3, edit->height() / 2)), 0)
            << edit->objectName().toStdString() << " is " << edit->width() << " wide";
    }
    QApplication::setFont(before);
}

// ---- Dark palettes ----------------------------------------------------------------------------

TEST(ViewColours, EveryColourReadsAtLeast4point5To1OnItsBackgrounds) {
    // Both sets are checked by the same loop, so a colour added to the lexer styles of either is
    // covered without a change here.
    for (const TViewColours* set : {&lightViewColours(), &darkViewColours()}) {
        // The sets are told apart by address, which works because each function returns a
        // reference to the same object every time.
        const char* name = set == &lightViewColours() ? "light" : "dark";
        // Starts with the colours that are no lexer style; the styles are added behind them.
        std::vector<QColor> foregrounds = {set->text, set->startLine, set->headerName};
        for (const auto& [style, colour] : set->styles)
            foregrounds.push_back(colour);
        // Each foreground is tried on each background, because marked search matches can lie
        // behind text of any colour.
        for (const QColor& background : {set->paper, set->match, set->currentMatch})
            for (const QColor& foreground : foregrounds)
                EXPECT_GE(contrastRatio(foreground, background), 4.5)
                    << name << ": " << foreground.name().toStdString() << " on "
                    << background.name().toStdString();
        // The margin has its own background, so its numbers are checked against that and not
        // against the paper.
        EXPECT_GE(contrastRatio(set->marginText, set->margin), 4.5) << name;
    }
    // The outcome line on the window colours of common light and dark palettes.
    const std::vector<std::pair<const TToneColours*, std::vector<QColor>>> tones = {
        {&lightToneColours(), {QColor(0xFF, 0xFF, 0xFF), QColor(0xEF, 0xEF, 0xEF), QColor(0xF6, 0xF5, 0xF4)}},
        {&darkToneColours(),
         {QColor(0x3D, 0x3D, 0x3D), QColor(0x35, 0x35, 0x35), QColor(0x2A, 0x2A, 0x2A),
          QColor(0x00, 0x00, 0x00)}},
    };
    // The set is also checked against isDarkBackground, the test for which set a window gets. Good
    // contrast would not help if a window colour were given the other set.
    for (const auto& [set, windows] : tones)
        for (const QColor& window : windows) {
            EXPECT_EQ(isDarkBackground(window), set == &darkToneColours()) << window.name().toStdString();
            for (const QColor& tone : {set->success, set->redirect, set->failure})
                EXPECT_GE(contrastRatio(tone, window), 4.5)
                    << tone.name().toStdString() << " on " << window.name().toStdString();
        }
    // The formula itself, at its ends and at the example.
    EXPECT_DOUBLE_EQ(contrastRatio(Qt::black, Qt::white), 21.0);
    // Navy on dark grey: (0.047 + 0.05) / (0.016 + 0.05) is about 1.5, far from the 4.5 asked for
    // above. In the same way white on black gives 1.05 / 0.05 = 21, the highest possible ratio.
    EXPECT_NEAR(contrastRatio(QColor(0x00, 0x00, 0x80), QColor(0x3D, 0x3D, 0x3D)), 1.5, 0.1);
}

// The window colour is also one of the dark backgrounds in the test above, so isDarkBackground is
// known to take this palette for a dark one. Roles not set here keep their defaults.
QPalette darkPalette() {
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(0x3D, 0x3D, 0x3D));
    palette.setColor(QPalette::WindowText, QColor(0xE6, 0xE6, 0xE6));
    palette.setColor(QPalette::Base, QColor(0x2D, 0x2D, 0x2D));
    palette.setColor(QPalette::Text, QColor(0xE6, 0xE6, 0xE6));
    palette.setColor(QPalette::Button, QColor(0x45, 0x45, 0x45));
    palette.setColor(QPalette::ButtonText, QColor(0xE6, 0xE6, 0xE6));
    palette.setColor(QPalette::Highlight, QColor(0x3A, 0x7B, 0xD5));
    palette.setColor(QPalette::HighlightedText, QColor(0xFF, 0xFF, 0xFF));
    return palette;
}

// Asks the editor itself for a colour, so the tests see what it really draws with and not what the
// colour tables say.
QColor styleColour(TTextView* view, unsigned long message, int style) {
    const auto bgr =
        static_cast<unsigned long>(view->SendScintilla(message, static_cast<unsigned long>(style)));
    // Scintilla packs a colour with red in the lowest byte: 0x800000 is blue 0x80 with no red or
    // green. The bytes are taken apart from the low end to give QColor its red, green, blue order.
    return {static_cast<int>(bgr & 0xFF), static_cast<int>((bgr >> 8) & 0xFF),
            static_cast<int>((bgr >> 16) & 0xFF)};
}

TEST_F(UsabilityWindow, TheViewsAndTheOutcomeLineFollowALightOrADarkPalette) {
    auto form = openActiveWindow();
    setTextOf(form->eUrl, "http://127.0.0.1:9/");
    form->bGo->click(); // a failure: the outcome line in its red
    // The palette the application started with; it comes last in the loop, so it is in force again
    // when the test ends.
    const QPalette light = QApplication::palette();
    // Dark first and then back, so the views must follow a change in both directions while the
    // window stays open.
    for (const QPalette& palette : {darkPalette(), light}) {
        QApplication::setPalette(palette);
        // Widgets learn of a new palette through events, so these are handled before any colour is
        // read.
        QApplication::processEvents();
        // Chosen by the colour and not by the position in the loop, because the starting palette
        // may itself be dark on some desktops.
        const TViewColours& expected =
            isDarkBackground(palette.color(QPalette::Window)) ? darkViewColours() : lightViewColours();
        for (TTextView* view : {form->mRequestData, form->mResponse, form->mFormatted}) {
            // Every style of the lexer, and the default one, on the set's paper and readable there.
            for (const int style : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 17, 19, 20, 29, 32}) {
                // The paper has to be the same in every style; one left out would show as patches
                // of the old colour behind its text.
                const QColor back = styleColour(view, QsciScintillaBase::SCI_STYLEGETBACK, style);
                const QColor fore = styleColour(view, QsciScintillaBase::SCI_STYLEGETFORE, style);
                EXPECT_EQ(back, expected.paper) << view->objectName().toStdString() << " style " << style;
                EXPECT_GE(contrastRatio(fore, back), 4.5)
                    << view->objectName().toStdString() << " style " << style;
            }
            // A caret in the old text colour could hardly be seen on the new paper. This message
            // needs no style, so 0 is passed in its place.
            EXPECT_EQ(styleColour(view, QsciScintillaBase::SCI_GETCARETFORE, 0), expected.text);
        }
        // The outcome line lies on the window colour and not on the views' paper, so its red is
        // measured against that.
        const QColor summary = form->ResponseSummary->palette().color(QPalette::WindowText);
        EXPECT_GE(contrastRatio(summary, palette.color(QPalette::Window)), 4.5);
    }
}

// ---- Keyboard alone ---------------------------------------------------------------------------

TEST_F(UsabilityWindow, TabMovesOnFromEveryFieldAndThePartnerButtonsHaveKeys) {
    auto form = openActiveWindow();
    // Forward from the address: Start, the middle tabs, "Post data", and on out of it.
    form->eUrl->setFocus();
    // Shift+Tab reaches Qt as the key Backtab, so the key changes with the modifier. The press
    // goes to whichever widget has the focus at that moment, and the result is where the focus
    // went.
    const auto tab = [](Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(QApplication::focusWidget(), modifiers ? Qt::Key_Backtab : Qt::Key_Tab, modifiers);
        return QApplication::focusWidget();
    };
    EXPECT_EQ(tab(), form->bGo);
    EXPECT_EQ(tab(), form->PageControl1->tabBar());
    EXPECT_EQ(tab(), form->mRequest);
    // Which widget comes next is left open; it only has to lie outside the tabs.
    QWidget* after = tab();
    EXPECT_NE(after, form->mRequest);
    EXPECT_FALSE(form->PageControl1->isAncestorOf(after));
    EXPECT_EQ(textOf(form->mRequest), messageRequestTemplate()); // no tab went into the template
    // The way back leads into the memo again, so the focus is not caught in either direction.
    EXPECT_EQ(tab(Qt::ShiftModifier), form->mRequest);

    // A tab character, when one is wanted, comes from the memo's menu.
    form->mRequest->moveCursor(QTextCursor::Start);
    // The menu is built but not shown, and the test owns it; its action is triggered directly.
    const std::unique_ptr<QMenu> menu(form->createConsoleMenu(form->mRequest));
    auto* insertTab = menu->findChild<QAction*>(QStringLiteral("actionInsertTab"));
    ASSERT_NE(insertTab, nullptr);
    insertTab->trigger();
    // The cursor was moved to the start, so the tab character must come before the whole template.
    EXPECT_EQ(textOf(form->mRequest), "\t" + messageRequestTemplate());

    // The frame around the focus follows it.
    form->ePartnerName->setFocus();
    // The frame moves in answer to events, so they are handled before its place is compared.
    QApplication::processEvents();
    const TFocusFrame* frame = form->focusFrame();
    EXPECT_TRUE(frame->isVisible());
    EXPECT_EQ(frame->target(), form->ePartnerName);
    // The frame is the field's rectangle widened by Width on each of the four sides, so it
    // surrounds the field without covering it.
    EXPECT_EQ(frame->geometry(), inWindow(form->ePartnerName)
                                     .adjusted(-TFocusFrame::Width, -TFocusFrame::Width, TFocusFrame::Width,
                                               TFocusFrame::Width));
    // The headers are on another tab, which has to be in front before its memo can take the focus.
    form->PageControl1->setCurrentWidget(form->TabSheet2);
    form->mHeaders->setFocus();
    QApplication::processEvents();
    // Here the frame only has to surround the memo; its exact size is not fixed.
    EXPECT_TRUE(frame->geometry().contains(inWindow(form->mHeaders)));

    // "Post a message", "Download response" and "Confirm response" by their keys, named in their
    // tooltips; their captions stay.
    setTextOf(form->eSender, Server.url("/sender"));
    // Download and Confirm really send, so both addresses must lead to the local server. Its route
    // for each records the path.
    setTextOf(form->eConfirm, Server.url("/confirm"));
    // The caption and keys are compared before the keys are pressed, and check runs after that.
    struct KeyCase {
        QPushButton* button;
        QKeySequence keys;
        const char* caption;
        std::function<void()> check;
    };
    // The order matters: Paths grows from one case to the next, from empty to /sender and then to
    // both. The lambdas read the window when they are called, so lastid has the value of that
    // moment and not of the table's making.
    const std::vector<KeyCase> keys = {
        {form->Button2, TfrmMain::PostMessageKeys, "Post a message",
         [&] {
             EXPECT_EQ(textOf(form->eUrl), textOf(form->eReceiver));
             EXPECT_NE(textOf(form->mRequest).find("VantrySMS_01"), std::string::npos);
             EXPECT_TRUE(Paths.empty()); // composed, not sent
             // rfind from position 0 can match only at the very start, so this asks whether the
             // text begins with these words. It is used in the same way further down.
             EXPECT_EQ(form->statusText().rfind("Composed the message ", 0), 0u) << form->statusText();
         }},
        {form->Button1, TfrmMain::DownloadKeys, "Download response",
         [&] {
             EXPECT_EQ(Paths, (std::vector<std::string>{"/sender"}));
         }},
        {form->Button3, TfrmMain::ConfirmKeys, "Confirm response",
         [&] {
             EXPECT_EQ(Paths, (std::vector<std::string>{"/sender", "/confirm"}));
             // The session is added to the address from the Confirm field, which itself stays as
             // it was typed.
             EXPECT_EQ(textOf(form->eUrl), textOf(form->eConfirm) + "?session=" + form->lastid);
         }},
    };
    for (const KeyCase& key : keys) {
        EXPECT_EQ(key.button->text().toStdString(), key.caption);
        // NativeText is how the platform writes its keys, so the tooltip is compared in the form
        // the user sees.
        EXPECT_TRUE(key.button->toolTip().contains(key.keys.toString(QKeySequence::NativeText)))
            << key.button->toolTip().toStdString();
        // The keys are pressed in a plain field that has nothing to do with the buttons, to show
        // that they work from elsewhere in the window. The focus is set anew each time because the
        // last action may have moved it.
        form->ePartnerName->setFocus();
        QTest::keySequence(form->ePartnerName, key.keys);
        key.check();
    }
    EXPECT_TRUE(Errors.empty());
}

TEST_F(UsabilityWindow, SaveAndSaveBodySayWhatTheyDidAndTheHistoryShowsWholeAddresses) {
    auto form = openActiveWindow();
    form->bSave->click();
    EXPECT_EQ(form->statusText(), "Saved the configuration.");

    // The server answers /sender only to GET.
    form->rbGET->setChecked(true);
    setTextOf(form->eUrl, Server.url("/sender"));
    form->bGo->click();
    const std::filesystem::path saved = Dir.path() / "body.xml";
    // Stands until the end of the test, so the save action gets this path and no dialog opens.
    const ScopedOverride<std::function<QString(QWidget*, const QString&)>> naming(
        TfrmMain::saveFileName,
        [&saved](QWidget*, const QString&) { return QString::fromStdString(saved.string()); });
    const std::unique_ptr<QMenu> menu(form->createViewMenu(form->mResponse));
    menu->findChild<QAction*>(QStringLiteral("actionSaveBody"))->trigger();
    // Both the size and the full path have to be told; the 20 bytes are those of the answer from
    // /sender, without its headers.
    EXPECT_EQ(form->statusText(), "Saved the body (20 bytes) to " + saved.string());

    // A gateway's address with its session id is not cut in the History tab.
    const QString address =
        QString::fromLatin1("https://127.0.0.1:8888/premiumsms/sender?session=QWERTYUIOP");
    const QTableView* list = form->historyPanel()->History;
    // The width is measured in the list's own font, so the check holds for any font the desktop
    // sets.
    EXPECT_GE(list->columnWidth(THistoryModel::Address), list->fontMetrics().horizontalAdvance(address));
    EXPECT_TRUE(Errors.empty());
}

TEST_F(UsabilityWindow, ACurlCommandPastedIntoTheAddressIsOfferedAsACommand) {
    auto form = openActiveWindow();
    const std::string command = "curl 'http://127.0.0.1:1/x' -H 'X-Partner: 7'";
    // The clipboard belongs to the whole desktop session; each paste in this test relies on what
    // was put there last.
    QApplication::clipboard()->setText(QString::fromStdString(command));
    for (const bool yes : {false, true}) {
        std::vector<std::string> asked;
        // Made anew in each round, so the answer and the list of questions belong to that round
        // alone.
        const ScopedOverride<std::function<bool(const std::string&)>> answer(
            TfrmMain::questionBox, [&asked, yes](const std::string& question) {
                asked.push_back(question);
                return yes;
            });
        // A paste goes in at the cursor, so text left from the round before would be mixed with
        // the command.
        form->eUrl->clear();
        form->eUrl->setFocus();
        // The platform's own paste keys are pressed, so the text takes the same way into the field
        // as it does for a user.
        QTest::keySequence(form->eUrl, QKeySequence::Paste);
        // Asked once in both rounds, whatever the answer.
        EXPECT_EQ(asked.size(), 1u);
        if (yes) {
            // After a yes the command is taken apart: its address goes into the field, the -H
            // value into the headers as a line with its line break, and with no method or body
            // named it stays a GET.
            EXPECT_EQ(textOf(form->eUrl), "http://127.0.0.1:1/x");
            EXPECT_EQ(textOf(form->mHeaders), "X-Partner: 7\r\n");
            EXPECT_TRUE(form->rbGET->isChecked());
        } else {
            // After a no the field holds the command word for word.
            EXPECT_EQ(textOf(form->eUrl), command); // pasted as it is; Start asks again
        }
    }
    // Any other text is pasted without a question.
    QApplication::clipboard()->setText(QStringLiteral("http://127.0.0.1:1/y"));
    form->eUrl->clear();
    QTest::keySequence(form->eUrl, QKeySequence::Paste);
    EXPECT_EQ(textOf(form->eUrl), "http://127.0.0.1:1/y");
    EXPECT_TRUE(Errors.empty());
}

// ---- Words for what went wrong ----------------------------------------------------------------

TEST_F(UsabilityWindow, AnAddressThatCannotBeRequestedIsToldAsTyped) {
    auto form = openActiveWindow();
    form->rbGET->setChecked(true);
    // The odd mix of capitals shows whether the message repeats the scheme as it was typed or in a
    // form turned to small letters.
    setTextOf(form->eUrl, "HTps://127.0.0.1/x");
    form->bGo->click();
    EXPECT_NE(form->statusText().find("\"HTps://\""), std::string::npos) << form->statusText();

    // The brackets hold colons of their own, so the port has to be looked for after them; what is
    // found there is 'x'.
    setTextOf(form->eUrl, "https://[::1]:x/");
    // The list holds exactly one message, so the unknown scheme before it was told in the status
    // line alone, without an error box.
    form->bGo->click();
    // The conversion's words in the error box, and beside it the line says what they mean.
    EXPECT_EQ(Errors, (std::vector<std::string>{"'x' is not a valid integer value"}));
    const std::string summary = summaryOf(*form);
    EXPECT_EQ(summary.rfind("The port in the address, 'x', is no number", 0), 0u) << summary;
}

TEST_F(UsabilityWindow, TheCertificateQuestionIsAnsweredBeforeTheLinesTellTheErrorAndItsTimeIsNotCounted) {
    // The server shows a certificate that the window does not trust, so each request has to stop
    // at the question.
    const TestCertificates& certs = TestCertificates::shared();
    LoopbackServer untrusted(
        TlsSettings{certs.untrustedCert, certs.untrustedKey, ClientCertificates::NotAsked, {}});
    untrusted.routes().Get(
        "/s", [](const httplib::Request&, httplib::Response& res) { res.set_content("safe", "text/plain"); });
    untrusted.start();
    auto form = openActiveWindow();
    form->rbGET->setChecked(true);
    setTextOf(form->eUrl, untrusted.url("/s"));

    // The refusal comes after the acceptance on purpose: the question must be asked again. If it
    // were not, the texts below would stay empty and the checks on them would fail.
    for (const bool accept : {true, false}) {
        // These two are read inside the hook, while the question is still open; after the click
        // the lines already tell the outcome.
        std::string statusMeanwhile;
        std::string summaryMeanwhile;
        qint64 thought = 0;
        const ScopedDialogHook hook([&](const InternetErrorDialogRequest&) {
            statusMeanwhile = form->statusText();
            summaryMeanwhile = summaryOf(*form);
            // The user thinks it over for a while.
            QElapsedTimer thinking;
            thinking.start();
            // Events go on being handled while the user thinks, as they would under a real dialog,
            // so a clock in the window that kept running would be noticed.
            while (thinking.elapsed() < 1000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            // The real time is kept instead of 1000, because the last round of events can run past
            // the second.
            thought = thinking.elapsed();
            return InternetErrorDialogAnswer{accept, {}};
        });
        QElapsedTimer whole;
        whole.start();
        // Returns after the question has been answered and the request has ended, so the clock
        // around it covers both.
        form->bGo->click();
        const qint64 wholeMs = whole.elapsed();
        EXPECT_EQ(statusMeanwhile.find("Download error"), std::string::npos) << statusMeanwhile;
        // The expected text ends at the colon, since the port of the local server is not fixed.
        EXPECT_EQ(summaryMeanwhile.rfind("Waiting for your answer about the certificate of 127.0.0.1:", 0),
                  0u)
            << summaryMeanwhile;
        // "200 OK · 12 ms · 4 bytes", or the refusal: the click's time less the time spent thinking.
        const std::string summary = summaryOf(*form);
        // Cuts out the number before " ms". In "OK 12 ms" that text begins at 5 and the space
        // before the number is at 2, so two characters from 3 on give "12".
        const size_t ms = summary.find(" ms");
        ASSERT_NE(ms, std::string::npos) << summary;
        const size_t number = summary.rfind(' ', ms - 1) + 1;
        // With a click of 1030 ms and 1005 ms of thinking, the line may show 25 ms at most. Had
        // the thinking been counted, the sum would be about twice the click's time.
        EXPECT_LE(std::stoll(summary.substr(number, ms - number)) + thought, wholeMs) << summary;
        // The history's time taken leaves the question out as well.
        const QAbstractItemModel* history = form->historyPanel()->History->model();
        // Row 0 is the newest entry, the one this click has just made.
        const std::string taken = history->index(0, THistoryModel::Taken).data().toString().toStdString();
        EXPECT_LE(std::stoll(taken) + thought, wholeMs) << taken;
        if (accept) {
            EXPECT_EQ(summary.rfind("200 OK", 0), 0u) << summary;
        } else {
            // A refusal is told by the same number in both lines: at the head of the summary and
            // after "Download error:" in the status line, which had to be without it while the
            // question was open.
            EXPECT_EQ(summary.rfind("12045 ", 0), 0u) << summary;
            EXPECT_EQ(form->statusText().rfind("Download error: 12045", 0), 0u) << form->statusText();
        }
    }
}

} // namespace
