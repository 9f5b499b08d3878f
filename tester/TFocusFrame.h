#pragma once

#include <QPointer>
#include <QWidget>

/// A frame around the control that has the keyboard focus, drawn over the window in the palette's
/// highlight colour: the focus shows plainly whatever frame the style draws itself. It takes no
/// input and follows the control as it moves, scrolls or changes size.
class TFocusFrame final : public QWidget {
    Q_OBJECT

public:
    explicit TFocusFrame(QWidget* window);

    /// The control the frame is around; none while the focus is elsewhere.
    [[nodiscard]] QWidget* target() const { return Target; }

    /// Pixels the frame lies outside the control.
    static constexpr int Width = 2;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void follow(QWidget* focus);
    void watchAncestors(bool watch);
    void place();
    [[nodiscard]] QRect seenPart() const;

    QPointer<QWidget> Target;
};
