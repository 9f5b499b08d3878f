/*
 * Lists recorded exchanges in a table and offers actions on them. THistoryModel gets its rows from
 * a fetch function that takes only a count: one page at first, then a page more whenever the view
 * asks. THistoryPanel carries out none of the actions itself but emits signals, those for a single
 * exchange with the id of the current row, where 0 stands for no row. Its setSource swaps the rows
 * and finds the current one again by its id.
 */
#include "tester/THistoryPanel.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableView>
#include <QVBoxLayout>

#include "Library/unOutcome.h"
#include "tester/ByteText.h"

namespace {

constexpr int64_t MiB = int64_t{1} << 20;

// A status of 0 counts as none and shows as a dash. 404 with the reason "Not Found" gives "404 Not
// Found", and without a reason just "404".
QString statusText(const THistoryRow& row) {
    if (row.status == 0)
        return QStringLiteral("-");
    return row.reason.empty() ? QString::number(row.status)
                              : QString::number(row.status) + QLatin1Char(' ') + textFromBytes(row.reason);
}

QString cellText(const THistoryRow& row, int column) {
    switch (column) {
    case THistoryModel::Time:
        // Cuts after 19 characters; a shorter or empty text is taken whole, as substr from 0 does
        // not throw.
        return textFromBytes(std::string_view(row.startedLocal).substr(0, 19));
    case THistoryModel::Action:
        return textFromBytes(row.action);
    case THistoryModel::Method:
        return textFromBytes(row.method);
    case THistoryModel::Address:
        return textFromBytes(row.url);
    case THistoryModel::Status:
        return statusText(row);
    case THistoryModel::Taken:
        return QStringLiteral("%1 ms").arg(row.totalMs);
    case THistoryModel::Size:
        return QString::fromStdString(byteSizeText(row.responseBytes));
    case THistoryModel::Outcome:
        return textFromBytes(row.outcome);
    default:
        return {};
    }
}

} // namespace

void THistoryModel::setSource(THistoryFetch fetch) {
    beginResetModel();
    Fetch = std::move(fetch);
    Rows = Fetch ? Fetch(Page) : std::vector<THistoryRow>();
    // Fewer rows than asked for mean that the list is complete. If exactly Page rows come, this
    // stays false and the next fetchMore finds out. With an empty function there are no rows, so
    // this becomes true and fetchMore never calls it.
    AtEnd = static_cast<int64_t>(Rows.size()) < Page;
    endResetModel();
}

bool THistoryModel::canFetchMore(const QModelIndex& parent) const {
    return !parent.isValid() && !AtEnd;
}

void THistoryModel::fetchMore(const QModelIndex& parent) {
    if (!canFetchMore(parent))
        return;
    const auto wanted = static_cast<int64_t>(Rows.size()) + Page;
    // There is no offset to pass, so the rows already here are fetched again and only those behind
    // them are used. If Page were 100 and 100 rows were here, 200 would be asked for; if 150 came,
    // rows 100 to 149 would be added.
    std::vector<THistoryRow> rows = Fetch(wanted);
    // Set before the early return below: when nothing new has come this is true, and the view
    // stops asking.
    AtEnd = static_cast<int64_t>(rows.size()) < wanted;
    // Entries written meanwhile shift the list; the ones already shown stay as they are.
    if (rows.size() <= Rows.size())
        return;
    // Both row numbers are inclusive, and the call has to come before Rows grows, since views rely
    // on the old count until then.
    beginInsertRows({}, static_cast<int>(Rows.size()), static_cast<int>(rows.size()) - 1);
    Rows.insert(Rows.end(), std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(Rows.size())),
                std::make_move_iterator(rows.end()));
    endInsertRows();
}

// The pointer leads into Rows and holds only until the next fetchMore or setSource.
const THistoryRow* THistoryModel::rowAt(int row) const {
    return row >= 0 && static_cast<size_t>(row) < Rows.size() ? &Rows[static_cast<size_t>(row)] : nullptr;
}

// Looks through the loaded rows only, so -1 can also mean that the entry is on a page not fetched
// yet.
int THistoryModel::lineOf(int64_t id) const {
    const auto found =
        std::find_if(Rows.begin(), Rows.end(), [id](const THistoryRow& row) { return row.id == id; });
    return found == Rows.end() ? -1 : static_cast<int>(found - Rows.begin());
}

// The list is flat: a valid parent is a row, and rows have no children.
int THistoryModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(Rows.size());
}

int THistoryModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant THistoryModel::data(const QModelIndex& index, int role) const {
    const THistoryRow* row = rowAt(index.row());
    if (row == nullptr)
        return {};
    // The tooltip has the same text as the cell, so that an elided one can be read in full.
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
        return cellText(*row, index.column());
    if (role == Qt::TextAlignmentRole && (index.column() == Taken || index.column() == Size))
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
    return {};
}

QVariant THistoryModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case Time:
        return tr("Time");
    case Action:
        return tr("Action");
    case Method:
        return tr("Method");
    case Address:
        return tr("Address");
    case Status:
        return tr("Status");
    case Taken:
        return tr("Time taken");
    case Size:
        return tr("Size");
    case Outcome:
        return tr("Outcome");
    default:
        return {};
    }
}

THistoryPanel::THistoryPanel(QWidget* parent) : QWidget(parent), Model(new THistoryModel(this)) {
    eHistoryFilter = new QLineEdit(this);
    eHistoryFilter->setObjectName(QStringLiteral("eHistoryFilter"));
    eHistoryFilter->setPlaceholderText(tr("Filter by address, status, message or session id, body text"));
    eHistoryFilter->setClearButtonEnabled(true);

    const auto button = [this](const QString& text, const char* name) {
        auto* made = new QPushButton(text, this);
        made->setObjectName(QString::fromLatin1(name));
        return made;
    };
    bHistoryLoad = button(tr("Load into console"), "bHistoryLoad");
    bHistoryCompose = button(tr("Compose again"), "bHistoryCompose");
    bHistoryCompose->setToolTip(tr("Runs \"Post a message\" with this message's fields and a new id"));
    bHistoryCurl = button(tr("Copy as curl command"), "bHistoryCurl");
    bHistoryDelete = button(tr("Delete"), "bHistoryDelete");
    bHistorySaveSuite = button(tr("Save as suite\u2026"), "bHistorySaveSuite");
    bHistorySaveSuite->setToolTip(
        tr("Writes a suite with one step per selected exchange (Ctrl and Shift select more)"));

    History = new QTableView(this);
    History->setObjectName(QStringLiteral("History"));
    History->setModel(Model);
    History->setSelectionBehavior(QAbstractItemView::SelectRows);
    History->setSelectionMode(QAbstractItemView::ExtendedSelection);
    History->setEditTriggers(QAbstractItemView::NoEditTriggers);
    History->setAlternatingRowColors(true);
    History->setWordWrap(false);
    History->verticalHeader()->hide();
    // Fixed row heights and column widths: the list stays quick with thousands of entries.
    History->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    History->verticalHeader()->setDefaultSectionSize(History->fontMetrics().height() + 6);
    // The address as wide as a gateway's address with its session id; the list scrolls sideways
    // rather than cut it, and a longer one loses its middle, not its end.
    History->horizontalHeader()->setStretchLastSection(true);
    History->setTextElideMode(Qt::ElideMiddle);
    // Widths are counted in digits so that they follow the font: at 8 pixels a digit, the 21 of
    // Time make 168 pixels.
    const int digit = History->fontMetrics().horizontalAdvance(QLatin1Char('0'));
    const std::pair<int, int> widths[] = {{THistoryModel::Time, 21},   {THistoryModel::Action, 15},
                                          {THistoryModel::Method, 7},  {THistoryModel::Address, 62},
                                          {THistoryModel::Status, 16}, {THistoryModel::Taken, 10},
                                          {THistoryModel::Size, 11},   {THistoryModel::Outcome, 11}};
    for (const auto& [column, characters] : widths)
        History->setColumnWidth(column, characters * digit);

    eHistoryEntries = new QSpinBox(this);
    eHistoryEntries->setObjectName(QStringLiteral("eHistoryEntries"));
    eHistoryEntries->setRange(1, 1000000);
    eHistoryMiB = new QSpinBox(this);
    eHistoryMiB->setObjectName(QStringLiteral("eHistoryMiB"));
    eHistoryMiB->setRange(1, 1024 * 1024);
    eHistoryMiB->setSuffix(QStringLiteral(" MiB"));

    auto* actions = new QHBoxLayout;
    actions->addWidget(eHistoryFilter, 1);
    for (QPushButton* each : {bHistoryLoad, bHistoryCompose, bHistoryCurl, bHistoryDelete, bHistorySaveSuite})
        actions->addWidget(each);
    auto* limitsRow = new QHBoxLayout;
    auto* keep = new QLabel(tr("Keep the newest"), this);
    keep->setBuddy(eHistoryEntries);
    limitsRow->addWidget(keep);
    limitsRow->addWidget(eHistoryEntries);
    limitsRow->addWidget(new QLabel(tr("entries, at most"), this));
    limitsRow->addWidget(eHistoryMiB);
    limitsRow->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addLayout(actions);
    layout->addWidget(History, 1);
    layout->addLayout(limitsRow);

    connect(eHistoryFilter, &QLineEdit::textChanged, this, &THistoryPanel::filterChanged);
    // Connected after setModel, which creates the selection model; another setModel would bring a
    // new one without these connections. Actions on one exchange go by the current row, the suite
    // button by the selection.
    connect(History->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this] {
        updateButtons();
        Q_EMIT selected(selectedId());
    });
    connect(History, &QAbstractItemView::activated, this, [this] { Q_EMIT loadRequested(selectedId()); });
    connect(bHistoryLoad, &QPushButton::clicked, this, [this] { Q_EMIT loadRequested(selectedId()); });
    connect(bHistoryCompose, &QPushButton::clicked, this, [this] { Q_EMIT composeRequested(selectedId()); });
    connect(bHistoryCurl, &QPushButton::clicked, this, [this] { Q_EMIT curlRequested(selectedId()); });
    connect(bHistoryDelete, &QPushButton::clicked, this, [this] { Q_EMIT deleteRequested(selectedId()); });
    connect(bHistorySaveSuite, &QPushButton::clicked, this, &THistoryPanel::saveSuiteRequested);
    // Needed besides currentRowChanged: selecting all rows, for one, changes the selection but
    // leaves the current row where it is.
    connect(History->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { updateButtons(); });
    // editingFinished comes on Enter or when the focus leaves, not at each digit; typing 5000
    // would otherwise announce limits of 5, 50 and 500 on the way.
    for (QSpinBox* box : {eHistoryEntries, eHistoryMiB})
        connect(box, &QSpinBox::editingFinished, this, &THistoryPanel::limitsChanged);
    setLimits({});
    updateButtons();
}

void THistoryPanel::setSource(THistoryFetch fetch) {
    // Read before the reset, which leaves the table without a current row.
    const int64_t kept = selectedId();
    {
        // Making the same exchange current again would emit `selected` as if the user had moved,
        // so the selection model is muted here and its work is done by hand after the block.
        const QSignalBlocker quiet(History->selectionModel());
        Model->setSource(std::move(fetch));
        // Only the first page is loaded at this point, so a row that came with a later page is not
        // found and no row is current then. Of several selected rows only the current one is
        // restored.
        const int line = Model->lineOf(kept);
        if (line >= 0)
            History->setCurrentIndex(Model->index(line, 0));
    }
    updateButtons();
    // Sent only if the current exchange has really changed: if 7 was current and is not among the
    // new rows, `selected` goes out once, with 0.
    if (selectedId() != kept)
        Q_EMIT selected(selectedId());
}

void THistoryPanel::setLimits(const THistoryLimits& limits) const {
    const QSignalBlocker quietEntries(eHistoryEntries);
    const QSignalBlocker quietBytes(eHistoryMiB);
    // Clamped as a 64-bit value before the cast, so a very large limit becomes the maximum instead
    // of wrapping round in an int; 0 becomes 1.
    eHistoryEntries->setValue(
        static_cast<int>(std::clamp<int64_t>(limits.maxEntries, 1, eHistoryEntries->maximum())));
    // Whole MiB only: one and a half show as 1, and so does anything less than one. limits()
    // therefore need not return exactly the bytes that were set.
    eHistoryMiB->setValue(
        static_cast<int>(std::clamp<int64_t>(limits.maxBytes / MiB, 1, eHistoryMiB->maximum())));
}

THistoryLimits THistoryPanel::limits() const {
    // The largest setting, 1024 * 1024 MiB, is 2^40 bytes and would overflow an int; hence the
    // 64-bit product.
    return {eHistoryEntries->value(), int64_t{eHistoryMiB->value()} * MiB};
}

// As 0 means no row, no entry may have the id 0: the buttons would treat it as nothing selected.
int64_t THistoryPanel::selectedId() const {
    const QModelIndex current = History->currentIndex();
    const THistoryRow* row = current.isValid() ? Model->rowAt(current.row()) : nullptr;
    return row != nullptr ? row->id : 0;
}

std::vector<int64_t> THistoryPanel::selectedIds() const {
    std::vector<int64_t> ids;
    for (const QModelIndex& index : History->selectionModel()->selectedRows())
        if (const THistoryRow* row = Model->rowAt(index.row()))
            ids.push_back(row->id);
    // The selection model promises no useful order. Sorted by id, the result does not depend on
    // how the rows were picked: 9, 4, 7 becomes 4, 7, 9.
    std::ranges::sort(ids);
    return ids;
}

void THistoryPanel::setComposeAgainEnabled(bool enabled) const {
    // A current row is needed whatever the caller asks for, so enabling without one has no effect.
    bHistoryCompose->setEnabled(enabled && selectedId() != 0);
}

void THistoryPanel::updateButtons() {
    const bool some = selectedId() != 0;
    for (QPushButton* each : {bHistoryLoad, bHistoryCurl, bHistoryDelete})
        each->setEnabled(some);
    bHistorySaveSuite->setEnabled(History->selectionModel()->hasSelection());
    // Compose is only ever switched off here. With a row current, setComposeAgainEnabled decides,
    // so it has to be called again once a row becomes current after there was none.
    if (!some)
        bHistoryCompose->setEnabled(false);
}
