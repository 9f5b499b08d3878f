/*
 * Answers the command line first, then checks for a display, and only then builds the application
 * object and the main window and enters the event loop. The process exits with the command line's
 * own code if it has one, with 1 if there is no display, and otherwise with what the event loop
 * returns.
 */
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <QApplication>

#include "Library/unStrings.h"
#include "Platform/ui/TInternetErrorDialog.h"
#include "tester/CommandLine.h"
#include "tester/Unit1.h"
#include "zentrix_version.h"

namespace {

// A variable that is set but empty counts as unset. A non-empty QT_QPA_PLATFORM is enough by
// itself, so "offscreen" starts with neither display variable set.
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
    // Before the toolkit, which would want a display even for --help.
    if (const auto exitCode =
            answerCommandLine(parseCommandLine(std::vector<std::string>(argv + 1, argv + argc)),
                              zentrix::VersionText, std::cout, std::cerr))
        return *exitCode;
    randomize();
    // QApplication ends the process itself when it cannot open a display, so this check has to
    // come before it is constructed.
    if (!hasDisplay()) {
        std::fprintf(stderr, "Zentrix is a desktop program and needs a display, but neither DISPLAY nor "
                             "WAYLAND_DISPLAY is set. Start it from a graphical session, or under a "
                             "virtual display: xvfb-run -a zentrix\n");
        return 1;
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(TfrmMain::ApplicationTitle));
    QApplication::setApplicationVersion(QString::fromLatin1(zentrix::VersionText));
    // Lets the desktop match the window to its menu entry and icon (Wayland needs it).
    QGuiApplication::setDesktopFileName(QString::fromLatin1(zentrix::AppId));
    // Declared after the application object and so destroyed before it, as Qt requires of widgets.
    TfrmMain frmMain;
    installInternetErrorDialog(&frmMain);
    frmMain.FormCreate();
    frmMain.show();
    return QApplication::exec();
}
