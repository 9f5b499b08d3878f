#pragma once

#include <QColor>

#include "Library/unOutcome.h"

class QLabel;
class QPalette;

/// The colour of a tone on the summary line: green, blue, red, light or dark as the palette;
/// invalid for the palette's own.
[[nodiscard]] QColor outcomeColor(TOutcomeTone tone, const QPalette& palette);

/// Shows an outcome on the summary label: its text, plain, in the colour of its tone.
void showOutcome(QLabel& label, const TOutcome& outcome);
/// Colours the label's tone again, for the palette around it (`around`) that has just changed.
void recolourOutcome(QLabel& label, const QPalette& around);
