#pragma once

#include <QColor>

#include "Library/unOutcome.h"

class QLabel;

/// The colour of a tone on the summary line: green, blue, red; invalid for the palette's own.
[[nodiscard]] QColor outcomeColor(TOutcomeTone tone);

/// Shows an outcome on the summary label: its text, plain, in the colour of its tone.
void showOutcome(QLabel& label, const TOutcome& outcome);
