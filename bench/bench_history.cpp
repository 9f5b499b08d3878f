// The history of exchanges: the cost of keeping one small exchange, and the window's list over
// 10,000 entries (the tab opened, each keystroke of a filter answered).
#include <chrono>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLineEdit>
#include <QTabWidget>
#include <QTableView>

#include "Library/unHTTPClient.h"
#include "Library/unHistory.h"
#include "LoopbackServer.h"
#include "ScopedEnv.h"
#include "TempWorkingDir.h"
#include "tester/THistoryPanel.h"
#include "tester/Unit1.h"

namespace {

constexpr int Entries = 10'000;

const std::string& smallAnswer() {
    static const std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
                                    "<receipt status=\"accepted\" message-id=\"1797422957MXLHY\" />\r\n";
    return text;
}

// One real small POST; the client is kept so that every recording starts from the same facts.
struct TSmallExchange {
    LoopbackServer server;
    TvtHTTPClient client;
    THistoryClock clock;
    std::string body;
    std::string answer;
    TSmallExchange() {
        server.routes().Post("/premiumsms/receiver", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(smallAnswer(), "text/xml");
        });
        server.start();
        body = composeMessage({"VantrySMS_01", "secret", "112233", "+42012345789", true},
                              std::chrono::system_clock::now(),
                              [](int32_t n) { return std::string(size_t(n), 'Q'); })
                   .message;
        client.onReport = [this](const std::string& info) {
            clock.report(info);
        };
        client.contentType = "text/xml";
        answer = client.postData(server.url("/premiumsms/receiver"), body);
    }
    [[nodiscard]] THistoryRecord record(const std::string& url) const {
        return historyRecord(client,
                             {.action = "console",
                              .method = "POST",
                              .url = url,
                              .extraHeaders = "Host: gateway.q-fone.example:8443\r\n",
                              .requestBody = body,
                              .responseBody = answer,
                              .messageId = {},
                              .sessionId = {},
                              .cancelled = false,
                              .failure = {}},
                             clock);
    }
};

// What a small request waits for: its entry made (masked, copied). The window writes it after
// the exchange is shown.
void BM_MakeSmallEntry(benchmark::State& state) {
    const TSmallExchange exchange;
    const std::string url = exchange.server.url("/premiumsms/receiver");
    for (auto _ : state)
        benchmark::DoNotOptimize(exchange.record(url));
}
BENCHMARK(BM_MakeSmallEntry)->Unit(benchmark::kMicrosecond)->Repetitions(3);

// The time to write one small exchange into a history of 2,000 entries (at its default bound).
void BM_RecordSmallExchange(benchmark::State& state) {
    const TTempWorkingDir dir;
    const ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").string());
    const TSmallExchange exchange;
    THistoryWriter writer;
    for (int i = 0; i < 2000; ++i)
        writer.add(exchange.record(exchange.server.url("/premiumsms/receiver?n=" + std::to_string(i))));
    for (auto _ : state)
        benchmark::DoNotOptimize(writer.add(exchange.record(exchange.server.url("/premiumsms/receiver"))));
}
BENCHMARK(BM_RecordSmallExchange)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(false);

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The window over a history of 10,000 entries: the History tab brought to the front (list
// filled and painted), and a filter typed one key at a time (each answered and painted).
void BM_WindowHistoryAt10000(benchmark::State& state) {
    const TTempWorkingDir dir;
    const ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").string());
    {
        const TSmallExchange exchange;
        THistoryWriter writer;
        writer.add({}); // opens the store; the limits go up before it fills
        writer.store()->setLimits({.maxEntries = Entries, .maxBytes = int64_t{1} << 30});
        for (int i = 0; i < Entries; ++i)
            writer.add(exchange.record("https://127.0.0.1:8888/premiumsms/receiver?n=" + std::to_string(i)));
    }
    TfrmMain form;
    form.FormCreate();
    form.show();
    QApplication::processEvents();
    THistoryPanel* panel = form.historyPanel();
    const QString typed = QStringLiteral("n=9876");
    double worstOpen = 0;
    double worstKey = 0;
    for (auto _ : state) {
        form.PageControl1->setCurrentIndex(0);
        QApplication::processEvents();
        panel->eHistoryFilter->clear();
        auto start = std::chrono::steady_clock::now();
        form.PageControl1->setCurrentWidget(panel);
        panel->History->repaint();
        worstOpen = std::max(worstOpen, millisecondsSince(start));
        for (qsizetype n = 1; n <= typed.size(); ++n) {
            start = std::chrono::steady_clock::now();
            panel->eHistoryFilter->setText(typed.left(n));
            panel->History->repaint();
            worstKey = std::max(worstKey, millisecondsSince(start));
        }
    }
    state.counters["rows_listed"] = panel->History->model()->rowCount();
    state.counters["open_ms_worst"] = worstOpen;
    state.counters["keystroke_ms_worst"] = worstKey;
}
BENCHMARK(BM_WindowHistoryAt10000)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(1);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
