#include "tester/TDocumentSearch.h"

#include <algorithm>

#include <QElapsedTimer>
#include <QTextCursor>
#include <QTextDocument>

void TTextDocumentMatches::setPattern(const QString& pattern, Qt::CaseSensitivity sensitivity) {
    Matcher = QStringMatcher(pattern, sensitivity);
}

int TTextDocumentMatches::end() const {
    // The last position holds the end of the last line, never a character.
    return std::max(0, Document->characterCount() - 1);
}

QString TTextDocumentMatches::textBetween(int from, int to) const {
    QTextCursor cursor(Document);
    cursor.setPosition(from);
    cursor.setPosition(to, QTextCursor::KeepAnchor);
    return cursor.selectedText();
}

bool TTextDocumentMatches::forEachMatch(int from, int to, const std::function<bool(int)>& onMatch) const {
    const int length = patternLength();
    from = std::max(from, 0);
    to = std::min(to, end() - length + 1); // starts of matches that still fit
    // The text is read in slices that overlap by the pattern's length. A slice shows a line
    // break as a paragraph separator, which a pattern typed on one line never holds, so a
    // match never crosses lines and a slice costs one string, however short its lines.
    for (int sliceStart = from; length > 0 && sliceStart < to; sliceStart += SliceChars) {
        const int sliceEnd = std::min(to, sliceStart + SliceChars);
        const QString text = textBetween(sliceStart, sliceEnd + length - 1);
        for (qsizetype at = Matcher.indexIn(text, 0); at >= 0 && sliceStart + at < sliceEnd;
             at = Matcher.indexIn(text, at + 1))
            if (!onMatch(sliceStart + static_cast<int>(at)))
                return false;
    }
    return true;
}

TDocumentSearch::TDocumentSearch(QTextDocument* document)
    : OwnSource(std::make_unique<TTextDocumentMatches>(document)), Source(*OwnSource) {}

TDocumentSearch::TDocumentSearch(TMatchSource& source) : Source(source) {}

void TDocumentSearch::setPattern(const QString& pattern, Qt::CaseSensitivity sensitivity) {
    Pattern = pattern;
    Source.setPattern(pattern, sensitivity);
    restartCount();
}

void TDocumentSearch::restartCount() {
    CountedTo = 0;
    Total = 0;
    Counted = Pattern.isEmpty();
    Checkpoints.clear();
    Seeking = false;
    Sought.reset();
}

int TDocumentSearch::documentEnd() const {
    return Source.end();
}

std::optional<int> TDocumentSearch::findForward(int from) const {
    std::optional<int> found;
    forEachMatch(from, documentEnd(), [&found](int position) {
        found = position;
        return false;
    });
    return found;
}

std::optional<int> TDocumentSearch::findBackward(int before) const {
    // Window by window towards the start; the last match of the first window that has one.
    for (int end = std::min(before, documentEnd()); end > 0;) {
        const int start = std::max(0, end - SliceChars);
        std::optional<int> last;
        forEachMatch(start, end, [&last](int position) {
            last = position;
            return true;
        });
        if (last)
            return last;
        end = start;
    }
    return std::nullopt;
}

void TDocumentSearch::startSeek(int origin, bool forward) {
    SeekOrigin = std::clamp(origin, 0, documentEnd());
    SeekForward = forward;
    SeekWrapped = false;
    SeekNext = SeekOrigin;
    Sought.reset();
    Seeking = !Pattern.isEmpty();
}

void TDocumentSearch::finishSeek(std::optional<int> found) {
    Seeking = false;
    Sought = found;
    if (!found) {
        // The whole document was looked through: nothing to count.
        CountedTo = documentEnd();
        Total = 0;
        Counted = true;
        Checkpoints.clear();
    }
}

bool TDocumentSearch::seekSome(std::chrono::milliseconds budget) {
    QElapsedTimer timer;
    timer.start();
    const int end = documentEnd();
    while (Seeking) {
        // Forward: [origin, end), then [0, origin). Backward: [0, origin), then [origin, end),
        // from the top down.
        const int low = SeekWrapped == SeekForward ? 0 : SeekOrigin;
        const int high = SeekWrapped == SeekForward ? SeekOrigin : end;
        if (SeekForward ? SeekNext >= high : SeekNext <= low) {
            if (SeekWrapped) {
                finishSeek(std::nullopt);
                break;
            }
            SeekWrapped = true;
            SeekNext = SeekForward ? 0 : end;
            continue;
        }
        const int from = SeekForward ? SeekNext : std::max(low, SeekNext - SliceChars);
        const int to = SeekForward ? std::min(high, SeekNext + SliceChars) : SeekNext;
        std::optional<int> found;
        forEachMatch(from, to, [this, &found](int position) {
            found = position;
            return !SeekForward; // forward: the first will do; backward: the last
        });
        if (found) {
            finishSeek(found);
            break;
        }
        SeekNext = SeekForward ? to : from;
        if (timer.elapsed() >= budget.count())
            break;
    }
    return !Seeking;
}

bool TDocumentSearch::countSome(std::chrono::milliseconds budget) {
    if (Counted)
        return true;
    QElapsedTimer timer;
    timer.start();
    const int end = documentEnd();
    while (CountedTo < end) {
        const int stepEnd = std::min(end, CountedTo + SliceChars);
        forEachMatch(CountedTo, stepEnd, [this](int) {
            ++Total;
            return true;
        });
        CountedTo = stepEnd;
        Checkpoints.emplace_back(CountedTo, Total);
        if (timer.elapsed() >= budget.count())
            break;
    }
    Counted = CountedTo >= end;
    return Counted;
}

std::optional<int> TDocumentSearch::ordinalOf(int position) const {
    if (!Counted && position >= CountedTo)
        return std::nullopt;
    // The last running total at or before `position`, then a short scan from there.
    auto after =
        std::upper_bound(Checkpoints.begin(), Checkpoints.end(), position,
                         [](int p, const std::pair<int, int>& checkpoint) { return p < checkpoint.first; });
    int from = 0;
    int before = 0;
    if (after != Checkpoints.begin()) {
        from = std::prev(after)->first;
        before = std::prev(after)->second;
    }
    forEachMatch(from, position, [&before](int) {
        ++before;
        return true;
    });
    return before + 1;
}
