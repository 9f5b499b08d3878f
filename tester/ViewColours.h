#pragma once

#include <utility>
#include <vector>

#include <QColor>

class QPalette;

// The colours the window chooses itself (the views' highlighting, the find matches, the outcome
// line), in one set for light palettes and one for dark ones. Every text colour of a set reads at
// least 4.5:1 against each background it is drawn on (WCAG 2, level AA for body text).

/// The relative luminance of WCAG 2: 0 for black, 1 for white.
[[nodiscard]] double relativeLuminance(const QColor& colour);
/// The contrast ratio of WCAG 2, from 1 (none) to 21 (black on white).
[[nodiscard]] double contrastRatio(const QColor& one, const QColor& other);
/// Whether light text reads better than dark text on `background`.
[[nodiscard]] bool isDarkBackground(const QColor& background);

/// The Request, Response and Formatted views.
struct TViewColours {
    QColor paper;
    QColor text;
    /// The XML lexer's styles (by number) that are not drawn in `text`.
    std::vector<std::pair<int, QColor>> styles;
    QColor startLine;    ///< the first line of a header block
    QColor headerName;   ///< a header line's name and colon
    QColor match;        ///< background of a match of the find bar
    QColor currentMatch; ///< background of the selected match
    QColor margin;       ///< the line number and folding margins
    QColor marginText;
};

[[nodiscard]] const TViewColours& lightViewColours();
[[nodiscard]] const TViewColours& darkViewColours();
/// The set for a palette, chosen by its window colour.
[[nodiscard]] const TViewColours& viewColoursFor(const QPalette& palette);

/// The outcome line's tones.
struct TToneColours {
    QColor success;
    QColor redirect;
    QColor failure;
};

[[nodiscard]] const TToneColours& lightToneColours();
[[nodiscard]] const TToneColours& darkToneColours();
[[nodiscard]] const TToneColours& toneColoursFor(const QPalette& palette);
