/*
 * Picks the colours for light and dark windows by measuring how bright the palette's window colour
 * is. Colour channels are turned into linear light, summed to a luminance and compared as contrast
 * ratios, and a background counts as dark when white stands out on it more than black does. Both
 * pairs of tables, for the text views and for the tones, are chosen by this one test, so they
 * switch together.
 */
#include "tester/ViewColours.h"

#include <cmath>

#include <QPalette>

#include "tester/Qsci.h"

namespace {

// Undoes the sRGB gamma for a channel of 0 to 255, giving 0.0 to 1.0. The curve is a straight line
// near black and a power above it: 10 (0.039) takes the linear branch, 11 (0.043) the power one.
double linearChannel(int value) {
    const double c = value / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

using Lexer = QsciLexerXML;

} // namespace

// The weights add up to 1, so black gives 0 and white 1. Alpha plays no part: a translucent colour
// counts as if it were opaque.
double relativeLuminance(const QColor& colour) {
    const QColor rgb = colour.toRgb();
    return 0.2126 * linearChannel(rgb.red()) + 0.7152 * linearChannel(rgb.green()) +
           0.0722 * linearChannel(rgb.blue());
}

double contrastRatio(const QColor& one, const QColor& other) {
    const double a = relativeLuminance(one) + 0.05;
    const double b = relativeLuminance(other) + 0.05;
    return a > b ? a / b : b / a;
}

// The two ratios meet at a luminance of about 0.179, well below the middle: grey 117 is still
// dark, grey 118 is already light. A tie counts as light.
bool isDarkBackground(const QColor& background) {
    return contrastRatio(Qt::white, background) > contrastRatio(Qt::black, background);
}

// Built on the first call and shared by all later ones, so the reference stays valid until the
// program's static objects are destroyed.
const TViewColours& lightViewColours() {
    // Dark enough to read also on the find bar's orange.
    static const TViewColours colours{
        .paper = QColor(0xFF, 0xFF, 0xFF),
        .text = QColor(0x00, 0x00, 0x00),
        .styles = {{Lexer::Tag, QColor(0x00, 0x00, 0x80)},
                   {Lexer::UnknownTag, QColor(0x00, 0x00, 0x80)},
                   {Lexer::XMLTagEnd, QColor(0x00, 0x00, 0x80)},
                   {Lexer::Attribute, QColor(0x00, 0x5A, 0x5A)},
                   {Lexer::UnknownAttribute, QColor(0x00, 0x5A, 0x5A)},
                   {Lexer::HTMLNumber, QColor(0x00, 0x5F, 0x00)},
                   {Lexer::HTMLDoubleQuotedString, QColor(0x7F, 0x00, 0x7F)},
                   {Lexer::HTMLSingleQuotedString, QColor(0x7F, 0x00, 0x7F)},
                   {Lexer::HTMLValue, QColor(0x7F, 0x00, 0x7F)},
                   {Lexer::HTMLComment, QColor(0x50, 0x50, 0x50)},
                   {Lexer::ASPXCComment, QColor(0x50, 0x50, 0x50)},
                   {Lexer::SGMLComment, QColor(0x50, 0x50, 0x50)},
                   {Lexer::Entity, QColor(0x80, 0x00, 0x00)},
                   {Lexer::XMLStart, QColor(0x80, 0x00, 0x80)},
                   {Lexer::XMLEnd, QColor(0x80, 0x00, 0x80)},
                   {Lexer::CDATA, QColor(0x6B, 0x3A, 0x00)}},
        .startLine = QColor(0x00, 0x00, 0x80),
        .headerName = QColor(0x80, 0x00, 0x00),
        .match = QColor(0xFF, 0xF0, 0xA0),
        .currentMatch = QColor(0xFF, 0xC8, 0x70),
        .margin = QColor(0xF0, 0xF0, 0xF0),
        .marginText = QColor(0x50, 0x50, 0x50),
    };
    return colours;
}

const TViewColours& darkViewColours() {
    // Light enough to read also on the find bar's brown.
    static const TViewColours colours{
        .paper = QColor(0x1E, 0x1E, 0x1E),
        .text = QColor(0xDC, 0xDC, 0xDC),
        .styles = {{Lexer::Tag, QColor(0x7F, 0xC8, 0xFF)},
                   {Lexer::UnknownTag, QColor(0x7F, 0xC8, 0xFF)},
                   {Lexer::XMLTagEnd, QColor(0x7F, 0xC8, 0xFF)},
                   {Lexer::Attribute, QColor(0x7F, 0xE0, 0xE0)},
                   {Lexer::UnknownAttribute, QColor(0x7F, 0xE0, 0xE0)},
                   {Lexer::HTMLNumber, QColor(0xA8, 0xE6, 0xA0)},
                   {Lexer::HTMLDoubleQuotedString, QColor(0xF0, 0xA8, 0xF0)},
                   {Lexer::HTMLSingleQuotedString, QColor(0xF0, 0xA8, 0xF0)},
                   {Lexer::HTMLValue, QColor(0xF0, 0xA8, 0xF0)},
                   {Lexer::HTMLComment, QColor(0xBD, 0xBD, 0xBD)},
                   {Lexer::ASPXCComment, QColor(0xBD, 0xBD, 0xBD)},
                   {Lexer::SGMLComment, QColor(0xBD, 0xBD, 0xBD)},
                   {Lexer::Entity, QColor(0xFF, 0xB0, 0xA0)},
                   {Lexer::XMLStart, QColor(0xF0, 0xA8, 0xF0)},
                   {Lexer::XMLEnd, QColor(0xF0, 0xA8, 0xF0)},
                   {Lexer::CDATA, QColor(0xE8, 0xC8, 0x90)}},
        .startLine = QColor(0x7F, 0xC8, 0xFF),
        .headerName = QColor(0xFF, 0xB0, 0xA0),
        .match = QColor(0x4D, 0x40, 0x00),
        .currentMatch = QColor(0x6B, 0x40, 0x00),
        .margin = QColor(0x2A, 0x2A, 0x2A),
        .marginText = QColor(0xBD, 0xBD, 0xBD),
    };
    return colours;
}

// The choice is made anew on each call; after a palette change a caller has to ask again, since a
// reference it kept still names the earlier table.
const TViewColours& viewColoursFor(const QPalette& palette) {
    return isDarkBackground(palette.color(QPalette::Window)) ? darkViewColours() : lightViewColours();
}

const TToneColours& lightToneColours() {
    static const TToneColours colours{.success = QColor(0x1B, 0x7A, 0x2E),
                                      .redirect = QColor(0x1A, 0x5F, 0xB4),
                                      .failure = QColor(0xC0, 0x1C, 0x28)};
    return colours;
}

const TToneColours& darkToneColours() {
    static const TToneColours colours{.success = QColor(0x6F, 0xD9, 0x7F),
                                      .redirect = QColor(0x8A, 0xB8, 0xFF),
                                      .failure = QColor(0xFF, 0x8A, 0x8A)};
    return colours;
}

const TToneColours& toneColoursFor(const QPalette& palette) {
    return isDarkBackground(palette.color(QPalette::Window)) ? darkToneColours() : lightToneColours();
}
