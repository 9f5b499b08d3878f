#include "tester/ResponseSummary.h"

#include <QLabel>
#include <QPalette>

#include "tester/ByteText.h"
#include "tester/ViewColours.h"

QColor outcomeColor(TOutcomeTone tone, const QPalette& palette) {
    const TToneColours& colours = toneColoursFor(palette);
    switch (tone) {
    case TOutcomeTone::Success:
        return colours.success;
    case TOutcomeTone::Redirect:
        return colours.redirect;
    case TOutcomeTone::Failure:
        return colours.failure;
    case TOutcomeTone::Neutral:
        break;
    }
    return {};
}

namespace {

// The tone the label shows, so that a new palette can colour it again.
const char* const ToneProperty = "zentrixOutcomeTone";

void colourTone(QLabel& label, TOutcomeTone tone, const QPalette& around) {
    const QColor colour = outcomeColor(tone, around);
    // Only the text colour is the label's own; the rest follows the window's palette.
    QPalette own;
    if (colour.isValid())
        own.setColor(QPalette::WindowText, colour);
    // Called after every wait of a request: change only what changed.
    if (own.resolveMask() != label.palette().resolveMask() ||
        (colour.isValid() && colour != label.palette().color(QPalette::WindowText)))
        label.setPalette(own);
    label.setProperty(ToneProperty, static_cast<int>(tone));
}

} // namespace

void showOutcome(QLabel& label, const TOutcome& outcome) {
    const QWidget* parent = label.parentWidget();
    colourTone(label, outcome.tone, parent != nullptr ? parent->palette() : label.palette());
    label.setText(textFromBytes(outcome.text));
}

void recolourOutcome(QLabel& label, const QPalette& around) {
    const QVariant tone = label.property(ToneProperty);
    if (tone.isValid())
        colourTone(label, static_cast<TOutcomeTone>(tone.toInt()), around);
}
