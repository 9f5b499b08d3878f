#include "tester/Unit1.h"

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <QLabel>
#include <QLineEdit>
#include <QTableView>
#include <QTimer>

#include "Library/unHTTPClient.h"
#include "Library/unHistory.h"
#include "Library/unOutcome.h"
#include "Library/unStrings.h"
#include "Platform/memoryadvice.h"
#include "tester/FutureWait.h"
#include "tester/ResponseSummary.h"
#include "tester/THistoryPanel.h"

// The "History" tab: every exchange of this window and of zentrix-cli, kept in the user's
// history file; an entry is shown in the Request and Response views and can be loaded into
// the console, composed again, copied as a curl command or deleted.

namespace {

constexpr std::string_view Dot = " \xC2\xB7 "; // " · " in UTF-8, the locale's encoding here

// An entry whose bodies reach this size together is masked and written on a thread of its own:
// the window would stand still meanwhile.
constexpr size_t BackgroundHistoryBytes = size_t{1} << 20;

// What the history keeps of a body, copied on a thread of its own. A large copy is filled once
// from start to end, so it is backed by huge pages.
std::string keptCopy(std::string_view body) {
    const std::string_view kept = body.substr(0, HistoryBodyLimit);
    std::string copy;
    copy.reserve(kept.size());
    preferHugePages(copy.data(), copy.capacity());
    copy.append(kept);
    return copy;
}

TExchange exchangeOf(const THistoryRecord& record) {
    TExchange exchange;
    exchange.method = record.method;
    exchange.url = record.url;
    exchange.extraHeaders = record.extraHeaders;
    exchange.requestHeaders = record.requestHeaders;
    exchange.requestBody = TPackedBytes(record.requestBody);
    exchange.responseHeaders = record.responseHeaders;
    exchange.responseBody = TPackedBytes(record.responseBody);
    exchange.acceptedPublicKey = record.acceptedPublicKey;
    return exchange;
}

TOutcome historyOutcome(const THistoryRecord& record) {
    TExchangeFacts facts;
    facts.responseHeaders = record.responseHeaders;
    facts.bodyBytes = record.responseBytes;
    facts.elapsedMs = record.totalMs;
    facts.errorcode = record.errorCode;
    facts.errormessage = record.errorText;
    facts.cancelled = record.outcome == "cancelled";
    std::string object;
    vtUrlSplitter(record.url, facts.host, facts.port, object);
    TOutcome outcome = describeOutcome(facts);
    outcome.text = "From the history, " + record.startedLocal.substr(0, 19) + std::string(Dot) + outcome.text;
    return outcome;
}

} // namespace

void TfrmMain::installHistory() {
    HistoryWriter = std::make_unique<THistoryWriter>(THistoryStore::defaultFile());
    HistoryWriter->onFailure = [this](const std::string& why) {
        progressReport("The history was not written: " + why);
    };
    HistoryTab = new THistoryPanel(PageControl1);
    HistoryTab->setObjectName(QStringLiteral("TabSheetHistory"));
    PageControl1->addTab(HistoryTab, tr("History"));

    connect(HistoryTab, &THistoryPanel::filterChanged, this, [this] { refreshHistory(); });
    connect(HistoryTab, &THistoryPanel::selected, this, [this](qint64 id) { showHistoryEntry(id); });
    connect(HistoryTab, &THistoryPanel::loadRequested, this, [this](qint64 id) { loadHistoryEntry(id); });
    connect(HistoryTab, &THistoryPanel::composeRequested, this, [this](qint64 id) { composeAgain(id); });
    connect(HistoryTab, &THistoryPanel::curlRequested, this, [this](qint64 id) {
        if (const auto record = historyRecordOf(id))
            copyBytes(curlCommandOfExchange(exchangeOf(*record)), "the curl command");
    });
    connect(HistoryTab, &THistoryPanel::deleteRequested, this, [this](qint64 id) { deleteHistoryEntry(id); });
    connect(HistoryTab, &THistoryPanel::limitsChanged, this, [this] {
        runAction([this] {
            if (THistoryStore* store = HistoryWriter->store()) {
                store->setLimits(HistoryTab->limits());
                refreshHistory();
            }
        });
    });
    // Entries of zentrix-cli runs show up when the tab is looked at again.
    connect(PageControl1, &QTabWidget::currentChanged, this, [this](int index) {
        if (PageControl1->widget(index) == HistoryTab)
            refreshHistory();
    });
}

void TfrmMain::openHistory() {
    if (THistoryStore* store = HistoryWriter->store()) {
        runAction([this, store] { HistoryTab->setLimits(store->limits()); });
        refreshHistory();
    }
}

void TfrmMain::refreshHistory() {
    THistoryStore* store = HistoryWriter->store();
    if (store == nullptr)
        return;
    HistoryTab->setSource([this, store, filter = textOf(HistoryTab->eHistoryFilter)](int64_t limit) {
        try {
            return store->rows(filter, limit);
        } catch (const std::exception& error) {
            progressReport(std::string("The history could not be read: ") + error.what());
            return std::vector<THistoryRow>();
        }
    });
}

void TfrmMain::keepInHistory(const TvtHTTPClient& client, const THistoryExchange& exchange,
                             const THistoryClock& clock, const std::function<void()>& whileCopying) {
    auto record = std::make_shared<THistoryRecord>(historyRecordWithoutBodies(client, exchange, clock));
    // Entries go in in the order of their requests: behind one still being written, also a small one.
    const bool writing =
        HistoryJob.valid() && HistoryJob.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    if (writing || exchange.requestBody.size() + exchange.responseBody.size() >= BackgroundHistoryBytes) {
        writeHistoryInBackground(std::move(record), exchange.requestBody, exchange.responseBody,
                                 whileCopying);
        return;
    }
    waitForHistory();
    addHistoryBodies(*record, exchange.requestBody, exchange.responseBody);
    // Written once the exchange is shown: a busy history file must not hold up the response.
    QTimer::singleShot(0, this, [this, record] {
        if (HistoryWriter->add(*record) != 0)
            refreshHistory();
    });
}

void TfrmMain::writeHistoryInBackground(std::shared_ptr<THistoryRecord> record, std::string_view requestBody,
                                        std::string_view responseBody,
                                        const std::function<void()>& whileCopying) {
    std::promise<void> copied;
    std::future<void> copying = copied.get_future();
    // A store of the job's own: the window's connection stays the window thread's.
    HistoryJob =
        std::async(std::launch::async, [this, previous = std::move(HistoryJob), record = std::move(record),
                                        file = HistoryWriter->file(), requestBody, responseBody,
                                        copied = std::move(copied)]() mutable {
            std::string request;
            std::string response;
            std::string why;
            try {
                request = keptCopy(requestBody);
                response = keptCopy(responseBody);
            } catch (const std::exception& error) {
                why = error.what();
            }
            copied.set_value(); // the bodies where they lie are not read past here
            if (previous.valid())
                previous.wait();
            int64_t id = 0;
            if (why.empty()) {
                try {
                    addHistoryBodies(*record, request, response);
                    std::string().swap(request);
                    std::string().swap(response);
                    THistoryWriter writer(file);
                    id = writer.add(*record);
                    why = writer.lastError();
                } catch (const std::exception& error) {
                    why = error.what();
                }
            }
            QMetaObject::invokeMethod(
                this,
                [this, id, why] {
                    if (id != 0)
                        refreshHistory();
                    else if (HistoryWriter->onFailure)
                        HistoryWriter->onFailure(why);
                },
                Qt::QueuedConnection);
        });
    // The bodies stay as they are until the job has its copy; the window stays live meanwhile.
    waitRunning(copying, whileCopying);
}

void TfrmMain::waitForHistory() {
    if (HistoryJob.valid())
        HistoryJob.get();
}

void TfrmMain::waitForHistoryWhile(const std::function<void()>& whileWaiting) {
    if (HistoryJob.valid())
        waitRunning(HistoryJob, whileWaiting);
}

std::optional<THistoryRecord> TfrmMain::historyRecordOf(int64_t id) {
    THistoryStore* store = id != 0 ? HistoryWriter->store() : nullptr;
    if (store == nullptr)
        return std::nullopt;
    try {
        return store->record(id);
    } catch (const std::exception& error) {
        progressReport(std::string("The history could not be read: ") + error.what());
        return std::nullopt;
    }
}

void TfrmMain::showHistoryEntry(int64_t id) {
    const std::optional<THistoryRecord> record = historyRecordOf(id);
    if (!record) {
        HistoryTab->setComposeAgainEnabled(false);
        return;
    }
    HistoryTab->setComposeAgainEnabled(messageFieldsOf(record->requestBody).has_value());
    mRequestData->setText(record->requestHeaders, record->requestBody);
    mResponse->setText(record->responseHeaders, record->responseBody);
    showOutcome(*ResponseSummary, historyOutcome(*record));
    keepExchange(exchangeOf(*record));
}

void TfrmMain::loadHistoryEntry(int64_t id) {
    const std::optional<THistoryRecord> record = historyRecordOf(id);
    if (!record)
        return;
    (record->method == "POST" ? rbPOST : rbGET)->setChecked(true);
    setTextOf(eUrl, record->url);
    setTextOf(mHeaders, record->extraHeaders);
    setTextOf(mRequest, record->requestBody);
    PageControl1->setCurrentWidget(TabSheet1);
    eUrl->setFocus();
}

void TfrmMain::composeAgain(int64_t id) {
    const std::optional<THistoryRecord> record = historyRecordOf(id);
    if (!record)
        return;
    std::optional<TMessageFields> fields = messageFieldsOf(record->requestBody);
    if (!fields)
        return;
    // The password never reaches the history: the one in the window signs the new message.
    fields->partnerKey = textOf(ePartnerKey);
    runAction([&] { composeMessageTo(record->url, *fields); });
    PageControl1->setCurrentWidget(TabSheet1);
}

void TfrmMain::deleteHistoryEntry(int64_t id) {
    THistoryStore* store = id != 0 ? HistoryWriter->store() : nullptr;
    if (store == nullptr)
        return;
    runAction([&] { store->remove(id); });
    refreshHistory();
}
