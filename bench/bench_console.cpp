// The request console receiving a large XML response, from the click on Start until the
// response is shown and logged, against the toolkit's own floor for the same text: a bare
// QPlainTextEdit that is given the bytes and asked for them back.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>
#include <unistd.h>

#include "Library/unLog.h"
#include "LoopbackServer.h"
#include "ScopedEnv.h"
#include "TempDir.h"
#include "TempWorkingDir.h"
#include "tester/TFindBar.h"
#include "tester/TTextView.h"
#include "tester/Unit1.h"

namespace {

constexpr size_t ResponseBytes = 50u << 20;

// The id attribute of the last response line of largeXml().
std::string LastResponseId;

const std::string& largeXml() {
    static const std::string xml = [] {
        std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<m2m:responses>\r\n";
        text.reserve(ResponseBytes + 256);
        for (unsigned n = 0; text.size() < ResponseBytes - 64; ++n) {
            LastResponseId = "id=\"" + std::to_string(n) + "\"";
            text +=
                "\t<sms:response " + LastResponseId +
                " state=\"delivered\">Delivered to +42012345789 at 2026-12-15T10:00:00</sms:response>\r\n";
        }
        text += "</m2m:responses>\r\n";
        return text;
    }();
    return xml;
}

double peakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

double BestConsole = 0;
double BestFloor = 0;
double ConsolePeakRss = 0;
double LongestGap = 0;

// The longest time the window's event loop went without handling a timer event: a timer that
// fires every 2 ms notes the gaps between its turns.
class TGapMeter final {
public:
    TGapMeter() {
        QObject::connect(&Timer, &QTimer::timeout, [this] { tick(); });
        Timer.setInterval(2);
    }
    void start() {
        Clock.start();
        Last = 0;
        Longest = 0;
        Timer.start();
    }
    /// Milliseconds.
    qint64 stop() {
        tick();
        Timer.stop();
        return Longest;
    }

private:
    void tick() {
        const qint64 now = Clock.elapsed();
        Longest = std::max(Longest, now - Last);
        Last = now;
    }

    QTimer Timer;
    QElapsedTimer Clock;
    qint64 Last = 0;
    qint64 Longest = 0;
};

long residentMiB() {
    long pages = 0;
    long resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return resident * sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

void serveLarge(LoopbackServer& server, const std::string& body) {
    server.routes().Get("/large", [&body](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(body.size(), "text/xml",
                                 [&body](size_t offset, size_t length, httplib::DataSink& sink) {
                                     sink.write(body.data() + offset, std::min<size_t>(length, 1u << 16));
                                     return true;
                                 });
    });
    server.start();
}

// The window shown, its console set to GET the server's large response.
void showConsoleGetting(TfrmMain& form, const LoopbackServer& server) {
    form.FormCreate();
    form.show();
    form.rbGET->setChecked(true);
    setTextOf(form.eUrl, server.url("/large"));
    QApplication::processEvents();
}

void recordBest(double& best, double value) {
    best = best == 0 ? value : std::min(best, value);
}

void BM_ConsoleClickToShownAndLogged(benchmark::State& state) {
    const std::string& xml = largeXml();
    LoopbackServer server;
    serveLarge(server, xml);

    TTempWorkingDir dir;
    TfrmMain::errorBox = [](const std::string& message) {
        std::fprintf(stderr, "error: %s\n", message.c_str());
    };
    TfrmMain form;
    showConsoleGetting(form, server);

    TGapMeter gaps;
    for (auto _ : state) {
        std::filesystem::remove(LogFileName);
        const auto start = std::chrono::steady_clock::now();
        gaps.start();
        form.bGo->click();
        const double elapsed = seconds(std::chrono::steady_clock::now() - start);
        LongestGap = std::max(LongestGap, static_cast<double>(gaps.stop()));
        state.SetIterationTime(elapsed);
        recordBest(BestConsole, elapsed);
        if (std::filesystem::file_size(LogFileName) < xml.size())
            state.SkipWithError("the response was not logged whole");
    }
    ConsolePeakRss = peakRssMiB();
    state.counters["peak_rss_MiB"] = ConsolePeakRss;
    state.counters["longest_gap_ms"] = LongestGap;
}

// A 200 MiB response shown and logged: how far the process's peak grows past what it held
// before the click (the server's copy of the body included). Run it alone, first in its
// process: the peak is the process's. kept_body_MiB: what the window keeps of the body beside
// the view (it is packed).
void BM_Console200MiBPeakMemory(benchmark::State& state) {
    std::string body = largeXml();
    while (body.size() < (200u << 20))
        body += largeXml();
    body.resize(200u << 20);
    LoopbackServer server;
    serveLarge(server, body);
    TTempWorkingDir dir;
    TfrmMain form;
    showConsoleGetting(form, server);
    for (auto _ : state) {
        const double before = static_cast<double>(residentMiB());
        form.bGo->click();
        const double growth = peakRssMiB() - before;
        state.counters["body_MiB"] = 200;
        state.counters["peak_growth_MiB"] = growth;
        state.counters["growth_per_body"] = growth / 200;
        state.counters["shown_bytes_MiB"] = static_cast<double>(form.mResponse->bytes().size()) / (1 << 20);
        state.counters["kept_body_MiB"] =
            static_cast<double>(form.lastExchange().responseBody.heldBytes()) / (1 << 20);
    }
}

// The Formatted tab on a large or deeply nested answer: from the tab shown until it is filled,
// with the longest gap in the event loop and the growth of the process's resident memory.
// best_ms: the quickest of the runs.
void BM_FormattedTab(benchmark::State& state) {
    std::string body;
    if (state.range(0) == 0) {
        body = largeXml();
    } else {
        const int depth = static_cast<int>(state.range(0));
        for (int i = 0; i < depth; ++i)
            body += "<a>";
        body += "deep";
        for (int i = 0; i < depth; ++i)
            body += "</a>";
    }
    LoopbackServer server;
    serveLarge(server, body);
    TTempWorkingDir dir;
    TfrmMain form;
    showConsoleGetting(form, server);
    TGapMeter gaps;
    double longest = 0;
    double growth = 0;
    double best = 0;
    for (auto _ : state) {
        // A new exchange each time: the tab formats an exchange once.
        form.bGo->click();
        form.PageControl2->setCurrentWidget(form.TabSheet4);
        QApplication::processEvents();
        const double before = static_cast<double>(residentMiB());
        const auto start = std::chrono::steady_clock::now();
        gaps.start();
        form.PageControl2->setCurrentWidget(form.TabSheet6);
        while (form.isFormatting())
            QApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QApplication::processEvents(); // painted
        const double elapsed = seconds(std::chrono::steady_clock::now() - start);
        state.SetIterationTime(elapsed);
        recordBest(best, elapsed);
        longest = std::max(longest, static_cast<double>(gaps.stop()));
        growth = std::max(growth, static_cast<double>(residentMiB()) - before);
    }
    state.counters["best_ms"] = best * 1000;
    state.counters["longest_gap_ms"] = longest;
    state.counters["resident_growth_MiB"] = growth;
    state.counters["formatted_MiB"] = static_cast<double>(form.mFormatted->bytes().size()) / (1 << 20);
}

void BM_BarePlainTextEditFloor(benchmark::State& state) {
    const std::string& xml = largeXml();
    QPlainTextEdit view;
    view.show();
    QApplication::processEvents();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        view.setPlainText(
            QString::fromLocal8Bit(QByteArrayView(xml.data(), static_cast<qsizetype>(xml.size()))));
        const QByteArray back = view.toPlainText().toLocal8Bit();
        const double elapsed = seconds(std::chrono::steady_clock::now() - start);
        benchmark::DoNotOptimize(back.data());
        state.SetIterationTime(elapsed);
        recordBest(BestFloor, elapsed);
        view.clear();
    }
}

// What a smaller text costs in the text view against a bare edit.
void BM_TextViewSetText(benchmark::State& state) {
    const std::string text = largeXml().substr(0, static_cast<size_t>(state.range(0)));
    TTextView view;
    view.show();
    for (auto _ : state) {
        view.setText(text);
        QApplication::processEvents(); // laid out and painted
        benchmark::DoNotOptimize(view.bytes().data());
    }
}

void BM_BareSetText(benchmark::State& state) {
    const std::string text = largeXml().substr(0, static_cast<size_t>(state.range(0)));
    QPlainTextEdit view;
    view.show();
    for (auto _ : state) {
        view.setPlainText(
            QString::fromLocal8Bit(QByteArrayView(text.data(), static_cast<qsizetype>(text.size()))));
        benchmark::DoNotOptimize(view.document());
    }
}

// The find bar over the 50 MiB response in the Response view: the time from the text
// entered into eFind until the first match is selected, and until every match is counted
// (the window handles events meanwhile, as it does for a user).
void BM_FindInConsoleResponse(benchmark::State& state) {
    const std::string& xml = largeXml();
    const std::string patterns[] = {"delivered", LastResponseId, "undeliverable"};
    const QString pattern = QString::fromStdString(patterns[state.range(0)]);
    TfrmMain::errorBox = [](const std::string& message) {
        std::fprintf(stderr, "error: %s\n", message.c_str());
    };
    TfrmMain form;
    form.FormCreate();
    form.show();
    form.mResponse->setText("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n", xml);
    form.PageControl2->setCurrentWidget(form.TabSheet4);
    form.mResponse->setFocus();
    QApplication::processEvents();
    auto* find = form.findChild<QLineEdit*>(QStringLiteral("eFind"));
    auto* bar = form.findChild<TFindBar*>();
    QTest::keyClick(form.mResponse, Qt::Key_F, Qt::ControlModifier);
    if (find == nullptr || bar == nullptr || !find->isVisible()) {
        state.SkipWithError("no find bar");
        return;
    }

    double firstMatch = 0;
    double counted = 0;
    for (auto _ : state) {
        find->clear();
        form.mResponse->setCursorPosition(0, 0);
        bar->closeBar();
        QTest::keyClick(form.mResponse, Qt::Key_F, Qt::ControlModifier);
        QApplication::processEvents();

        const auto start = std::chrono::steady_clock::now();
        find->setText(pattern);
        while (bar->isSearching())
            QApplication::processEvents();
        const double toFirst = seconds(std::chrono::steady_clock::now() - start);
        while (!bar->isCounted())
            QApplication::processEvents();
        const double toCount = seconds(std::chrono::steady_clock::now() - start);
        state.SetIterationTime(toCount);
        recordBest(firstMatch, toFirst);
        recordBest(counted, toCount);
    }
    state.counters["first_match_ms"] = firstMatch * 1000;
    state.counters["counted_ms"] = counted * 1000;
    state.SetLabel(bar->countText().toStdString());
}

BENCHMARK(BM_ConsoleClickToShownAndLogged)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Console200MiBPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormattedTab)
    ->ArgName("depth") // 0: the 50 MiB response
    ->Arg(0)
    ->Arg(10000)
    ->Arg(20000)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePlainTextEditFloor)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindInConsoleResponse)
    ->ArgName("pattern") // 0: on every line, 1: only on the last lines, 2: nowhere
    ->DenseRange(0, 2)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextViewSetText)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Arg(512 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSetText)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Arg(512 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr)
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The window's settings and history go to a folder of the run, not to the user's.
    const TempDir userFolders;
    const ScopedEnv config("XDG_CONFIG_HOME", (userFolders.path() / "config").string());
    const ScopedEnv data("XDG_DATA_HOME", (userFolders.path() / "data").string());
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (BestConsole > 0 && BestFloor > 0)
        std::printf(
            "console %.2f s, bare QPlainTextEdit floor %.2f s, ratio %.2f (target <= 0.3), "
            "longest event-loop gap %.0f ms (target <= 250), peak RSS after the console runs %.0f MiB\n",
            BestConsole, BestFloor, BestConsole / BestFloor, LongestGap, ConsolePeakRss);
    return 0;
}
