/*
 * Turns a curl command into the console's method, address, "Post headers" and "Post data". The
 * command comes from the context menu, from the paste key in the address field or from the text
 * already in that field, and each path ends in pasteCurlCommandText. That method parses and checks
 * the whole command before it touches a control, so a refused command leaves the fields as they
 * were.
 */
#include "tester/Unit1.h"

#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>

#include "Library/unCurlCommand.h"
#include "Library/unHTTPClient.h"
#include "Library/unProfiles.h"
#include "Platform/fileio.h"
#include "tester/ByteText.h"

// The console's context menus: "Paste curl command" beside the controls' own entries.

namespace {

// The lines the console's client adds to every request itself; a pasted command that carries
// them needs them no more in "Post headers".
std::vector<std::string> consoleOwnHeaderLines(bool post) {
    // This client sends nothing; it is set up only to be asked which header lines it would add.
    TvtHTTPClient client;
    client.useragent.clear();
    client.contentType = "text/xml";
    return client.ownHeaderLines(post);
}

std::string joinedLines(const std::vector<std::string>& lines) {
    std::string text;
    // The last line gets its line end too: "A: 1" and "B: 2" become "A: 1\r\nB: 2\r\n", and an
    // empty list gives an empty text.
    for (const auto& line : lines)
        text += line + "\r\n";
    return text;
}

} // namespace

void TfrmMain::installConsoleMenus() {
    for (QWidget* control : std::initializer_list<QWidget*>{eUrl, mHeaders, mRequest}) {
        // With this policy Qt emits the signal below instead of showing the control's built-in
        // menu.
        control->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(control, &QWidget::customContextMenuRequested, this, [this, control](const QPoint& position) {
            // The menu belongs to this handler; exec returns only when it is closed, so it
            // outlives the choice made in it.
            const std::unique_ptr<QMenu> menu(createConsoleMenu(control));
            const auto* memo = qobject_cast<QPlainTextEdit*>(control);
            // A QPlainTextEdit is a scroll area and reports the position relative to its viewport,
            // so that is the widget to map from.
            menu->exec((memo != nullptr ? memo->viewport() : control)->mapToGlobal(position));
        });
    }
}

// Builds a new menu at each call and hands it to the caller, who must delete it.
QMenu* TfrmMain::createConsoleMenu(QWidget* control) {
    QMenu* menu = nullptr;
    if (auto* edit = qobject_cast<QLineEdit*>(control))
        menu = edit->createStandardContextMenu();
    else if (auto* memo = qobject_cast<QPlainTextEdit*>(control)) {
        menu = memo->createStandardContextMenu();
        if (memo == mRequest)
            addInsertTab(menu, memo);
    } else
        menu = new QMenu(control);
    menu->addSeparator();
    QAction* paste = menu->addAction(tr("Paste curl command"));
    paste->setObjectName(QStringLiteral("actionPasteCurl"));
    // Decided once, while the menu is built; whether the text really is a curl command shows only
    // when it is parsed.
    paste->setEnabled(!QApplication::clipboard()->text().isEmpty());
    connect(paste, &QAction::triggered, this, [this] { pasteCurlCommand(); });
    return menu;
}

// The result tells the paste key's event filter whether the key is used up. False, also after a
// "no" to the question, lets the edit paste the text as usual; true holds even if the command is
// then refused with an error box.
bool TfrmMain::offerCurlPasteOfClipboard() {
    const std::string text = bytesFromText(QApplication::clipboard()->text());
    if (!isCurlCommandLine(text))
        return false;
    if (!questionBox("The clipboard holds a curl command, which is not sent as an address. Paste it as a "
                     "command, filling the method, the address, \"Post headers\" and \"Post data\" from it?"))
        return false;
    pasteCurlCommandText(text);
    return true;
}

void TfrmMain::pasteCurlCommand() {
    pasteCurlCommandText(bytesFromText(QApplication::clipboard()->text()));
}

void TfrmMain::offerCurlPaste() {
    const std::string command = textOf(eUrl);
    if (questionBox("The address field holds a curl command, which is not sent as an address. Paste it as a "
                    "command, filling the method, the address, \"Post headers\" and \"Post data\" from it?"))
        pasteCurlCommandText(command);
    else
        progressReport("Not sent: the address field holds a curl command.");
}

void TfrmMain::pasteCurlCommandText(const std::string& command) {
    // The parser gets file contents through this callback, so files named in the command are read
    // here, before any check below.
    const TCurlPaste paste =
        parseCurlCommand(command, [](const std::string& path) { return readWholeFile(path); });
    if (!paste.request) {
        errorBox("Cannot paste the curl command: " + paste.error);
        return;
    }
    const TCurlRequest& request = *paste.request;
    const bool post = request.method == "POST";
    if (!post && request.method != "GET") {
        errorBox("Cannot paste the curl command: the console sends GET or POST, not " + request.method);
        return;
    }
    // Without a body of its own the command leaves "Post data" empty, so that no old body goes with it.
    const std::string body = request.body.value_or(std::string());
    // A body that "Post data" would lose something of is refused; one that is merely changed is
    // pasted, and the report says how.
    const TPostDataFit fit = postDataFit(body);
    const std::string bodyName =
        request.bodyFile.empty() ? std::string("its body") : "its body (from " + request.bodyFile + ")";
    if (fit.lost) {
        errorBox("Cannot paste the curl command: " + bodyName + " holds " + fit.change);
        return;
    }
    // The lines to leave out depend on the method, so this needs the checked value of post.
    const std::string headers =
        joinedLines(withoutOwnLines(request.headerLines, consoleOwnHeaderLines(post)));
    (post ? rbPOST : rbGET)->setChecked(true);
    setTextOf(eUrl, request.url);
    setTextOf(mHeaders, headers);
    setTextOf(mRequest, body);
    std::string report = request.bodyFile.empty()
                             ? "Pasted a curl command"
                             : "Pasted a curl command, with data read from " + request.bodyFile;
    if (!fit.change.empty())
        report += "; \"Post data\" holds " + bodyName + " with " + fit.change;
    // Looks at the lines that remain after the filtering, which are the ones now in "Post
    // headers".
    if (holdsCredentialHeaders(headers))
        report += "; its Authorization line is a secret that Save does not keep";
    progressReport(report);
}
