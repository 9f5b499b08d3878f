#include "tester/Unit1.h"

#include <functional>
#include <initializer_list>
#include <utility>

#include <QApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenu>
#include <QShortcut>
#include <QTabWidget>

#include "tester/TFindBar.h"
#include "tester/TFocusFrame.h"

// Keyboard shortcuts, focus moves, and the find bar under the bottom tabs.

namespace {

template <typename Slot>
void addShortcut(QWidget* owner, const QKeySequence& keys, Slot slot,
                 Qt::ShortcutContext context = Qt::WindowShortcut) {
    auto* shortcut = new QShortcut(keys, owner);
    shortcut->setContext(context);
    QObject::connect(shortcut, &QShortcut::activated, owner, slot);
}

// Ctrl+PgDn and Ctrl+PgUp step through the tabs wherever the focus is inside the tab
// widget, as Ctrl+Tab and Ctrl+Shift+Tab already do.
void addPageKeys(QTabWidget* tabs) {
    const auto stepBy = [tabs](int delta) {
        return [tabs, delta] {
            const int count = tabs->count();
            if (count > 1)
                tabs->setCurrentIndex((tabs->currentIndex() + delta + count) % count);
        };
    };
    addShortcut(tabs, QKeySequence(Qt::CTRL | Qt::Key_PageDown), stepBy(1), Qt::WidgetWithChildrenShortcut);
    addShortcut(tabs, QKeySequence(Qt::CTRL | Qt::Key_PageUp), stepBy(-1), Qt::WidgetWithChildrenShortcut);
}

// Runs `instead` on the edit's paste key; what it handles is not pasted as text.
class TPasteWatch final : public QObject {
public:
    TPasteWatch(QLineEdit* edit, std::function<bool()> instead) : QObject(edit), Instead(std::move(instead)) {
        edit->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->matches(QKeySequence::Paste))
            return Instead();
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<bool()> Instead;
};

// A key for a button, named in its tooltip; the caption stays as it is.
void addButtonKey(QWidget* owner, QAbstractButton* button, const QKeySequence& keys, const QString& tip) {
    addShortcut(owner, keys, [button] { button->click(); });
    button->setToolTip(QStringLiteral("%1 (%2)").arg(tip, keys.toString(QKeySequence::NativeText)));
}

} // namespace

const QKeySequence TfrmMain::PostMessageKeys(Qt::ALT | Qt::Key_P);
const QKeySequence TfrmMain::DownloadKeys(Qt::ALT | Qt::Key_D);
const QKeySequence TfrmMain::ConfirmKeys(Qt::ALT | Qt::Key_C);

void TfrmMain::installKeyboard() {
    // Start exactly as a click does: the same signal, and nothing when the button is disabled.
    const auto start = [this] {
        bGo->click();
    };
    addShortcut(this, QKeySequence(Qt::CTRL | Qt::Key_Return), start);
    addShortcut(this, QKeySequence(Qt::CTRL | Qt::Key_Enter), start);
    connect(eUrl, &QLineEdit::returnPressed, this, start);
    addShortcut(this, QKeySequence(Qt::CTRL | Qt::Key_S), [this] { bSave->click(); });
    addShortcut(this, QKeySequence(Qt::CTRL | Qt::Key_L), [this] {
        eUrl->setFocus(Qt::ShortcutFocusReason);
        eUrl->selectAll();
    });
    addShortcut(this, QKeySequence(Qt::CTRL | Qt::Key_F), [this] { openFind(); });
    addShortcut(this, QKeySequence(Qt::Key_F3), [this] { findAgain(true); });
    addShortcut(this, QKeySequence(Qt::SHIFT | Qt::Key_F3), [this] { findAgain(false); });
    addPageKeys(PageControl1);
    addPageKeys(PageControl2);
    // The partner actions, as a click does: nothing while a button is disabled.
    addButtonKey(
        this, Button2, PostMessageKeys,
        tr("Composes a message request into \"Post data\", to be sent to the Sending URL with Start"));
    addButtonKey(this, Button1, DownloadKeys,
                 tr("Downloads the responses waiting at the Receiving URL under a new session id"));
    addButtonKey(this, Button3, ConfirmKeys, tr("Confirms the session of the last download"));

    // Tab moves on from every field, "Post data" too: the message template needs no tab
    // character, and one typed there by mistake would be sent. Its menu inserts one.
    mRequest->setTabChangesFocus(true);
    mHeaders->setTabChangesFocus(true);
    for (TTextView* view : {mRequestData, mResponse, mFormatted})
        view->setTabChangesFocus(true);
    FocusFrame = new TFocusFrame(this);
    // A curl command pasted where the address goes is offered as a command at once.
    new TPasteWatch(eUrl, [this] { return offerCurlPasteOfClipboard(); });
}

void TfrmMain::addInsertTab(QMenu* menu, QPlainTextEdit* memo) {
    QAction* insert = menu->addAction(tr("Insert tab character"));
    insert->setObjectName(QStringLiteral("actionInsertTab"));
    insert->setEnabled(!memo->isReadOnly());
    connect(insert, &QAction::triggered, memo, [memo] { memo->insertPlainText(QStringLiteral("\t")); });
}

QWidget* TfrmMain::findTarget() const {
    QWidget* focus = QApplication::focusWidget();
    for (QWidget* view :
         std::initializer_list<QWidget*>{mRequestData, mResponse, mFormatted, mRequest, mHeaders})
        if (focus == view || (focus != nullptr && view->isAncestorOf(focus)))
            return view;
    if (focus != nullptr && FindBar->isAncestorOf(focus) && FindBar->view() != nullptr)
        return FindBar->view();
    QWidget* page = PageControl2->currentWidget();
    return page != nullptr ? page->findChild<TTextView*>() : nullptr;
}

void TfrmMain::openFind() {
    if (QWidget* view = findTarget())
        FindBar->openFor(view);
}

void TfrmMain::findAgain(bool forward) {
    if (!FindBar->isVisible() || FindBar->view() == nullptr) {
        openFind();
        return;
    }
    if (forward)
        FindBar->findNext();
    else
        FindBar->findPrevious();
}
