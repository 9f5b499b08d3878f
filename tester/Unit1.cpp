#include "tester/Unit1.h"

#include <chrono>
#include <csignal>
#include <exception>
#include <functional>
#include <future>
#include <initializer_list>
#include <limits>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QScopedValueRollback>
#include <QStatusBar>

#include "Library/unCurlCommand.h"
#include "Library/unHTTPClient.h"
#include "Library/unHistory.h"
#include "Library/unLog.h"
#include "Library/unOutcome.h"
#include "Library/unStrings.h"
#include "tester/ByteText.h"
#include "tester/FutureWait.h"
#include "tester/ResponseSummary.h"
#include "tester/TRequestInFlight.h"
#include "tester/TRequestQuestions.h"
#include "tester/XmlFormat.h"

// The icon's resource lives in a static library; naming it here links it in.
static void initIconResource() {
    Q_INIT_RESOURCE(zentrix_icon);
}

namespace {

// The gateway that the default Host header names; the partner's own installation differs.
constexpr const char* DefaultHostHeader = "Host: gateway.q-fone.example:8443";

constexpr const char* StatusNotice =
    "Ready. Fill in the partner, compose a message or send a request with Start.";

// The program's icon in the sizes rendered at build time, from the resources, so the window has it
// whether or not the program is installed.
QIcon zentrixIcon() {
    initIconResource();
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/icons/zentrix-%1.png").arg(size), QSize(size, size));
    return icon;
}

// Keeps widgets disabled while it lives: the profile may not change under a running request.
class TDisabledWhile final {
public:
    explicit TDisabledWhile(std::initializer_list<QWidget*> widgets) : Widgets(widgets) {
        for (QWidget* widget : Widgets)
            widget->setEnabled(false);
    }
    ~TDisabledWhile() {
        for (QWidget* widget : Widgets)
            widget->setEnabled(true);
    }
    TDisabledWhile(const TDisabledWhile&) = delete;
    TDisabledWhile& operator=(const TDisabledWhile&) = delete;

private:
    std::vector<QWidget*> Widgets;
};

// What the certificate dialog that is about to open asks, for the outcome line meanwhile.
std::string questionText(const InternetErrorDialogRequest& request) {
    return request.error == ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED
               ? "Waiting for your choice of a client certificate for " + request.serverName
               : "Waiting for your answer about the certificate of " + request.serverName;
}

// Packs `bytes` on a thread of its own, `whileWaiting` running meanwhile.
TPackedBytes packedWhile(std::string& bytes, const std::function<void()>& whileWaiting) {
    std::future<TPackedBytes> packing =
        std::async(std::launch::async, [&bytes] { return TPackedBytes::packed(bytes); });
    waitRunning(packing, whileWaiting);
    return packing.get();
}

} // namespace

size_t TfrmMain::PackedBodyBytes = size_t{64} << 20;

const char* const TfrmMain::ApplicationTitle = "Vantry tester for Marendo";

std::function<void(const std::string& message)> TfrmMain::errorBox = &TfrmMain::showStandardErrorBox;
std::function<bool(const std::string& question)> TfrmMain::questionBox = &TfrmMain::showStandardQuestionBox;

TfrmMain::TfrmMain(QWidget* parent) : QMainWindow(parent) {
    setupUi(this);
    installViews(); // the find bar's edit is one of the window's edits below
    installHistory();
    installSuites();
    installConsoleMenus();
    // The application's icon too, so the error box and the certificate dialog carry it.
    const QIcon icon = zentrixIcon();
    QApplication::setWindowIcon(icon);
    setWindowIcon(icon);
    // Past a file-size limit a log write must fail with EFBIG and reach the error box rather
    // than end the process.
    std::signal(SIGXFSZ, SIG_IGN);
    // An address with a long query must not be cut at the edit's default of 32767 characters.
    for (QLineEdit* edit : findChildren<QLineEdit*>())
        edit->setMaxLength(std::numeric_limits<int>::max());

    // The middle tabs take what the bottom panel leaves.
    Splitter1->setStretchFactor(0, 1);
    Splitter1->setStretchFactor(1, 0);
    Splitter1->setSizes({178, 257});

    StatusPanel = new QLabel(StatusBar1);
    StatusPanel->setObjectName(QStringLiteral("StatusPanel"));
    // Reports carry text from servers; none of it is markup.
    StatusPanel->setTextFormat(Qt::PlainText);
    // A long status text must not widen the window.
    StatusPanel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    StatusPanel->setMinimumWidth(50);
    StatusBar1->addWidget(StatusPanel, 1);
    progressReport(StatusNotice);

    // The template is indented with tabs; a four-character stop keeps its lines readable.
    mRequest->setTabStopDistance(4 * mRequest->fontMetrics().horizontalAdvance(QLatin1Char(' ')));
    setTextOf(mRequest, messageRequestTemplate());
    setTextOf(mHeaders, DefaultHostHeader);
    installProfiles();
    connectHandlers();
    installKeyboard();
    letPanesGiveWay();
    sizeFieldsFromFont();
}

TfrmMain::~TfrmMain() {
    waitForHistory();
}

void TfrmMain::connectHandlers() {
    connect(bGo, &QPushButton::clicked, this, &TfrmMain::bGoClick);
    connect(Button1, &QPushButton::clicked, this, &TfrmMain::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TfrmMain::Button2Click);
    connect(Button3, &QPushButton::clicked, this, &TfrmMain::Button3Click);
    connect(Button4, &QPushButton::clicked, this, &TfrmMain::Button4Click);
    connect(bSave, &QPushButton::clicked, this, &TfrmMain::bSaveClick);
    connect(bCancel, &QPushButton::clicked, this, &TfrmMain::bCancelClick);
}

void TfrmMain::FormCreate() {
    template_ = textOf(mRequest);
    runAction([this] { loadSettings(); });
    runAction([this] { restoreChosenProfile(); });
    restoreWindowState();
    openHistory();
    openSuites();
}

void TfrmMain::progressReport(const std::string& info) {
    StatusPanel->setText(textFromBytes(info));
    // Paint now: a running request blocks the event loop.
    StatusPanel->repaint();
}

std::string TfrmMain::statusText() const {
    return bytesFromText(StatusPanel->text());
}

void TfrmMain::ADDTOLOG(const std::string& title, std::string_view text) {
    appendLogRecord(LogFileName, title, text);
}

QString TfrmMain::errorBoxText(const std::string& message) {
    QString text = QString::fromLocal8Bit(message);
    if (!text.endsWith(QLatin1Char('.')))
        text += QLatin1Char('.');
    return text;
}

std::unique_ptr<QMessageBox> TfrmMain::standardErrorBox(const std::string& message) {
    auto box = std::make_unique<QMessageBox>(QMessageBox::Critical, QString::fromLatin1(ApplicationTitle),
                                             QString(), QMessageBox::Ok, QApplication::activeWindow());
    // Error texts quote what servers and files said; none of it is markup.
    box->setTextFormat(Qt::PlainText);
    box->setText(errorBoxText(message));
    return box;
}

void TfrmMain::showStandardErrorBox(const std::string& message) {
    standardErrorBox(message)->exec();
}

std::unique_ptr<QMessageBox> TfrmMain::standardQuestionBox(const std::string& question) {
    auto box =
        std::make_unique<QMessageBox>(QMessageBox::Question, QString::fromLatin1(ApplicationTitle), QString(),
                                      QMessageBox::Yes | QMessageBox::No, QApplication::activeWindow());
    box->setTextFormat(Qt::PlainText);
    box->setText(QString::fromLocal8Bit(question));
    box->setDefaultButton(QMessageBox::No);
    return box;
}

bool TfrmMain::showStandardQuestionBox(const std::string& question) {
    return standardQuestionBox(question)->exec() == QMessageBox::Yes;
}

void TfrmMain::runAction(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        errorBox(e.what());
    }
}

void TfrmMain::bGoClick() {
    runAction([this] { startRequest(); });
}

void TfrmMain::bCancelClick() {
    if (InFlight != nullptr)
        InFlight->cancel();
}

void TfrmMain::startRequest() {
    // What a partner action asked for holds for this Start alone.
    const std::string action = NextAction.empty() ? std::string("console") : std::exchange(NextAction, {});
    const std::string sessionId = std::exchange(NextSessionId, {});
    // Input is dropped while a request runs; a Start from code then does nothing either.
    if (InFlight != nullptr)
        return;
    // A command typed or pasted where the address goes would be sent, and kept, whole.
    if (isCurlCommandLine(textOf(eUrl))) {
        offerCurlPaste();
        return;
    }
    if (rbPOST->isChecked() && !productionSendConfirmed(textOf(eUrl))) {
        progressReport("Not sent: the message stays in \"Post data\".");
        return;
    }
    progressReport("Downloading data from: " + maskedAddress(textOf(eUrl)));
    // The views are about to be replaced: styling their text in the background meanwhile
    // would only hold up the events.
    mRequestData->pauseIdleStyling();
    mResponse->pauseIdleStyling();
    // Let waiting clicks and paints run before the request blocks the window.
    for (int round = 0; round < 100; ++round)
        QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    TRequestInFlight inFlight(*this, *bCancel);
    const QScopedValueRollback<TRequestInFlight*> running(InFlight, &inFlight);
    const TDisabledWhile profileFixed({cbProfile, bProfileMenu});
    TRequestWait wait;
    QElapsedTimer clock;
    // The time the user spends answering questions is no time of the network's.
    TRequestQuestions questions(
        [this](const std::string& info) { progressReport(info); },
        [this](const InternetErrorDialogRequest& request) {
            showOutcome(*ResponseSummary, {questionText(request), TOutcomeTone::Neutral});
        });
    const auto networkMs = [&] {
        return clock.isValid() ? clock.elapsed() - questions.userMs() : 0;
    };
    const auto showWaiting = [&] {
        showOutcome(*ResponseSummary, {wait.text(networkMs()), TOutcomeTone::Neutral});
    };
    inFlight.onWait = showWaiting;
    showWaiting();

    mResponse->clearLines();
    mRequestData->clearLines();
    keepExchange({});

    auto client = std::make_unique<TvtHTTPClient>();
    client->keepResponseStream = false; // the body is kept once, in `body`
    THistoryClock historyClock;
    historyClock.leaveOut([&questions] { return questions.userMs(); });
    client->onReport = [&](const std::string& info) {
        historyClock.report(info);
        questions.report(info);
        wait.report(info);
        showWaiting();
        // A body that arrives as fast as it is read never makes the layer wait.
        inFlight.handleEventsIfDue();
    };
    client->popforcert = true;
    client->useragent.clear();
    client->contentType = "text/xml";
    const std::string headerLines = textOf(mHeaders);
    client->headers.setText(headerLines);
    // A send to production was asked about already; one to elsewhere is asked before a
    // redirect carries it there.
    if (const std::string from = textOf(eUrl); rbPOST->isChecked() && !productionProfileOf(from))
        client->mayRedirectPost = [this, from, &questions](const std::string& next) {
            return questions.ask([&] { return productionRedirectConfirmed(from, next); });
        };

    const bool post = rbPOST->isChecked();
    std::string url;
    std::string data;
    std::string body;
    const auto keepRequest = [&](std::string failure) {
        // A composed message is the one "Post a message" made while Post data still holds it.
        const bool composed = post && !ComposedId.empty() && data.find(ComposedId) != std::string::npos;
        keepInHistory(*client,
                      {.action = composed ? std::string("post a message") : action,
                       .method = post ? "POST" : "GET",
                       .url = url,
                       .extraHeaders = headerLines,
                       .requestBody = data,
                       .responseBody = body,
                       .messageId = composed ? ComposedId : std::string(),
                       .sessionId = sessionId,
                       .cancelled = inFlight.cancelRequested(),
                       .failure = std::move(failure)},
                      historyClock, [&inFlight] { inFlight.handleEvents(); });
    };
    try {
        if (post) {
            data = textOf(mRequest);
            url = textOf(eUrl);
            clock.start();
            body = client->postData(url, data);
        } else {
            url = textOf(eUrl);
            clock.start();
            body = client->getData(url);
        }
    } catch (const std::exception& error) {
        inFlight.onWait = nullptr;
        questions.showHeldReport();
        showOutcome(*ResponseSummary, stoppedOutcome(error.what(), url));
        // What went out, and a header block that came, are kept though the request stopped.
        keepRequest(error.what());
        throw;
    }
    // The events handled while the response is shown must not put the wait back over the outcome.
    inFlight.onWait = nullptr;
    questions.showHeldReport();
    showOutcome(*ResponseSummary, describeOutcome(exchangeFacts(*client, url, body.size(), networkMs(),
                                                                inFlight.cancelRequested())));
    keepRequest({});
    PageControl2->setCurrentWidget(TabSheet4);

    if (post) {
        mRequestData->setText(client->ARequestHeaders.text(), textOf(mRequest),
                              [&inFlight] { inFlight.handleEvents(); });
        ADDTOLOG("REQUEST", client->ARequestHeaders.text() + textOf(mRequest));
    } else {
        mRequestData->setText(client->ARequestHeaders.text());
        ADDTOLOG("REQUEST", client->ARequestHeaders.text());
    }

    // A large body goes in slice by slice; the window stays live meanwhile. A very large one is
    // packed first and the history's copy of it written, so that neither lives beside the
    // view's document (its text and a style byte per byte).
    const auto handleEvents = [&inFlight] {
        inFlight.handleEvents();
    };
    TPackedBytes responseBody;
    if (body.size() >= PackedBodyBytes) {
        responseBody = packedWhile(body, handleEvents);
        waitForHistoryWhile(handleEvents);
        mResponse->setText(client->AResponseHeaders.text(), responseBody, handleEvents);
    } else {
        mResponse->setText(client->AResponseHeaders.text(), body, handleEvents);
        responseBody = TPackedBytes(std::move(body));
    }
    TExchange exchange;
    exchange.method = post ? "POST" : "GET";
    exchange.url = url;
    exchange.extraHeaders = client->headers.text();
    exchange.requestHeaders = client->ARequestHeaders.text();
    exchange.requestBody = TPackedBytes(std::move(data));
    exchange.responseHeaders = client->AResponseHeaders.text();
    exchange.responseBody = std::move(responseBody);
    exchange.acceptedPublicKey = client->acceptedPublicKey;
    keepExchange(std::move(exchange));

    // The view holds its text as it reads back (every line ended by CR LF), so the record is
    // written from where it lies rather than from a copy.
    ADDTOLOG("RESPONSE", mResponse->bytes());
    client.reset();
    setTextOf(mRequest, template_);
    ComposedId.clear();
}
