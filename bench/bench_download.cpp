// Download speed and memory: TvtHTTPClient::getData against the floor for this API, a
// minimal libcurl easy transfer into one buffer reserved to the Content-Length.
// Both read the same body from a loopback server, alternating in one run.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "Library/unHTTPClient.h"
#include "LoopbackServer.h"
#include "Platform/ownedptr.h"

namespace {

// 256 MiB, or 268,435,456 bytes. The route serves exactly this many, and secondsOf rejects a
// transfer of another length.
constexpr size_t bodySize = size_t{256} << 20;
constexpr size_t servePiece = size_t{1} << 20;
constexpr int rounds = 5;

// Sums over the measured pairs, one client and one floor transfer each, filled by BM_Download and
// read by main once the benchmarks are done. The client's peak is a single sample, not a sum.
struct TTotals {
    double clientSeconds = 0;
    double floorSeconds = 0;
    int transfers = 0;
    long clientPeakKiB = 0;
};
TTotals totals;
std::string bodyUrl;

// On Linux ru_maxrss is in KiB and is a high-water mark of the whole process, so it never falls
// and includes the loopback server's share.
long peakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

using TCurlPtr = OwnedPtr<CURL, curl_easy_cleanup>;

// libcurl takes a return value other than size * count as a write error and aborts the transfer.
size_t appendReserved(char* data, size_t size, size_t count, void* target) {
    auto* buffer = static_cast<std::string*>(target);
    buffer->append(data, size * count);
    return size * count;
}

// Reserves once from the Content-Length header, before the first byte of the body.
size_t reserveFromHeader(char* data, size_t size, size_t count, void* target) {
    // libcurl's header data is not null-terminated, so it is copied by its length before it is
    // parsed.
    const std::string line(data, size * count);
    constexpr std::string_view name = "content-length:";
    // Only the received side is lowered, so the name above must stay in lower case. For
    // "Content-Length: 268435456" the 15 characters of the name are cut off, and stoull skips the
    // space and stops at the line end.
    if (line.size() > name.size() && std::equal(name.begin(), name.end(), line.begin(),
                                                [](char a, char b) { return a == std::tolower(b); }))
        static_cast<std::string*>(target)->reserve(std::stoull(line.substr(name.size())));
    return size * count;
}

// A failed transfer gives an empty string, which secondsOf then reports as a short body.
std::string floorDownload(const std::string& url) {
    const TCurlPtr curl(curl_easy_init());
    std::string buffer;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, reserveFromHeader);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &buffer);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, appendReserved);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &buffer);
    if (curl_easy_perform(curl.get()) != CURLE_OK)
        return {};
    return std::string(buffer);
}

// Times the whole callable, including the release of what it creates, since only the size comes
// back. The length is checked after the clock stops; the content is not compared.
double secondsOf(const std::function<size_t()>& transfer) {
    const auto start = std::chrono::steady_clock::now();
    const size_t received = transfer();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (received != bodySize)
        throw std::runtime_error("short body: " + std::to_string(received));
    return elapsed.count();
}

void BM_Download(benchmark::State& state) {
    for (auto _ : state) {
        const double client = secondsOf([] {
            TvtHTTPClient httpClient;
            httpClient.popforcert = false;
            return httpClient.getData(bodyUrl).size();
        });
        // Taken once, after the first client transfer and before the first floor transfer. Any
        // later and the floor's memory could have raised the mark, which cannot be reset.
        if (totals.clientPeakKiB == 0)
            totals.clientPeakKiB = peakRssKiB();
        const double floor = secondsOf([] { return floorDownload(bodyUrl).size(); });
        totals.clientSeconds += client;
        totals.floorSeconds += floor;
        ++totals.transfers;
        // Only the client's time counts as the iteration's time, so the bytes per second set below
        // are the client's alone.
        state.SetIterationTime(client);
        state.counters["floor_s"] = benchmark::Counter(floor, benchmark::Counter::kAvgIterations);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bodySize));
}
BENCHMARK(BM_Download)->Iterations(rounds)->UseManualTime()->Unit(benchmark::kMillisecond);

void serveBody(LoopbackServer& server) {
    // Static because the handlers use it after this function has returned.
    static const std::string piece = [] {
        std::string text(servePiece, '\0');
        for (size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<char>('a' + i % 26);
        return text;
    }();
    server.routes().Get("/body", [](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(
            bodySize, "application/octet-stream", [](size_t offset, size_t length, httplib::DataSink& sink) {
                // The body is the piece repeated 256 times. At offset 1,572,864 the position in
                // the piece is 524,288, so at most the remaining 524,288 bytes are written and the
                // next call starts at the piece's beginning.
                return sink.write(piece.data() + offset % servePiece,
                                  std::min(length, servePiece - offset % servePiece));
            });
    });
    server.start();
}

// curl(1) into a file on a tmpfs, for reference.
double curlCommandSeconds() {
    const std::filesystem::path target = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
    // The process id keeps simultaneous runs from writing to the same file.
    const std::string file = (target / ("zentrix-bench-" + std::to_string(getpid()))).string();
    const std::string command = "curl -s -o '" + file + "' '" + bodyUrl + "'";
    const auto start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::filesystem::remove(file);
    // -1 marks a failed command.
    return status == 0 ? elapsed.count() : -1;
}

// Five transfers in 2 s give 5 * 256 / 2 = 640 MiB/s; a time of zero gives 0 instead of a division
// by zero.
double mibPerSecond(double seconds, int transfers) {
    return seconds <= 0 ? 0 : static_cast<double>(bodySize) * transfers / seconds / (1 << 20);
}

} // namespace

int main(int argc, char** argv) {
    // Done before the server starts, while no other thread of this program can be using libcurl.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    LoopbackServer server;
    serveBody(server);
    bodyUrl = server.url("/body");

    const double curlBefore = curlCommandSeconds();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Nothing was measured, for example when a filter excluded the benchmark, so there is no
    // summary to print.
    if (totals.transfers == 0)
        return 0;

    const double client = mibPerSecond(totals.clientSeconds, totals.transfers);
    const double floor = mibPerSecond(totals.floorSeconds, totals.transfers);
    // The quicker of a run before and a run after the benchmarks. A -1 from either wins the
    // minimum and is printed as 0 MiB/s.
    const double curlSeconds = std::min(curlBefore, curlCommandSeconds());
    const double bodyMiB = static_cast<double>(bodySize) / (1 << 20);
    const double peakMiB = static_cast<double>(totals.clientPeakKiB) / 1024;
    std::printf("body                   %.0f MiB, %d transfers each\n", bodyMiB, totals.transfers);
    std::printf("TvtHTTPClient::getData %8.1f MiB/s\n", client);
    std::printf("libcurl easy (floor)   %8.1f MiB/s\n", floor);
    std::printf("ratio client/floor     %8.2f (target >= 1.20)\n", floor > 0 ? client / floor : 0);
    std::printf("curl -s -o tmpfs       %8.1f MiB/s\n", curlSeconds > 0 ? bodyMiB / curlSeconds : 0);
    // The limit is 2.35 * 256 = 601.6 MiB.
    std::printf("peak RSS (client)      %8.1f MiB (target <= %.1f MiB)\n", peakMiB, 2.35 * bodyMiB);
    curl_global_cleanup();
    return 0;
}
