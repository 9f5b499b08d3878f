#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QString>
#include <QStringMatcher>

class QTextDocument;

/// Where a search looks: a document, its positions and the matches of one pattern in it.
/// A match never crosses a line break; matches may overlap.
class TMatchSource {
public:
    TMatchSource() = default;
    virtual ~TMatchSource() = default;
    TMatchSource(const TMatchSource&) = delete;
    TMatchSource& operator=(const TMatchSource&) = delete;

    virtual void setPattern(const QString& pattern, Qt::CaseSensitivity sensitivity) = 0;
    /// How many positions a match of the pattern spans.
    [[nodiscard]] virtual int patternLength() const = 0;
    /// The position after the last character.
    [[nodiscard]] virtual int end() const = 0;
    /// Calls `onMatch` with the start of every match that starts in [from, to), in order,
    /// until it returns false. Returns false when it was stopped.
    virtual bool forEachMatch(int from, int to, const std::function<bool(int)>& onMatch) const = 0;
};

/// The matches in a text document, read in slices without copying the document. Positions
/// are document positions (as QTextCursor counts them).
class TTextDocumentMatches final : public TMatchSource {
public:
    explicit TTextDocumentMatches(QTextDocument* document) : Document(document) {}

    void setPattern(const QString& pattern, Qt::CaseSensitivity sensitivity) override;
    [[nodiscard]] int patternLength() const override { return static_cast<int>(Matcher.pattern().size()); }
    [[nodiscard]] int end() const override;
    bool forEachMatch(int from, int to, const std::function<bool(int)>& onMatch) const override;

    /// Characters read at once.
    static constexpr int SliceChars = 64 * 1024;

private:
    [[nodiscard]] QString textBetween(int from, int to) const;

    QTextDocument* Document;
    QStringMatcher Matcher;
};

/// Finds a text in a match source.
///
/// Counting runs in steps (countSome) so that a large document never stalls the window;
/// it keeps a running total every few thousand characters so that the number of a match
/// ("3 of 17") is found again with a short scan.
class TDocumentSearch final {
public:
    /// Searches a text document.
    explicit TDocumentSearch(QTextDocument* document);
    /// Searches `source`, which must outlive the search.
    explicit TDocumentSearch(TMatchSource& source);

    /// Sets what to find and starts counting afresh.
    void setPattern(const QString& pattern, Qt::CaseSensitivity sensitivity);
    [[nodiscard]] const QString& pattern() const { return Pattern; }
    /// The document changed: counting starts afresh.
    void restartCount();

    /// The first match that starts at or after `from`.
    [[nodiscard]] std::optional<int> findForward(int from) const;
    /// The last match that starts before `before`.
    [[nodiscard]] std::optional<int> findBackward(int before) const;
    /// Calls `onMatch` with the start of every match that starts in [from, to), in order,
    /// until it returns false. Returns false when it was stopped.
    bool forEachMatch(int from, int to, const std::function<bool(int)>& onMatch) const {
        return Source.forEachMatch(from, to, onMatch);
    }

    /// Starts looking for the next match from `origin` onwards (forward: the first match
    /// at or after it; backward: the last one before it), going round the end of the
    /// document once. Runs in steps with seekSome.
    void startSeek(int origin, bool forward);
    /// Looks on for about `budget`; true when the look is over.
    bool seekSome(std::chrono::milliseconds budget);
    [[nodiscard]] bool isSeeking() const { return Seeking; }
    /// What the last finished look found.
    [[nodiscard]] std::optional<int> sought() const { return Sought; }

    /// Counts on for about `budget`; true when the whole document is counted.
    bool countSome(std::chrono::milliseconds budget);
    [[nodiscard]] bool isCounted() const { return Counted; }
    /// The matches counted so far.
    [[nodiscard]] int countedMatches() const { return Total; }
    /// The number (from 1) of the match that starts at `position`, once counting has
    /// passed it.
    [[nodiscard]] std::optional<int> ordinalOf(int position) const;

    /// Positions looked through at once.
    static constexpr int SliceChars = TTextDocumentMatches::SliceChars;

private:
    [[nodiscard]] int documentEnd() const;

    std::unique_ptr<TMatchSource> OwnSource;
    TMatchSource& Source;
    QString Pattern;

    void finishSeek(std::optional<int> found);

    // Looking for the next match: where from, which way, where next, and whether it has
    // gone round the end of the document.
    bool Seeking = false;
    bool SeekForward = true;
    bool SeekWrapped = false;
    int SeekOrigin = 0;
    int SeekNext = 0;
    std::optional<int> Sought;

    // Counting: matches that start before CountedTo, and (position, matches before it)
    // pairs in rising order.
    int CountedTo = 0;
    int Total = 0;
    bool Counted = false;
    std::vector<std::pair<int, int>> Checkpoints;
};
