#include "tester/Unit1.h"

#include <algorithm>

#include <QCloseEvent>
#include <QFontMetrics>
#include <QLineEdit>
#include <QScreen>
#include <QScrollArea>
#include <QSettings>
#include <QVBoxLayout>

#include "tester/ResponseSummary.h"
#include "tester/THistoryPanel.h"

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
const QString SuiteFolderKey = QStringLiteral("suites/folder");

QString wrapKey(const QWidget* view) {
    return QStringLiteral("views/%1/wordWrap").arg(view->objectName());
}

// The height of `lines` lines of the widget's font with a frame and a horizontal scroll bar: the
// least a text pane keeps when the window is made small.
int linesHeight(const QWidget* widget, int lines) {
    const QStyle* style = widget->style();
    return lines * widget->fontMetrics().lineSpacing() +
           2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth) +
           style->pixelMetric(QStyle::PM_ScrollBarExtent);
}

// Whether the page is one memo or view and nothing else: that scrolls already.
bool holdsOneTextPane(const QWidget* page) {
    const QLayout* layout = page->layout();
    return layout->count() == 1 && qobject_cast<QAbstractScrollArea*>(layout->itemAt(0)->widget()) != nullptr;
}

// Moves the page's controls into a scroll area of their own, so that the page may become shorter
// and narrower than they are and scrolls instead of holding the window large.
void scrollWhenSmall(QWidget* page, int minimumHeight) {
    auto* content = new QWidget;
    content->setObjectName(page->objectName() + QStringLiteral("Content"));
    content->setLayout(page->layout()); // takes the layout, and the controls in it, from the page
    auto* area = new QScrollArea(page);
    area->setObjectName(page->objectName() + QStringLiteral("Scroll"));
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setFocusPolicy(Qt::NoFocus);
    area->setWidget(content);
    // The page's own look shows through.
    area->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    area->setMinimumHeight(minimumHeight);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(area);
}

// Room for `characters` average characters of the edit's font, or for `text` if that is wider,
// with the edit's frame and margins.
int fieldWidth(const QLineEdit* edit, int characters, const QString& text = {}) {
    const QFontMetrics metrics = edit->fontMetrics();
    // The edit's own hint is 17 'x' wide plus its frame and margins; those are what is added here.
    const int chrome = edit->sizeHint().width() - 17 * metrics.horizontalAdvance(QLatin1Char('x'));
    const int cursor = 2 * metrics.horizontalAdvance(QLatin1Char(' '));
    return std::max(characters * metrics.averageCharWidth(), metrics.horizontalAdvance(text) + cursor) +
           chrome;
}

} // namespace

QRect firstPlacement(const QRect& available, const QRect& designed, const QSize& minimum) {
    // Room for the title bar and the borders that a window manager adds around the client area.
    const QRect room = available.marginsRemoved(QMargins(4, 36, 4, 4));
    QRect placed(designed.topLeft(), designed.size().boundedTo(room.size()).expandedTo(minimum));
    if (!room.contains(placed)) {
        placed.moveCenter(room.center());
        placed.moveTopLeft({std::max(placed.left(), room.left()), std::max(placed.top(), room.top())});
    }
    return placed;
}

void TfrmMain::letPanesGiveWay() {
    // The panes above and below the splitter keep two lines each; what does not fit scrolls.
    for (QPlainTextEdit* memo : {mRequest, mHeaders})
        memo->setMinimumHeight(linesHeight(memo, 2));
    for (TTextView* view : {mRequestData, mResponse, mFormatted})
        view->setMinimumHeight(linesHeight(view, 2));
    // A middle tab of more than one text pane ("Hash generator", "History", any added later) scrolls.
    for (int index = 0; index < PageControl1->count(); ++index) {
        QWidget* page = PageControl1->widget(index);
        if (page->layout() != nullptr && !holdsOneTextPane(page))
            scrollWhenSmall(page, linesHeight(page, 2));
    }
}

void TfrmMain::sizeFieldsFromFont() {
    // Widths in characters of the edit's font, so that a larger font never clips a default.
    const auto atLeast = [](QLineEdit* edit, int characters) {
        edit->setMinimumWidth(fieldWidth(edit, characters, edit->text()));
    };
    const auto atMost = [](QLineEdit* edit, int characters, const QString& text) {
        edit->setMaximumWidth(fieldWidth(edit, characters, text));
    };
    atLeast(ePartnerName, 28);
    atLeast(ePartnerKey, 21);
    atLeast(eReceiver, 41);
    atLeast(ePhoneTo, 16);
    atLeast(eSecret, 22);
    atLeast(echallenge, 41);
    atMost(ePhoneNumber, 14, QStringLiteral("9999290000"));
    atMost(eSuffix, 11, QStringLiteral("112233"));
    atMost(eSecret, 28, {});
    atMost(echallenge, 51, echallenge->text());
    atMost(eResult, 51, echallenge->text());
    cbProfile->setMinimumWidth(28 * cbProfile->fontMetrics().averageCharWidth());
}

void TfrmMain::placeFirstTime() {
    const QScreen* shownOn = screen();
    if (shownOn == nullptr)
        return;
    setGeometry(firstPlacement(shownOn->availableGeometry(), geometry(), minimumSizeHint()));
}

void TfrmMain::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        sizeFieldsFromFont();
    else if (event->type() == QEvent::PaletteChange)
        recolourOutcome(*ResponseSummary, palette());
}

void TfrmMain::restoreWindowState() {
    const QSettings state(stateFile(), QSettings::IniFormat);
    const QByteArray geometry = state.value(QStringLiteral("window/geometry")).toByteArray();
    if (geometry.isEmpty() || !restoreGeometry(geometry))
        placeFirstTime();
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

std::string TfrmMain::rememberedSuiteFolder() const {
    const QSettings state(stateFile(), QSettings::IniFormat);
    return state.value(SuiteFolderKey).toString().toLocal8Bit().toStdString();
}

void TfrmMain::rememberSuiteFolder(const std::string& folder) const {
    if (makeFolders(stateFolder(), 0700) != 0)
        return;
    QSettings state(stateFile(), QSettings::IniFormat);
    state.setValue(SuiteFolderKey, QString::fromLocal8Bit(folder));
}

void TfrmMain::closeEvent(QCloseEvent* event) {
    saveWindowState();
    QMainWindow::closeEvent(event);
}
