#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <QAbstractTableModel>
#include <QWidget>

#include "Platform/historystore.h"

class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableView;

/// The newest `limit` entries of the list as it stands.
using THistoryFetch = std::function<std::vector<THistoryRow>(int64_t limit)>;

/// The lines of the history list: time, action, method, address, status, time taken, size and
/// outcome of each entry, newest first. Entries are read a page at a time, as the list scrolls.
class THistoryModel final : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { Time, Action, Method, Address, Status, Taken, Size, Outcome, ColumnCount };
    static constexpr int64_t Page = 500;

    using QAbstractTableModel::QAbstractTableModel;

    /// Lists what `fetch` gives, its first page now.
    void setSource(THistoryFetch fetch);
    [[nodiscard]] bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;
    [[nodiscard]] const THistoryRow* rowAt(int row) const;
    /// The line of entry `id`; -1 when it is not listed.
    [[nodiscard]] int lineOf(int64_t id) const;

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] int columnCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    [[nodiscard]] QVariant headerData(int section, Qt::Orientation orientation,
                                      int role = Qt::DisplayRole) const override;

private:
    THistoryFetch Fetch;
    std::vector<THistoryRow> Rows;
    bool AtEnd = true;
};

/// The "History" tab: a filter field, the list of entries, what can be done with the selected
/// one, and the limits of the history. It shows what it is given and says what the user asks;
/// the window does the work.
class THistoryPanel final : public QWidget {
    Q_OBJECT

public:
    explicit THistoryPanel(QWidget* parent = nullptr);

    /// Lists what `fetch` gives, keeping the selected entry selected when it is among them.
    void setSource(THistoryFetch fetch);
    /// Shows the limits without reporting a change.
    void setLimits(const THistoryLimits& limits) const;
    [[nodiscard]] THistoryLimits limits() const;
    /// The entry selected now; 0 when none is.
    [[nodiscard]] int64_t selectedId() const;
    /// The selected entries (several with Ctrl or Shift), oldest first.
    [[nodiscard]] std::vector<int64_t> selectedIds() const;
    /// Offers "Compose again" for the selected entry or not.
    void setComposeAgainEnabled(bool enabled) const;

    QLineEdit* eHistoryFilter = nullptr;
    QTableView* History = nullptr;
    QPushButton* bHistoryLoad = nullptr;
    QPushButton* bHistoryCompose = nullptr;
    QPushButton* bHistoryCurl = nullptr;
    QPushButton* bHistoryDelete = nullptr;
    QPushButton* bHistorySaveSuite = nullptr;
    QSpinBox* eHistoryEntries = nullptr;
    QSpinBox* eHistoryMiB = nullptr;

Q_SIGNALS:
    void filterChanged(const QString& text);
    /// Another entry (or none: 0) was selected.
    void selected(qint64 id);
    void loadRequested(qint64 id);
    void composeRequested(qint64 id);
    void curlRequested(qint64 id);
    void deleteRequested(qint64 id);
    /// "Save as suite…" for the selected entries.
    void saveSuiteRequested();
    void limitsChanged();

private:
    void updateButtons();

    THistoryModel* Model = nullptr;
};
