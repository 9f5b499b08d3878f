// Saves a picture of the main window for the README: after one GET against a local server, or
// with "--history", the History tab after a few exchanges with one of them selected; with
// "--dark" under a dark palette; with "--suites", the Suites tab after a run with one failure,
// the failed step and its failure selected. The window opens as on a first start (no kept placement), so a
// picture taken with QT_SCALE_FACTOR shows the placement on a scaled screen.
// Usage: zentrix_screenshot <file.png> [--history] [--suites] [--dark]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <QApplication>
#include <QFileInfo>
#include <QListWidget>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QStyleFactory>
#include <QTableView>

#include "LoopbackServer.h"
#include "TempWorkingDir.h"
#include "tester/THistoryPanel.h"
#include "tester/TSuitePanel.h"
#include "tester/Unit1.h"

namespace {

void startServer(LoopbackServer& server) {
    server.routes().Get("/premiumsms/sender", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
                        "<m2m:responses count=\"0\"/>\r\n",
                        "text/xml");
    });
    server.routes().Get("/premiumsms/reports", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<reports session=\"" +
                            req.get_param_value("session") + "\" count=\"0\" />\r\n",
                        "text/xml");
    });
    server.routes().Post("/premiumsms/receiver", [](const httplib::Request& req, httplib::Response& res) {
        const size_t at = req.body.find("from-id=\"");
        const std::string id = at == std::string::npos ? std::string() : req.body.substr(at + 9, 15);
        res.set_content(
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<receipt status=\"accepted\" message-id=\"" + id +
                "\" />\r\n",
            "text/xml");
    });
    server.start();
}

void send(TfrmMain& frmMain, bool get, const std::string& url) {
    (get ? frmMain.rbGET : frmMain.rbPOST)->setChecked(true);
    setTextOf(frmMain.eUrl, url);
    frmMain.bGo->click();
    QApplication::processEvents();
}

// A few exchanges of a test session, the composed message selected.
void fillHistory(TfrmMain& frmMain, const LoopbackServer& server) {
    setTextOf(frmMain.eReceiver, server.url("/premiumsms/receiver"));
    setTextOf(frmMain.eSender, server.url("/premiumsms/sender"));
    frmMain.Button2Click();
    frmMain.bGo->click();
    frmMain.Button1Click();
    QApplication::processEvents();
    send(frmMain, true, server.url("/premiumsms/status"));
    send(frmMain, true, "http://127.0.0.1:9/premiumsms/sender");
    frmMain.PageControl1->setCurrentWidget(frmMain.historyPanel());
    QTableView* list = frmMain.historyPanel()->History;
    list->setCurrentIndex(list->model()->index(3, 0));
    frmMain.PageControl2->setCurrentIndex(1);
}

// A suite of the road's first steps whose download expects a report that is not there, run.
void runSuite(TfrmMain& frmMain, const LoopbackServer& server, const std::filesystem::path& folder) {
    setTextOf(frmMain.eReceiver, server.url("/premiumsms/receiver"));
    setTextOf(frmMain.eSender, server.url("/premiumsms/reports"));
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "road.suite.yaml")
        << "# The road of one message, as far as its delivery report.\n"
           "suite: road\n"
           "tags: [smoke]\n"
           "steps:\n"
           "  - name: a message in hash mode is accepted\n"
           "    post-message: { auth: hash }\n"
           "    expect:\n"
           "      - status: 200\n"
           "      - { xpath: /receipt/@status, equals: accepted }\n"
           "  - name: its delivery report is there\n"
           "    download: {}\n"
           "    expect:\n"
           "      - { xpath: /reports/@session, equals: \"${session}\" }\n"
           "      - { xpath: \"//report[@message-id='${message_id}']/@status\", equals: delivered }\n";
    TSuitePanel* panel = frmMain.suitePanel();
    panel->openFolder(folder.string());
    frmMain.PageControl1->setCurrentWidget(panel);
    // The tab's tree and editor get most of the height, the views below what is left.
    frmMain.Splitter1->setSizes({360, 200});
    panel->bSuiteRun->click();
    QApplication::processEvents();
    panel->selectStep(1);
    panel->SuiteFailures->setCurrentRow(0);
}

// A dark palette as dark desktop themes give one.
void useDarkPalette() {
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette palette;
    const QColor text(0xE6, 0xE6, 0xE6);
    palette.setColor(QPalette::Window, QColor(0x3D, 0x3D, 0x3D));
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, QColor(0x2D, 0x2D, 0x2D));
    palette.setColor(QPalette::AlternateBase, QColor(0x35, 0x35, 0x35));
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, QColor(0x45, 0x45, 0x45));
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::ToolTipBase, QColor(0x2D, 0x2D, 0x2D));
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::Highlight, QColor(0x3A, 0x7B, 0xD5));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::PlaceholderText, QColor(0x9A, 0x9A, 0x9A));
    QApplication::setPalette(palette);
}

} // namespace

int main(int argc, char** argv) {
    bool history = false;
    bool dark = false;
    bool suites = false;
    bool usage = argc < 2;
    for (int arg = 2; arg < argc; ++arg) {
        if (std::strcmp(argv[arg], "--history") == 0)
            history = true;
        else if (std::strcmp(argv[arg], "--suites") == 0)
            suites = true;
        else if (std::strcmp(argv[arg], "--dark") == 0)
            dark = true;
        else
            usage = true;
    }
    if (usage) {
        std::fprintf(stderr, "usage: %s <file.png> [--history] [--suites] [--dark]\n", argv[0]);
        return 2;
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(TfrmMain::ApplicationTitle));
    if (dark)
        useDarkPalette();

    // The log and the history go to a temporary working folder; the picture where the caller said.
    const QString picture = QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath();

    LoopbackServer server;
    startServer(server);

    TTempWorkingDir dir;
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    TfrmMain frmMain;
    frmMain.FormCreate();
    frmMain.show();
    if (history) {
        frmMain.resize(1000, 720);
        fillHistory(frmMain, server);
    } else if (suites) {
        frmMain.resize(1200, 760);
        runSuite(frmMain, server, dir.path() / "suites");
    } else {
        send(frmMain, true, server.url("/premiumsms/sender?session=QWERTYUIOP"));
        frmMain.PageControl2->setCurrentIndex(1);
    }
    for (int round = 0; round < 20; ++round)
        QApplication::processEvents();

    if (!frmMain.grab().save(picture)) {
        std::fprintf(stderr, "cannot save %s\n", argv[1]);
        return 1;
    }
    return 0;
}
