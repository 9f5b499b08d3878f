// Saves a picture of the main window after one GET against a local server, for the README.
// Usage: zentrix_screenshot <file.png>
#include <cstdio>

#include <QApplication>
#include <QFileInfo>
#include <QPixmap>

#include "LoopbackServer.h"
#include "TempWorkingDir.h"
#include "tester/Unit1.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <file.png>\n", argv[0]);
        return 2;
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(TfrmMain::ApplicationTitle));

    // The log goes to a temporary working folder; the picture where the caller said.
    const QString picture = QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath();

    LoopbackServer server;
    server.routes().Get("/premiumsms/sender", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
                        "<m2m:responses count=\"0\"/>\r\n",
                        "text/xml");
    });
    server.start();

    TTempWorkingDir dir;
    TfrmMain frmMain;
    frmMain.FormCreate();
    frmMain.show();
    frmMain.rbGET->setChecked(true);
    setTextOf(frmMain.eUrl, server.url("/premiumsms/sender?session=QWERTYUIOP"));
    frmMain.bGo->click();
    frmMain.PageControl2->setCurrentIndex(1);
    for (int round = 0; round < 20; ++round)
        QApplication::processEvents();

    if (!frmMain.grab().save(picture)) {
        std::fprintf(stderr, "cannot save %s\n", argv[1]);
        return 1;
    }
    return 0;
}
