#pragma once

#include <functional>
#include <vector>

#include <QElapsedTimer>
#include <QKeySequence>
#include <QObject>

#include "Platform/wininet.h"

class QAbstractButton;
class QEvent;
class QWidget;

/// The window's side of one request while it runs (one object per request, on the stack).
/// While the HTTP layer waits for the network, the window's paint, resize, move and timer
/// events are handled; mouse and key input to the window is dropped, never kept for later,
/// except the cancel button and the Escape key, which cancel the request. Other windows,
/// the certificate dialog among them, get their input as usual.
class TRequestInFlight final : public QObject {
    Q_OBJECT

public:
    TRequestInFlight(QWidget& window, QAbstractButton& cancelButton);
    ~TRequestInFlight() override;
    TRequestInFlight(const TRequestInFlight&) = delete;
    TRequestInFlight& operator=(const TRequestInFlight&) = delete;

    /// Keys that cancel as Escape does (a suite's Stop key); none by default.
    QKeySequence cancelKeys;
    /// Widgets that take input while the request runs, with everything inside them (the tree
    /// of a running suite, to look at the steps that ended); none by default.
    std::vector<QWidget*> liveWidgets;

    /// Runs after the events of every wait, to show how the request is doing.
    std::function<void()> onWait;

    /// Handles the window's waiting events under the rules above; for work of the request
    /// that goes on after the transfer, such as showing the response.
    void handleEvents() { waited(); }
    /// Handles them when they have waited long enough: for work that goes on without
    /// waiting, such as reading a body that arrives faster than it is read.
    void handleEventsIfDue();

    /// Makes the running request fail with ERROR_INTERNET_OPERATION_CANCELLED.
    void cancel();
    [[nodiscard]] bool cancelRequested() const { return CancelRequested; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void waited();
    [[nodiscard]] bool inWindow(QObject* object) const;
    [[nodiscard]] bool isCancelKey(QEvent* event) const;
    [[nodiscard]] bool inLiveWidget(QObject* object) const;

    QWidget& Window;
    QAbstractButton& CancelButton;
    InternetWaitHook PreviousHook;
    QElapsedTimer SinceEvents;
    bool Running = true;
    bool CancelRequested = false;
};
