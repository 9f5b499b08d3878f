#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <QMetaObject>
#include <QString>

#include "tester/TDocumentSearch.h"

class QObject;
class QWidget;

/// A match in sight and whether it is the current one.
struct TShownMatch {
    int start = 0;
    bool current = false;
};

/// What the find bar needs of the view it searches: the document's matches, the selection,
/// what is in sight, and a way to mark matches. Positions are the view's own (characters of a
/// plain text edit, bytes of a text view).
class TFindTarget : public TMatchSource {
public:
    [[nodiscard]] virtual QWidget* widget() const = 0;
    /// The widget that shows the text; it is resized with the view.
    [[nodiscard]] virtual QWidget* viewport() const = 0;
    [[nodiscard]] virtual int selectionStart() const = 0;
    [[nodiscard]] virtual int selectionEnd() const = 0;
    [[nodiscard]] virtual int cursorPosition() const = 0;
    [[nodiscard]] virtual QString selectedText() const = 0;
    /// Selects [from, to) and scrolls it into sight.
    virtual void select(int from, int to) = 0;
    virtual void placeCursor(int position) = 0;
    /// The document ranges in sight, in rising order, widened by `patternLength` - 1 to the
    /// left so that a match that shows in part starts inside.
    [[nodiscard]] virtual std::vector<std::pair<int, int>> rangesInSight(int patternLength) const = 0;
    /// Marks `matches` (each `length` long), removing earlier marks.
    virtual void showMatches(const std::vector<TShownMatch>& matches, int length) = 0;
    /// Whether the view's text is being replaced just now (changes come in a burst then).
    [[nodiscard]] virtual bool isFilling() const = 0;
    /// Calls `changed` when the text changes and `moved` when the view scrolls.
    [[nodiscard]] virtual std::vector<QMetaObject::Connection>
    watch(QObject* context, const std::function<void()>& changed,
          const std::function<void()>& moved) const = 0;
};

/// The find target of a plain text edit or a text view; null for any other widget.
[[nodiscard]] std::unique_ptr<TFindTarget> makeFindTarget(QWidget* view);
