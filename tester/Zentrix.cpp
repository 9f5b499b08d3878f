#include <cstdio>
#include <cstdlib>

#include <QApplication>

#include "Library/unStrings.h"
#include "Platform/ui/TInternetErrorDialog.h"
#include "tester/Unit1.h"

namespace {

bool hasDisplay() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform != nullptr && *platform != '\0')
        return true;
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

} // namespace

int main(int argc, char* argv[]) {
    randomize();
    if (!hasDisplay()) {
        std::fprintf(stderr, "Zentrix is a desktop program and needs a display, but neither DISPLAY nor "
                             "WAYLAND_DISPLAY is set. Start it from a graphical session.\n");
        return 2;
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(TfrmMain::ApplicationTitle));
    TfrmMain frmMain;
    installInternetErrorDialog(&frmMain);
    frmMain.FormCreate();
    frmMain.show();
    return QApplication::exec();
}
