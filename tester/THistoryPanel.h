#pragma once

#include <cstdint>
#include <vector>

#include <QAbstractTableModel>
#include <QWidget>

#include "Platform/historystore.h"

class QLineEdit;
class QPushButton;
class QSpinBox;
class QTableView;

/// The lines of the history list: time, action, method, address, status, time taken, size and
/// outcome of each entry, newest first.
class THistoryModel final : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { Time, Action, Method, Address, Status, Taken, Size, Outcome, ColumnCount };

    using QAbstractTableModel::QAbstractTableModel;

    void setRows(std::vector<THistoryRow> rows);
    [[nodiscard]] const THistoryRow* rowAt(int row) const;
    /// The line of entry `id`; -1 when it is not listed.
    [[nodiscard]] int lineOf(int64_t id) const;

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] int columnCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    [[nodiscard]] QVariant headerData(int section, Qt::Orientation orientation,
                                      int role = Qt::DisplayRole) const override;

private:
    std::vector<THistoryRow> Rows;
};

/// The "History" tab: a filter field, the list of entries, what can be done with the selected
/// one, and the limits of the history. It shows what it is given and says what the user asks;
/// the window does the work.
class THistoryPanel final : public QWidget {
    Q_OBJECT

public:
    explicit THistoryPanel(QWidget* parent = nullptr);

    /// Shows `rows`, keeping the selected entry selected when it is among them.
    void setRows(std::vector<THistoryRow> rows);
    /// Shows the limits without reporting a change.
    void setLimits(const THistoryLimits& limits);
    [[nodiscard]] THistoryLimits limits() const;
    /// The entry selected now; 0 when none is.
    [[nodiscard]] int64_t selectedId() const;
    /// Offers "Compose again" for the selected entry or not.
    void setComposeAgainEnabled(bool enabled);

    QLineEdit* eHistoryFilter = nullptr;
    QTableView* History = nullptr;
    QPushButton* bHistoryLoad = nullptr;
    QPushButton* bHistoryCompose = nullptr;
    QPushButton* bHistoryCurl = nullptr;
    QPushButton* bHistoryDelete = nullptr;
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
    void limitsChanged();

private:
    void updateButtons();

    THistoryModel* Model = nullptr;
};
