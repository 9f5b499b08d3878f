/*
 * Shows a request's outcome on a label, mapping its tone to a text colour and its bytes to Qt
 * text.
 */
#include "tester/ResponseSummary.h"

#include <QLabel>
#include <QPalette>

#include "tester/ByteText.h"

QColor outcomeColor(TOutcomeTone tone) {
    switch (tone) {
    case TOutcomeTone::Success:
        return {0x1B, 0x7A, 0x2E};
    case TOutcomeTone::Redirect:
        return {0x1A, 0x5F, 0xB4};
    case TOutcomeTone::Failure:
        return {0xC0, 0x1C, 0x28};
    case TOutcomeTone::Neutral:
        break;
    }
    return {};
}

void showOutcome(QLabel& label, const TOutcome& outcome) {
    const QColor colour = outcomeColor(outcome.tone);
    // Starting from the parent's palette drops an earlier outcome's colour, so a Neutral outcome
    // after a Failure is no longer red.
    QPalette palette = label.parentWidget() != nullptr ? label.parentWidget()->palette() : label.palette();
    if (colour.isValid())
        palette.setColor(QPalette::WindowText, colour);
    // Called after every wait of a request: change only what changed.
    if (palette != label.palette())
        label.setPalette(palette);
    label.setText(textFromBytes(outcome.text));
}
