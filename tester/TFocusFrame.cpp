/*
 * Keeps a frame around the focused control of one window. Each focus change goes to follow(),
 * which moves the event filters from the old control and its ancestors to the new ones. Both
 * follow() and the event filter end in place(), which works out the part in sight and then moves
 * or hides the frame.
 */
#include "tester/TFocusFrame.h"

#include <QApplication>
#include <QEvent>
#include <QPainter>

TFocusFrame::TFocusFrame(QWidget* window) : QWidget(window) {
    setObjectName(QStringLiteral("FocusFrame"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    hide();
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { follow(now); });
}

void TFocusFrame::follow(QWidget* focus) {
    // The walk starts from Target, so the old filters have to come off before it changes.
    watchAncestors(false);
    Target = focus != nullptr && focus != window() && focus->window() == window() ? focus : nullptr;
    watchAncestors(true);
    place();
}

void TFocusFrame::watchAncestors(bool watch) {
    // A control moves when anything around it moves, scrolls or changes size.
    for (QWidget* widget = Target; widget != nullptr; widget = widget->parentWidget()) {
        if (watch)
            widget->installEventFilter(this);
        else
            widget->removeEventFilter(this);
        if (widget == window())
            break;
    }
}

QRect TFocusFrame::seenPart() const {
    // What the controls around it leave in sight: a part scrolled away gets no frame.
    const auto inWindow = [this](const QWidget* widget) {
        return QRect(widget->mapTo(window(), QPoint(0, 0)), widget->size());
    };
    // Needs a Target; place() checks that before calling.
    QRect seen = inWindow(Target);
    for (const QWidget* around = Target->parentWidget(); around != nullptr && around != window();
         around = around->parentWidget())
        seen &= inWindow(around);
    return seen;
}

bool TFocusFrame::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
        place();
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void TFocusFrame::place() {
    const QRect seen = Target != nullptr && Target->isVisible() ? seenPart() : QRect();
    if (seen.isEmpty()) {
        hide();
        return;
    }
    // The frame lies outside the control: with a Width of 2, a part of 100 by 20 gets a frame
    // widget of 104 by 24.
    setGeometry(seen.adjusted(-Width, -Width, Width, Width));
    raise();
    show();
    update();
}

void TFocusFrame::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    QPen pen(palette().color(QPalette::Active, QPalette::Highlight), Width);
    pen.setJoinStyle(Qt::MiterJoin);
    painter.setPen(pen);
    // A pen paints half its width to each side of the line, so the rectangle is drawn 1 pixel
    // inside the edge; on the edge itself, half the stroke would be cut off.
    painter.drawRect(QRectF(rect()).adjusted(Width / 2.0, Width / 2.0, -Width / 2.0, -Width / 2.0));
}
