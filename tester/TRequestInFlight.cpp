#include "tester/TRequestInFlight.h"

#include <algorithm>
#include <utility>

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QShortcutEvent>
#include <QWidget>

namespace {

// Input that would start or change something; what only moves the pointer over the window
// (hover, enter, leave) passes.
bool isUserInput(QEvent::Type type) {
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Shortcut:
    case QEvent::InputMethod:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::TabletMove:
    case QEvent::NativeGesture:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
        return true;
    default:
        return false;
    }
}

bool isEscape(QEvent* event) {
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
        return static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape;
    case QEvent::Shortcut:
        // A shortcut on Escape (a find bar's, say) takes the key before any widget sees it.
        return static_cast<QShortcutEvent*>(event)->key() == QKeySequence(Qt::Key_Escape);
    default:
        return false;
    }
}

// As often as the HTTP layer's waits handle the events, at the most.
constexpr qint64 EventsDueMilliseconds = 40;

} // namespace

TRequestInFlight::TRequestInFlight(QWidget& window, QAbstractButton& cancelButton)
    : Window(window), CancelButton(cancelButton) {
    qApp->installEventFilter(this);
    PreviousHook = SetInternetWaitHook([this] { waited(); });
    SinceEvents.start();
    CancelButton.setEnabled(true);
}

TRequestInFlight::~TRequestInFlight() {
    Running = false;
    SetInternetWaitHook(std::move(PreviousHook));
    // Input that came in since the last wait is dropped as well, not handled after the request.
    QCoreApplication::processEvents();
    CancelButton.setEnabled(false);
    qApp->removeEventFilter(this);
}

void TRequestInFlight::cancel() {
    if (!Running || CancelRequested)
        return;
    CancelRequested = true;
    InternetCancelPendingRequests();
}

// Not const in spirit: it runs the event loop, which may end or cancel this request.
void TRequestInFlight::waited() { // NOLINT(readability-make-member-function-const)
    QCoreApplication::processEvents();
    if (onWait)
        onWait();
    SinceEvents.restart();
}

void TRequestInFlight::handleEventsIfDue() {
    if (SinceEvents.elapsed() >= EventsDueMilliseconds)
        waited();
}

bool TRequestInFlight::inWindow(QObject* object) const {
    // Shortcuts and actions are no widgets: they count as part of the widget that holds them.
    for (; object != nullptr; object = object->parent())
        if (object->isWidgetType())
            return static_cast<QWidget*>(object)->window() == &Window;
    return false;
}

bool TRequestInFlight::inLiveWidget(QObject* object) const {
    for (; object != nullptr; object = object->parent())
        if (std::ranges::find(liveWidgets, object) != liveWidgets.end())
            return true;
    return false;
}

bool TRequestInFlight::isCancelKey(QEvent* event) const {
    if (isEscape(event))
        return true;
    if (cancelKeys.isEmpty())
        return false;
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
        return QKeySequence(static_cast<QKeyEvent*>(event)->keyCombination()) == cancelKeys;
    case QEvent::Shortcut:
        return static_cast<QShortcutEvent*>(event)->key() == cancelKeys;
    default:
        return false;
    }
}

bool TRequestInFlight::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close && watched == &Window) {
        cancel(); // the window closes; its request need not run on
        return false;
    }
    if (!isUserInput(event->type()) || !inWindow(watched))
        return false;
    if (isCancelKey(event)) {
        if (event->type() != QEvent::KeyRelease)
            cancel();
        return true;
    }
    return watched != &CancelButton && !inLiveWidget(watched);
}
