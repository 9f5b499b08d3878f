#include "tester/Unit1.h"

#include <QCloseEvent>
#include <QSettings>

#include "Platform/userdirs.h"

// The window comes back as it was left: size, position, maximised state, the splitter
// and the word wrap of the views. Kept in a file of its own, apart from the configuration
// values, and written whatever "Save" was last pressed. The same file names the profile
// that the last Save wrote to.

namespace {

std::filesystem::path stateFolder() {
    return userConfigHome() / "Vantry";
}

// Read afresh each time: the folder follows $XDG_CONFIG_HOME as it is now.
QString stateFile() {
    return QString::fromStdString((stateFolder() / "window.ini").string());
}

const QString ChosenProfileKey = QStringLiteral("profiles/chosen");

QString wrapKey(const QWidget* view) {
    return QStringLiteral("views/%1/wordWrap").arg(view->objectName());
}

} // namespace

void TfrmMain::restoreWindowState() {
    const QSettings state(stateFile(), QSettings::IniFormat);
    const QByteArray geometry = state.value(QStringLiteral("window/geometry")).toByteArray();
    if (!geometry.isEmpty())
        restoreGeometry(geometry);
    const QByteArray splitter = state.value(QStringLiteral("window/splitter")).toByteArray();
    if (!splitter.isEmpty())
        Splitter1->restoreState(splitter);
    for (TTextView* view : {mRequestData, mResponse})
        setWordWrap(view, state.value(wrapKey(view), false).toBool());
}

void TfrmMain::saveWindowState() const {
    // A placement that cannot be kept is not worth an error box when the window closes.
    if (makeFolders(stateFolder(), 0700) != 0)
        return;
    QSettings state(stateFile(), QSettings::IniFormat);
    state.setValue(QStringLiteral("window/geometry"), saveGeometry());
    state.setValue(QStringLiteral("window/splitter"), Splitter1->saveState());
    for (const TTextView* view : {mRequestData, mResponse})
        state.setValue(wrapKey(view), view->wordWrap());
}

std::string TfrmMain::rememberedProfile() const {
    const QSettings state(stateFile(), QSettings::IniFormat);
    return state.value(ChosenProfileKey).toString().toLocal8Bit().toStdString();
}

void TfrmMain::rememberChosenProfile() const {
    if (makeFolders(stateFolder(), 0700) != 0)
        return;
    QSettings state(stateFile(), QSettings::IniFormat);
    state.setValue(ChosenProfileKey, QString::fromLocal8Bit(ChosenProfile));
}

void TfrmMain::closeEvent(QCloseEvent* event) {
    saveWindowState();
    QMainWindow::closeEvent(event);
}
