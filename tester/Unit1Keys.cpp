#include "tester/Unit1.h"

#include <initializer_list>

#include <QApplication>
#include <QKeySequence>
#include <QShortcut>
#include <QTabWidget>

#include "tester/TFindBar.h"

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

} // namespace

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

    // Tab leaves the header lines and the views; in "Post data" it still indents.
    mHeaders->setTabChangesFocus(true);
    for (TTextView* view : {mRequestData, mResponse, mFormatted})
        view->setTabChangesFocus(true);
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
