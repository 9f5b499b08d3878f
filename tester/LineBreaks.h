#pragma once

#include <cstddef>
#include <string>
#include <string_view>

/// Writes a text given in pieces as lines, each followed by CR LF: a line ends at CR LF, CR or
/// LF, also where a CR ends one piece and an LF begins the next.
class TCrLfWriter final {
public:
    /// Appends `piece` to `out` with its line breaks as CR LF.
    void write(std::string_view piece, std::string& out);
    /// Ends the text: a last line without a break gets one.
    void finish(std::string& out);

private:
    bool PendingCr = false;
    bool AtLineStart = true;
};

/// The size of one piece of a text once TCrLfWriter has written it, the last line's break
/// aside. A CR LF split between two pieces counts as two lone breaks: a byte too many.
[[nodiscard]] size_t crLfPieceSize(std::string_view piece);
/// The size of `head` followed by `body` once TCrLfWriter has written it, or a byte more.
[[nodiscard]] size_t crLfSize(std::string_view head, std::string_view body);
