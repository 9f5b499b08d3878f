#include "tester/Unit1.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QMenu>
#include <QMimeData>
#include <QSaveFile>
#include <QTimer>

#include "Library/unCurlCommand.h"
#include "Library/unOutcome.h"
#include "Platform/utf8.h"
#include "tester/ByteText.h"
#include "tester/TFindBar.h"
#include "tester/XmlFormat.h"

// The views around an exchange: the find bar, the Formatted tab, and the context menu of
// the Request and Response views (word wrap, copy, save).

std::function<QString(QWidget* parent, const QString& suggestedName)> TfrmMain::saveFileName =
    [](QWidget* parent, const QString& suggestedName) {
        return QFileDialog::getSaveFileName(parent, QObject::tr("Save body as"), suggestedName);
    };

namespace {

using namespace std::chrono_literals;

// Formatting runs in slices of this length between the window's events.
constexpr auto FormatSlice = 30ms;
// Room in the Formatted view beyond the formatted text's limit: the last slice and the note.
constexpr size_t FormattedReserveSlack = size_t{1} << 20;

bool looksLikeXml(std::string_view body) {
    const auto first = body.find_first_not_of(" \t\r\n\xEF\xBB\xBF");
    return first != std::string_view::npos && body[first] == '<';
}

QString suggestedBodyName(const char* prefix, const TPackedBytes& body) {
    const bool xml = looksLikeXml(TPackedBytes::TReader(body).next());
    return QString::fromLatin1(prefix) + (xml ? QStringLiteral(".xml") : QStringLiteral(".txt"));
}

} // namespace

void TfrmMain::installViews() {
    FindBar = new TFindBar(panelBottom);
    layoutBottom->addWidget(FindBar);

    connect(PageControl2, &QTabWidget::currentChanged, this, [this] {
        QWidget* page = PageControl2->currentWidget();
        if (page == TabSheet6)
            fillFormatted();
        else
            stopFormatting(); // it starts again when the tab is shown
        // An open find bar follows the bottom tabs.
        QWidget* shown = page != nullptr ? page->findChild<TTextView*>() : nullptr;
        QWidget* searched = FindBar->view();
        const bool searchesBottom =
            searched == mRequestData || searched == mResponse || searched == mFormatted;
        if (FindBar->isVisible() && searchesBottom && shown != nullptr && shown != searched)
            FindBar->retarget(shown);
    });

    mFormatted->setReadOnly(true);
    mFormatted->setXmlFolding(true);
    FormatTimer = new QTimer(this);
    FormatTimer->setInterval(0);
    connect(FormatTimer, &QTimer::timeout, this, &TfrmMain::formatSome);
    for (TTextView* view : {mRequestData, mResponse}) {
        view->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(view, &QWidget::customContextMenuRequested, this, [this, view](const QPoint& position) {
            const std::unique_ptr<QMenu> menu(createViewMenu(view));
            menu->exec(view->viewport()->mapToGlobal(position));
        });
    }
}

void TfrmMain::keepExchange(TExchange exchange) {
    stopFormatting(); // the formatter reads the body about to go
    LastExchange = std::move(exchange);
    ++ExchangeNumber;
    if (PageControl2->currentWidget() == TabSheet6)
        fillFormatted();
}

void TfrmMain::fillFormatted() {
    if (FormattedNumber == ExchangeNumber)
        return;
    FormattedNumber = ExchangeNumber;
    mFormatted->clearLines();
    if (LastExchange.method.empty())
        return;
    // About the body's size, or what the tab holds at most: growing a large view step by
    // step copies it again and again.
    const size_t bodySize = LastExchange.responseBody.size();
    mFormatted->reserve(
        std::min(bodySize + bodySize / 16, TXmlFormatter::MaxOutputBytes + FormattedReserveSlack));
    Formatter = std::make_unique<TXmlFormatter>(LastExchange.responseBody);
    // Styling what is appended while it comes would take turns with the formatting; the view
    // styles the rest once it is filled.
    mFormatted->pauseIdleStyling();
    formatSome(); // a body of ordinary size is done at once
}

void TfrmMain::formatSome() {
    if (!Formatter)
        return;
    const bool done = Formatter->formatSome(FormatSlice);
    const QString note = done ? Formatter->closingNote() : QString();
    if (!note.isEmpty()) {
        mFormatted->setText(bytesFromText(note));
    } else {
        mFormatted->appendCrLfText(Formatter->takeText());
        if (done && Formatter->isCut())
            mFormatted->appendCrLfText(
                bytesFromText(tr("\r\n\r\n[The formatted body is cut here: it shows the first %1 MiB. "
                                 "The Response tab holds all of it.]")
                                  .arg(TXmlFormatter::MaxOutputBytes >> 20)));
    }
    if (done) {
        endFormatting();
    } else if (!FormatTimer->isActive()) {
        FormatTimer->start();
    }
}

void TfrmMain::stopFormatting() {
    if (!Formatter)
        return;
    endFormatting();
    --FormattedNumber; // formatted afresh when the tab is shown again
}

void TfrmMain::endFormatting() {
    Formatter.reset();
    FormatTimer->stop();
    mFormatted->resumeIdleStyling();
}

void TfrmMain::setWordWrap(TTextView* view, bool wrap) {
    view->setWordWrap(wrap);
}

QMenu* TfrmMain::createViewMenu(TTextView* view) {
    const bool request = view == mRequestData;
    const TExchange& exchange = LastExchange;
    const bool some = !exchange.method.empty();
    QMenu* menu = view->createStandardContextMenu();
    menu->addSeparator();

    QAction* wrap = menu->addAction(tr("Word wrap"));
    wrap->setObjectName(QStringLiteral("actionWordWrap"));
    wrap->setCheckable(true);
    wrap->setChecked(view->wordWrap());
    connect(wrap, &QAction::toggled, this, [this, view](bool on) {
        setWordWrap(view, on);
        saveWindowState();
    });
    menu->addSeparator();

    const auto add = [menu](const QString& text, const char* name, bool enabled) {
        QAction* action = menu->addAction(text);
        action->setObjectName(QString::fromLatin1(name));
        action->setEnabled(enabled);
        return action;
    };
    const TPackedBytes& body = request ? exchange.requestBody : exchange.responseBody;
    const std::string& headers = request ? exchange.requestHeaders : exchange.responseHeaders;
    connect(add(tr("Copy body"), "actionCopyBody", !body.empty()), &QAction::triggered, this,
            [this, &body, request] {
                copyBytes(body.bytes(), request ? "the request body" : "the response body");
            });
    connect(add(tr("Copy headers"), "actionCopyHeaders", !headers.empty()), &QAction::triggered, this,
            [this, &headers, request] {
                copyBytes(headers, request ? "the request headers" : "the response headers");
            });
    connect(add(tr("Copy as curl command"), "actionCopyCurl", some), &QAction::triggered, this,
            [this] { copyBytes(curlCommandOfLastRequest(), "the curl command"); });
    connect(add(tr("Save body as..."), "actionSaveBody", some), &QAction::triggered, this,
            [this, &body, request] {
                saveBody(body, suggestedBodyName(request ? "request-body" : "response-body", body));
            });
    return menu;
}

std::string TfrmMain::curlCommandOfLastRequest() const {
    return curlCommandOfExchange(LastExchange);
}

std::string TfrmMain::curlCommandOfExchange(const TExchange& exchange) {
    TSentRequest request;
    request.method = exchange.method;
    request.url = exchange.url;
    request.requestHeaders = exchange.requestHeaders;
    request.extraHeaders = exchange.extraHeaders;
    if (exchange.method == "POST")
        request.body = exchange.requestBody.bytes();
    request.acceptedPublicKey = exchange.acceptedPublicKey;
    return curlCommandOf(request);
}

void TfrmMain::copyBytes(const std::string& bytes, const std::string& what) {
    // The bytes themselves in both forms: a text conversion would replace each byte that is not UTF-8.
    const QByteArray data(bytes.data(), static_cast<qsizetype>(bytes.size()));
    auto* copy = new QMimeData;
    copy->setData(QStringLiteral("text/plain"), data);
    copy->setData(QStringLiteral("application/octet-stream"), data);
    QApplication::clipboard()->setMimeData(copy);
    if (!isValidUtf8(bytes))
        progressReport(
            "Copied " + what + " (" + byteSizeText(bytes.size()) +
            ") as it is; it is not valid UTF-8, so a program that pastes it as text may change some "
            "of its bytes.");
}

void TfrmMain::saveBody(const TPackedBytes& body, const QString& suggestedName) {
    const QString name = saveFileName(this, suggestedName);
    if (name.isEmpty())
        return;
    // Written whole or not at all: a failed save leaves an existing file as it was.
    QSaveFile file(name);
    bool written = file.open(QIODevice::WriteOnly);
    TPackedBytes::TReader reader(body);
    for (std::string_view piece = reader.next(); written && !piece.empty(); piece = reader.next()) {
        const auto size = static_cast<qint64>(piece.size());
        written = file.write(piece.data(), size) == size;
    }
    if (!written || !file.commit()) {
        errorBox("Cannot save the body to " + name.toLocal8Bit().toStdString() + ": " +
                 file.errorString().toLocal8Bit().toStdString());
        return;
    }
    progressReport("Saved the body (" + byteSizeText(body.size()) + ") to " +
                   name.toLocal8Bit().toStdString());
}
