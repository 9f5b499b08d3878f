#include "tester/TDocumentSearch.h"

#include <algorithm>

#include <QElapsedTimer>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

TDocumentSearch::TDocumentSearch(QTextDocument* document) : Document(document) {}

void TDocumentSearch::setPattern(const QString& pattern, Qt::CaseSensitivity sensitivity) {
    Pattern = pattern;
    Sensitivity = sensitivity;
    Matcher = QStringMatcher(Pattern, Sensitivity);
    restartCount();
}

void TDocumentSearch::restartCount() {
    CountedTo = 0;
    Total = 0;
    Counted = Pattern.isEmpty();
    Checkpoints.clear();
}

int TDocumentSearch::documentEnd() const {
    // The last position holds the end of the last line, never a character.
    return std::max(0, Document->characterCount() - 1);
}

QString TDocumentSearch::textBetween(int from, int to) const {
    QTextCursor cursor(Document);
    cursor.setPosition(from);
    cursor.setPosition(to, QTextCursor::KeepAnchor);
    return cursor.selectedText();
}

bool TDocumentSearch::forEachMatch(int from, int to, const std::function<bool(int)>& onMatch) const {
    const auto length = static_cast<int>(Pattern.size());
    from = std::max(from, 0);
    to = std::min(to, documentEnd());
    if (length == 0 || from >= to)
        return true;
    for (QTextBlock block = Document->findBlock(from); block.isValid() && block.position() < to;
         block = block.next()) {
        const int lineStart = block.position();
        const int lineLength = block.length() - 1; // the line break is not searched
        const int first = std::max(from, lineStart);
        const int last = std::min(to, lineStart + lineLength - length + 1); // starts that still fit
        if (first >= last)
            continue;
        if (lineLength <= SliceChars) {
            const QString text = block.text();
            for (qsizetype at = Matcher.indexIn(text, first - lineStart); at >= 0 && lineStart + at < last;
                 at = Matcher.indexIn(text, at + 1))
                if (!onMatch(lineStart + static_cast<int>(at)))
                    return false;
            continue;
        }
        // A long line is read in slices that overlap by the pattern's length.
        for (int sliceStart = first; sliceStart < last; sliceStart += SliceChars) {
            const int sliceEnd = std::min(last, sliceStart + SliceChars);
            const QString text = textBetween(sliceStart, sliceEnd + length - 1);
            for (qsizetype at = Matcher.indexIn(text, 0); at >= 0 && sliceStart + at < sliceEnd;
                 at = Matcher.indexIn(text, at + 1))
                if (!onMatch(sliceStart + static_cast<int>(at)))
                    return false;
        }
    }
    return true;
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
