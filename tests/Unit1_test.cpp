/*
 * Drives the tester's main window as a user would, setting its controls and clicking its buttons,
 * and then reads the views, the status line and the log file. One fixture makes the window in a
 * temporary working folder and records error messages instead of showing them; a second adds a
 * local HTTP server with fixed routes. Clicking Start runs the whole action before click()
 * returns, though the action handles waiting events on its way. The tests compare three places
 * that must agree: what the server received, what the views show and what the log holds.
 */
#include "tester/Unit1.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>

#include "Library/unLog.h"
#include "Library/unStrings.h"
#include "LoopbackServer.h"
#include "Platform/wininet.h"
#include "ScopedWindowOverride.h"
#include "TempWorkingDir.h"
#include "TestCertificates.h"
#include "tester/ByteText.h"
#include "tester/ResponseSummary.h"

namespace {

const std::string Sep = "--------------------------------------------------------";

// Builds the expected bytes of one log record. An empty text still leaves its own CR LF, so a
// record without content ends in an empty line.
std::string record(const std::string& title, const std::string& text) {
    return Sep + "\r\n" + title + "\r\n" + Sep + "\r\n" + text + "\r\n";
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    // The length is tested first because the subtraction is unsigned: with a text shorter than the
    // suffix it would wrap to a huge position and compare() would throw.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A window as the program makes it, in a temporary working folder, with the error box
// replaced by a recorder.
class Window : public testing::Test {
protected:
    // Constructing the form is not enough; FormCreate is a separate step that has to run before
    // the controls are used.
    Window() { Form.FormCreate(); }

    std::string logText() const { return readFileBytes(Dir.path() / LogFileName); }

    // Members are made in this order and destroyed in reverse: the working folder is in place
    // before the form exists and outlasts it, and the error list is there before the recorder that
    // writes to it.
    TTempWorkingDir Dir;
    std::vector<std::string> Errors;
    ScopedErrorBox ErrorBox{[this](const std::string& message) {
        Errors.push_back(message);
    }};
    TfrmMain Form;
};

// Looks a control up by object name and type, so a control of another kind gives null as well. The
// failure is recorded but does not stop the test; callers that go on to use the pointer in a loop
// assert on it first.
template <typename T> T* control(QWidget& window, const char* name) {
    T* found = window.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << "no " << name << " of the expected kind";
    return found;
}

TEST_F(Window, ControlsHaveTheirKindsAndDefaults) {
    const std::vector<std::pair<const char*, std::string>> edits = {
        {"ePartnerName", "VantrySMS_01"},
        {"ePartnerKey", ""},
        {"eReceiver", "https://127.0.0.1:8888/premiumsms/receiver"},
        {"eSender", "https://127.0.0.1:8888/premiumsms/sender"},
        {"eConfirm", "https://127.0.0.1:8888/premiumsms/confirm"},
        {"ePhoneNumber", "9999290000"},
        {"eSuffix", "112233"},
        {"ePhoneTo", "+42012345789"},
        {"eUrl", ""},
        {"eSecret", ""},
        {"eResult", ""},
    };
    for (const auto& [name, text] : edits) {
        QLineEdit* edit = control<QLineEdit>(Form, name);
        ASSERT_NE(edit, nullptr);
        EXPECT_EQ(textOf(edit), text) << name;
    }
    EXPECT_EQ(Form.ePartnerKey->echoMode(), QLineEdit::Password);
    EXPECT_EQ(Form.eSecret->echoMode(), QLineEdit::Password);
    EXPECT_EQ(Form.ePartnerName->echoMode(), QLineEdit::Normal);

    const std::string challenge = textOf(Form.echallenge);
    // Twenty bytes in Base64 take seven groups of four characters, the last one padded: 28 in all.
    // Only the sizes are checked, not the content.
    EXPECT_EQ(challenge.size(), 28u);
    EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(challenge)).size(), 20);

    const std::vector<std::tuple<const char*, const char*, bool>> choices = {
        {"rbhash", "Hash", true},
        {"RadioButton2", "Basic", false},
        {"rbPOST", "POST", true},
        {"rbGET", "GET", false},
    };
    for (const auto& [name, caption, checked] : choices) {
        QRadioButton* button = control<QRadioButton>(Form, name);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text().toStdString(), caption);
        EXPECT_EQ(button->isChecked(), checked) << name;
    }
    EXPECT_EQ(control<QCheckBox>(Form, "cbBase64Dec")->text().toStdString(), "base64decode ");
    EXPECT_FALSE(Form.cbBase64Dec->isChecked());
    EXPECT_EQ(control<QCheckBox>(Form, "cbBase64Encode")->text().toStdString(), "cbBase64Encode");
    EXPECT_TRUE(Form.cbBase64Encode->isChecked());

    const std::vector<std::pair<const char*, const char*>> buttons = {
        {"bSave", "Save"},
        {"Button2", "Post a message"},
        {"Button1", "Download response"},
        {"Button3", "Confirm response"},
        {"bGo", "Start"},
        {"Button4", "Calculate"},
    };
    for (const auto& [name, caption] : buttons) {
        QPushButton* button = control<QPushButton>(Form, name);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text().toStdString(), caption);
    }

    EXPECT_EQ(control<QGroupBox>(Form, "GroupBox3")->title().toStdString(), "Configuration");
    EXPECT_EQ(control<QGroupBox>(Form, "GroupBox2")->title().toStdString(), "Testing");
    // The edit holds one line; textOf adds the CR LF at its end.
    EXPECT_EQ(textOf(control<QPlainTextEdit>(Form, "mHeaders")), "Host: gateway.q-fone.example:8443\r\n");
    EXPECT_NE(control<TTextView>(Form, "mRequestData"), nullptr);
    EXPECT_NE(control<TTextView>(Form, "mResponse"), nullptr);
    EXPECT_EQ(Form.mRequestData->text(), "");
    EXPECT_EQ(Form.mResponse->text(), "");
    EXPECT_FALSE(Form.mRequestData->isReadOnly());
    EXPECT_EQ(Form.mRequest->lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_EQ(Form.mHeaders->lineWrapMode(), QPlainTextEdit::WidgetWidth);
}

TEST_F(Window, TitlesTabsAndStatusLine) {
    EXPECT_EQ(Form.windowTitle().toStdString(), "Vantry HTTPS client - Marendo tester");
    EXPECT_STREQ(TfrmMain::ApplicationTitle, "Vantry tester for Marendo");

    QTabWidget* middle = control<QTabWidget>(Form, "PageControl1");
    // Asserted rather than expected, since the lookups by index below make sense only when all the
    // tabs are there.
    ASSERT_EQ(middle->count(), 5);
    EXPECT_EQ(middle->tabText(0).toStdString(), "Post data");
    EXPECT_EQ(middle->tabText(1).toStdString(), "Post headers");
    EXPECT_EQ(middle->tabText(2).toStdString(), "Hash generator");
    EXPECT_EQ(middle->tabText(3).toStdString(), "History");
    EXPECT_EQ(middle->tabText(4).toStdString(), "Suites");
    EXPECT_EQ(middle->currentWidget()->objectName().toStdString(), "TabSheet1");

    QTabWidget* bottom = control<QTabWidget>(Form, "PageControl2");
    ASSERT_EQ(bottom->count(), 3);
    EXPECT_EQ(bottom->tabText(0).toStdString(), "Request");
    EXPECT_EQ(bottom->tabText(1).toStdString(), "Response");
    EXPECT_EQ(bottom->tabText(2).toStdString(), "Formatted");
    EXPECT_EQ(bottom->currentWidget()->objectName().toStdString(), "TabSheet3");

    EXPECT_NE(control<QStatusBar>(Form, "StatusBar1"), nullptr);
    // Just some text is required here, before anything has been reported; the exact texts are
    // checked after each report.
    EXPECT_FALSE(Form.statusText().empty());
    Form.progressReport("Initializing wininet");
    EXPECT_EQ(Form.statusText(), "Initializing wininet");
    Form.progressReport("Connecting to 127.0.0.1 on port 80");
    EXPECT_EQ(Form.statusText(), "Connecting to 127.0.0.1 on port 80");
    // Bytes that are no UTF-8 are shown and read back as they went in, on the status line and
    // in the summary above the views.
    for (const std::string& bytes :
         {std::string("Download error: \xff\xfe caf\xe9"), std::string("\xc3\xa9 \xc3")}) {
        Form.progressReport(bytes);
        EXPECT_EQ(Form.statusText(), bytes);
        showOutcome(*Form.ResponseSummary, {bytes, TOutcomeTone::Failure});
        // The label holds a QString, so the bytes have to be turned back with bytesFromText. The
        // second sample mixes a valid character with a lone first byte, which rules out choosing
        // one encoding for the whole text.
        EXPECT_EQ(bytesFromText(Form.ResponseSummary->text()), bytes);
    }
}

// The window and its dialogs carry the program's own icon, rendered for every size a desktop asks for.
TEST_F(Window, CarriesTheProgramIconInEverySize) {
    for (const QIcon& icon : {Form.windowIcon(), QApplication::windowIcon()}) {
        ASSERT_FALSE(icon.isNull());
        for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
            // Both checks are needed: the size must be listed by the icon, and the pixmap must
            // really have it, since QIcon can hand back a smaller one than asked for.
            EXPECT_TRUE(icon.availableSizes().contains(QSize(size, size))) << size;
            const QImage image = icon.pixmap(QSize(size, size)).toImage();
            EXPECT_EQ(image.size(), QSize(size, size));
            // Drawn, not blank: the corners are clear and the middle is opaque.
            EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << size;
            EXPECT_EQ(qAlpha(image.pixel(size / 2, size / 2)), 255) << size;
        }
    }
}

TEST_F(Window, TextsFromOutsideAreShownAsPlainText) {
    // Has a tag, an entity and an image, any of which would change or vanish if a control took the
    // text for rich text.
    const std::string markup = "<b>x</b> &lt; <img src=x>";
    Form.progressReport(markup);
    EXPECT_EQ(Form.statusText(), markup);
    EXPECT_EQ(control<QLabel>(Form, "StatusPanel")->textFormat(), Qt::PlainText);

    const std::unique_ptr<QMessageBox> error = TfrmMain::standardErrorBox(markup);
    EXPECT_EQ(error->textFormat(), Qt::PlainText);
    // The error box adds a full stop to a text that has none; the question box below shows its
    // text as it is.
    EXPECT_EQ(error->text().toStdString(), markup + ".");
    EXPECT_EQ(error->icon(), QMessageBox::Critical);

    const std::unique_ptr<QMessageBox> question = TfrmMain::standardQuestionBox(markup);
    EXPECT_EQ(question->textFormat(), Qt::PlainText);
    EXPECT_EQ(question->text().toStdString(), markup);
    // Enter answers No, so a question is agreed to only by choosing Yes.
    EXPECT_EQ(question->defaultButton(), question->button(QMessageBox::No));
}

TEST_F(Window, EditsHoldTextsOfAnyLength) {
    // Longer than the 32767 characters that a QLineEdit accepts unless its limit is raised. The
    // marker at the end would be missing if the text were cut.
    const std::string address = "http://127.0.0.1/x?q=" + std::string(100000, 'a') + "&end=1";
    const QList<QLineEdit*> edits = Form.findChildren<QLineEdit*>();
    ASSERT_GE(edits.size(), 11);
    for (QLineEdit* edit : edits) {
        setTextOf(edit, address);
        EXPECT_EQ(textOf(edit), address) << edit->objectName().toStdString();
    }
}

TEST_F(Window, RadioButtonsFormTwoSeparatePairs) {
    // Each click must clear the partner in its own pair and leave the other pair alone. In one
    // shared group, choosing Basic would also clear POST.
    Form.RadioButton2->click();
    EXPECT_FALSE(Form.rbhash->isChecked());
    EXPECT_TRUE(Form.rbPOST->isChecked());
    Form.rbGET->click();
    EXPECT_FALSE(Form.rbPOST->isChecked());
    EXPECT_TRUE(Form.RadioButton2->isChecked());
    Form.rbhash->click();
    EXPECT_FALSE(Form.RadioButton2->isChecked());
    EXPECT_TRUE(Form.rbGET->isChecked());
}

TEST_F(Window, TabOrderFollowsTheReadingOrder) {
    const std::vector<QWidget*> expected = {
        Form.ePartnerName, Form.ePartnerKey,  Form.rbhash,  Form.RadioButton2, Form.eReceiver, Form.eSender,
        Form.eConfirm,     Form.ePhoneNumber, Form.eSuffix, Form.bSave,        Form.ePhoneTo,  Form.Button2,
        Form.Button1,      Form.Button3,      Form.rbPOST,  Form.rbGET,        Form.eUrl,      Form.bGo,
    };
    std::vector<QWidget*> visited;
    QWidget* widget = expected.front();
    // The focus chain is a ring that also holds widgets not listed here, so only the listed ones
    // are collected, each at its first visit. The limit of 500 steps makes a missing widget fail
    // the comparison instead of looping without end.
    for (int step = 0; step < 500 && visited.size() < expected.size(); ++step) {
        if (std::find(expected.begin(), expected.end(), widget) != expected.end() &&
            std::find(visited.begin(), visited.end(), widget) == visited.end())
            visited.push_back(widget);
        widget = widget->nextInFocusChain();
    }
    EXPECT_EQ(visited, expected);
}

TEST_F(Window, SplitterResizesTheBottomPanelAndTheMiddleTakesTheRest) {
    Form.resize(835, 748);
    Form.show();
    // The layout reacts to a resize through events, so they are handled before any height is read.
    QApplication::processEvents();
    const int bottom = Form.panelBottom->height();
    const int middle = Form.PageControl1->height();
    // The window grows by 200 pixels; the bottom panel must keep its height, which leaves the gain
    // to the middle.
    Form.resize(835, 948);
    QApplication::processEvents();
    EXPECT_EQ(Form.panelBottom->height(), bottom);
    EXPECT_GT(Form.PageControl1->height(), middle);

    // The two sizes keep their sum and move the handle down by 50 pixels, so the bottom panel
    // loses exactly that much.
    Form.Splitter1->setSizes({Form.PageControl1->height() + 50, bottom - 50});
    QApplication::processEvents();
    EXPECT_EQ(Form.panelBottom->height(), bottom - 50);
}

TEST_F(Window, TemplateIsElevenLinesByteForByte) {
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
        "<m2m:request xmlns:m2m=\"http://www.q-fone.example/public/m2m-framework.xs\" "
        "from-client=\"$PARTNERNAME\" "
        "from-id=\"$ID\" timestamp=\"$TIMESTAMP\">\r\n"
        "\t<m2m:auth type=\"$AUTHTYPE\">$PASS</m2m:auth>\r\n"
        "\t<sms:action xmlns:sms=\"http://www.q-fone.example/public/sms.xs\">\r\n"
        "\t\t<sms:cfg category=\"x-gen.fire\"/>\r\n"
        "\t\t<sms:out suffix=\"$SUFFIX\" reports=\"all\">\r\n"
        "\t\t\t<sms:text intruder=\"true\">This is a test SMS sent from Praha  through Q-fone</sms:text>\r\n"
        "\t\t\t<sms:rcpt msisdn=\"$MSISDN\"/>\r\n"
        "\t\t</sms:out>\r\n"
        "\t</sms:action>\r\n"
        "</m2m:request>\r\n";
    EXPECT_EQ(messageRequestTemplate(), expected);
    EXPECT_EQ(textOf(Form.mRequest), expected);
    EXPECT_EQ(Form.template_, expected);
    // Each placeholder must occur exactly once: the second search starts one character after the
    // first hit and must find nothing. A template with a placeholder left out or doubled would be
    // filled in wrongly.
    for (const char* placeholder :
         {"$TIMESTAMP", "$ID\"", "$PARTNERNAME", "$SUFFIX", "$MSISDN", "$PASS", "$AUTHTYPE"}) {
        const size_t at = expected.find(placeholder);
        EXPECT_NE(at, std::string::npos) << placeholder;
        EXPECT_EQ(expected.find(placeholder, at + 1), std::string::npos) << placeholder;
    }
}

TEST_F(Window, ANewWindowShowsTheTemplateAgainAfterEdits) {
    setTextOf(Form.mRequest, "edited by hand");
    // The first window stays open with its edited text while the second is made. The second must
    // start from the template, and the copy kept in the first must not follow the edit.
    TfrmMain again;
    again.FormCreate();
    EXPECT_EQ(textOf(again.mRequest), messageRequestTemplate());
    EXPECT_EQ(again.template_, messageRequestTemplate());
    EXPECT_EQ(Form.template_, messageRequestTemplate());
}

TEST_F(Window, ErrorBoxTextEndsWithAFullStop) {
    EXPECT_EQ(TfrmMain::errorBoxText("Cannot open Marendolog.txt").toStdString(),
              "Cannot open Marendolog.txt.");
    // A text that already ends in a full stop gets no second one.
    EXPECT_EQ(TfrmMain::errorBoxText("Done.").toStdString(), "Done.");
}

// The console against a real local server.
class Console : public Window {
protected:
    Console() {
        Server.routes().Get("/get", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<r>ok</r>", "text/xml");
        });
        // Sends bare LF breaks, so the CR LF seen in the view and the log must come from the
        // program.
        Server.routes().Get("/lf", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<a>\n<b/>\n</a>", "text/xml");
        });
        Server.routes().Get("/nul", [](const httplib::Request&, httplib::Response& res) {
            // The length is given because a plain literal would end at the zero byte; all seven
            // bytes are sent.
            res.set_content(std::string("abc\0def", 7), "text/plain");
        });
        Server.routes().Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
            // The handlers keep what arrived, so a test can compare the bytes on the wire with
            // those in the views.
            ReceivedBody = req.body;
            res.set_content(req.body, "application/octet-stream");
        });
        Server.routes().Post("/post", [this](const httplib::Request& req, httplib::Response& res) {
            ReceivedBody = req.body;
            ReceivedContentType = req.get_header_value("Content-Type");
            ReceivedAgent = req.get_header_value("User-Agent");
            res.set_content("<m2m:response status=\"ok\"/>", "text/xml");
        });
        Server.start();
    }

    // Chooses GET, since a new window stands on POST, and runs the action to its end: the views
    // and the log can be read as soon as this returns.
    void startGet(const std::string& path) {
        Form.rbGET->setChecked(true);
        setTextOf(Form.eUrl, Server.url(path));
        Form.bGo->click();
    }

    LoopbackServer Server;
    std::string ReceivedBody;
    std::string ReceivedContentType;
    std::string ReceivedAgent;
};

TEST_F(Console, GetShowsAndLogsTheHeaderBlocksAndPutsTheTemplateBack) {
    setTextOf(Form.mRequest, "hand edit");
    std::string statusDuringStep2;
    // Queued before the click, this call runs when the action handles waiting events, and so
    // catches a status text that is overwritten by the time the click returns.
    QMetaObject::invokeMethod(
        &Form, [&] { statusDuringStep2 = Form.statusText(); }, Qt::QueuedConnection);
    startGet("/get");

    EXPECT_EQ(statusDuringStep2, "Downloading data from: " + Server.url("/get"));
    const std::string request = Form.mRequestData->text();
    const std::string response = Form.mResponse->text();
    EXPECT_TRUE(startsWith(request, "GET /get HTTP/1.1\r\n")) << request;
    EXPECT_TRUE(endsWith(request, "\r\n\r\n")) << request;
    EXPECT_TRUE(startsWith(response, "HTTP/1.1 200 OK\r\n")) << response;
    EXPECT_TRUE(endsWith(response, "\r\n\r\n<r>ok</r>\r\n")) << response;
    // Compared as a whole, so the log must hold exactly these two records in this order, with the
    // same bytes as the views.
    EXPECT_EQ(logText(), record("REQUEST", request) + record("RESPONSE", response));
    // A finished action puts the template back in the memo, so the hand edit is gone.
    EXPECT_EQ(textOf(Form.mRequest), messageRequestTemplate());
    EXPECT_TRUE(Errors.empty());
    EXPECT_NE(Form.statusText(), "Downloading data from: " + Server.url("/get"));
}

TEST_F(Console, AClickWaitingWhenStartRunsIsHandledAsANestedStart) {
    bool nested = false;
    QMetaObject::invokeMethod(
        &Form,
        [&] {
            // The flag lets the body run once only, so the nested action cannot start a further
            // one.
            if (nested)
                return;
            nested = true;
            setTextOf(Form.eUrl, Server.url("/lf"));
            // Runs a complete start for /lf while the outer one waits. Changing the address
            // afterwards leaves /get for the outer one to read.
            Form.bGo->click();
            setTextOf(Form.eUrl, Server.url("/get"));
        },
        Qt::QueuedConnection);
    startGet("/nul");

    // The outer action reads the address again after its pause and finds the one the
    // nested action left behind.
    const std::string log = logText();
    const size_t lf = log.find("<a>\r\n<b/>\r\n</a>\r\n");
    const size_t ok = log.find("<r>ok</r>\r\n");
    EXPECT_NE(lf, std::string::npos);
    EXPECT_NE(ok, std::string::npos);
    EXPECT_LT(lf, ok);
    // The address the outer action was started with is never fetched: its body would have been
    // logged as "abc".
    EXPECT_EQ(log.find("abc"), std::string::npos);
    EXPECT_TRUE(endsWith(Form.mResponse->text(), "<r>ok</r>\r\n"));
}

TEST_F(Console, PostSendsTheMemoAndLogsItMasked) {
    // Puts a recognisable password where the template has its placeholder, so it can be looked for
    // in the request and in the log.
    const std::string body = strReplace("$PASS", "top-secret", messageRequestTemplate());
    setTextOf(Form.mRequest, body);
    setTextOf(Form.eUrl, Server.url("/post"));
    Form.bGo->click();

    EXPECT_EQ(ReceivedBody, body);
    EXPECT_EQ(ReceivedContentType, "text/xml");
    EXPECT_EQ(ReceivedAgent, "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)");
    const std::string request = Form.mRequestData->text();
    EXPECT_TRUE(startsWith(request, "POST /post HTTP/1.1\r\n")) << request;
    EXPECT_TRUE(endsWith(request, "\r\n\r\n" + body)) << request;
    // The Host line comes from the "Post headers" tab and stands in the request in spite of the
    // local address being called.
    EXPECT_NE(request.find("Host: gateway.q-fone.example:8443\r\n"), std::string::npos) << request;
    const std::string response = Form.mResponse->text();
    EXPECT_TRUE(endsWith(response, "<m2m:response status=\"ok\"/>\r\n")) << response;

    // The view shows the request as sent, but in the log the password is replaced by eight
    // asterisks. Apart from that the record must match the view.
    const std::string masked = strReplace("top-secret", "********", request);
    EXPECT_EQ(logText(), record("REQUEST", masked) + record("RESPONSE", response));
    EXPECT_EQ(logText().find("top-secret"), std::string::npos);
    EXPECT_EQ(textOf(Form.mRequest), messageRequestTemplate());
}

TEST_F(Console, BodiesAreShownAsLinesAndLoggedWithCrLf) {
    startGet("/lf");
    const std::string response = Form.mResponse->text();
    EXPECT_TRUE(endsWith(response, "\r\n\r\n<a>\r\n<b/>\r\n</a>\r\n")) << response;
    // Only the end of the log is compared, because the request's record stands before it.
    EXPECT_TRUE(endsWith(logText(), record("RESPONSE", response)));

    startGet("/nul");
    const std::string cut = Form.mResponse->text();
    // The server sent seven bytes; the view stops at the zero byte and ends the line, and the log
    // records what the view shows, not the whole body.
    EXPECT_TRUE(endsWith(cut, "\r\n\r\nabc\r\n")) << cut;
    EXPECT_TRUE(endsWith(logText(), record("RESPONSE", cut)));
}

// Bytes posted from "Post data" and echoed back: what the peer receives, what the views show
// and what the log records are the bytes given, apart from mended line breaks.
TEST_F(Console, BytesPassThroughTheViewsAndTheLogUnchanged) {
    // `lines` is what the memo makes of `given`, with its breaks mended and the last line ended.
    // It is also what must be posted, shown and logged.
    struct Case {
        const char* name;
        std::string given;
        std::string lines;
    };
    const std::vector<Case> cases = {
        {"Latin1",
         "Gr\xFC\xDF"
         "e aus K\xF6ln\r\n",
         "Gr\xFC\xDF"
         "e aus K\xF6ln\r\n"},
        {"UnfinishedSequenceAtTheEnd", "caf\xE9", "caf\xE9\r\n"},
        {"InvalidAmongValid", "\xC3\xA9\xFF\xC3(\xED\xA0\x80\xF0\x9F\x98\x80\xC0\xAF",
         "\xC3\xA9\xFF\xC3(\xED\xA0\x80\xF0\x9F\x98\x80\xC0\xAF\r\n"},
        {"SeparatorsAreNoBreaks",
         "a\xE2\x80\xA9"
         "b\xE2\x80\xA8"
         "c\xEF\xB7\x90"
         "d\xC2\x85",
         "a\xE2\x80\xA9"
         "b\xE2\x80\xA8"
         "c\xEF\xB7\x90"
         "d\xC2\x85\r\n"},
        {"BreaksMended", "a\nb\rc\r\n", "a\r\nb\r\nc\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set again for each case, because a finished action puts the template back in the memo.
        setTextOf(Form.mRequest, c.given);
        EXPECT_EQ(textOf(Form.mRequest), c.lines);
        setTextOf(Form.eUrl, Server.url("/echo"));
        Form.bGo->click();

        // The body posted is the memo's text, not the text given: "caf\xE9" arrives with a CR LF
        // after it.
        EXPECT_EQ(ReceivedBody, c.lines);
        const std::string request = Form.mRequestData->text();
        const std::string response = Form.mResponse->text();
        EXPECT_TRUE(endsWith(request, "\r\n\r\n" + c.lines)) << request;
        EXPECT_TRUE(endsWith(response, "\r\n\r\n" + c.lines)) << response;
        // The log grows from case to case, so the two newest records are looked for at its end.
        EXPECT_TRUE(endsWith(logText(), record("REQUEST", request) + record("RESPONSE", response)));
    }
    EXPECT_TRUE(Errors.empty());
}

TEST_F(Console, AFileSizeLimitFailsTheLogWithEfbigAndKeepsTheEarlierRecords) {
    startGet("/get");
    const std::string before = logText();
    ASSERT_FALSE(before.empty());

    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    // Only the soft limit is lowered; the hard one stays as it was, so the old value can be set
    // again. The limit counts the size of the file, so the log may grow by 100 bytes and then a
    // write fails.
    small.rlim_cur = before.size() + 100; // less than the next record's first lines
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    startGet("/get");
    // Restored before any result is checked, because the limit holds for the whole process and a
    // failed assertion would leave the test with it still in force.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);

    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_NE(Errors[0].find(std::strerror(EFBIG)), std::string::npos) << Errors[0];
    const std::string after = logText();
    EXPECT_EQ(after.substr(0, before.size()), before);
    // The beginning of the failed record may stay in the file; what matters is that the records
    // before it are unchanged.
    EXPECT_LE(after.size(), before.size() + 100);
}

TEST_F(Console, UnreachableAddressStillLogsOneRequestAndOneResponse) {
    // No server listens on this port, so the connection is refused and there is neither a request
    // nor a response to show.
    const std::string url = "http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/";
    Form.rbGET->setChecked(true);
    setTextOf(Form.eUrl, url);
    Form.bGo->click();

    EXPECT_TRUE(endsWith(Form.statusText(), "(Cannot connect to host)")) << Form.statusText();
    // Both records are written although their texts are empty, so every start leaves a pair in the
    // log. The failure is told on the status line, not in an error box, and the template comes
    // back as after a success.
    EXPECT_EQ(logText(), record("REQUEST", "") + record("RESPONSE", ""));
    EXPECT_EQ(textOf(Form.mRequest), messageRequestTemplate());
    EXPECT_TRUE(Errors.empty());
}

TEST_F(Console, AFailingLogStopsTheActionAndShowsTheError) {
    // A folder with the log's name makes opening the log fail with EISDIR. The relative name is
    // enough because the fixture works in its own temporary folder.
    std::filesystem::create_directory(LogFileName);
    setTextOf(Form.mRequest, "hand edit");
    startGet("/get");

    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_NE(Errors[0].find(std::strerror(EISDIR)), std::string::npos) << Errors[0];
    // The action ends at the failed log, before the response is shown and before the template is
    // put back, so the user's text is kept.
    EXPECT_EQ(Form.mResponse->text(), "");
    EXPECT_EQ(textOf(Form.mRequest), "hand edit\r\n");
    EXPECT_TRUE(std::filesystem::is_directory(LogFileName));
    EXPECT_TRUE(std::filesystem::is_empty(LogFileName));
}

TEST_F(Console, APortThatIsNotANumberStopsBeforeAnythingIsShownOrLogged) {
    setTextOf(Form.mRequest, "hand edit");
    setTextOf(Form.eUrl, "http://127.0.0.1:port/x");
    Form.bGo->click();

    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_EQ(Form.mRequestData->text(), "");
    EXPECT_EQ(Form.mResponse->text(), "");
    // The address is rejected before the first record, so the log file is not even created, and
    // the memo keeps its text.
    EXPECT_FALSE(std::filesystem::exists(LogFileName));
    EXPECT_EQ(textOf(Form.mRequest), "hand edit\r\n");
}

TEST_F(Window, HttpsWithAWrongNameGoesThroughTheDialogAndIsSentAgain) {
    const TestCertificates& certs = TestCertificates::shared();
    // With the test authority trusted, the wrong name is the only problem left. Otherwise the
    // untrusted issuer would be a problem too and the codes asked about would differ.
    ASSERT_TRUE(InternetAddTrustedRootsFile(certs.caCert.string()));
    LoopbackServer server(
        TlsSettings{certs.wrongNameCert, certs.wrongNameKey, ClientCertificates::NotAsked, {}});
    server.routes().Get(
        "/s", [](const httplib::Request&, httplib::Response& res) { res.set_content("safe", "text/plain"); });
    server.start();

    std::vector<DWORD> asked;
    // Stands in for the dialog: it notes the error code and accepts without a client certificate.
    // It is kept in a variable because the replacement lasts as long as the object does.
    const ScopedDialogHook hook([&asked](const InternetErrorDialogRequest& request) {
        asked.push_back(request.error);
        return InternetErrorDialogAnswer{true, {}};
    });
    Form.rbGET->setChecked(true);
    setTextOf(Form.eUrl, server.url("/s"));
    Form.bGo->click();

    // Exactly one question is expected: once accepted, the request is sent again without asking a
    // second time, and the body below shows that it got through.
    EXPECT_EQ(asked, std::vector<DWORD>{ERROR_INTERNET_SEC_CERT_CN_INVALID});
    EXPECT_TRUE(endsWith(Form.mResponse->text(), "\r\n\r\nsafe\r\n")) << Form.mResponse->text();
}

} // namespace
