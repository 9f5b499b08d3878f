// Memory whatever a server sends: the peak RSS of the process before and after a request whose
// chunked body is followed by 1 GiB of trailer lines (and one whose header block goes on for
// 1 GiB). The client must end each request as a failure long before, holding only a bounded
// part of what was sent. Exits 1 if the peak grew by more than the allowed margin.

#include <chrono>
#include <cstdio>
#include <string>

#include <sys/resource.h>

#include "Library/unHTTPClient.h"
#include "ScriptedServer.h"

namespace {

constexpr std::size_t kLineBytes = 1024;
constexpr std::size_t kLines = std::size_t{1} << 20; // 1 GiB in all
constexpr long kAllowedGrowthKiB = 8 * 1024;

long peakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::string fillerLine() {
    std::string line = "X-Filler: ";
    line.append(kLineBytes - line.size() - 2, 'f');
    return line + "\r\n";
}

struct Outcome {
    long growthKiB = 0;
    int errorcode = 0;
    double seconds = 0;
};

Outcome measure(const std::string& head) {
    ScriptedServer server({{script::readRequest(), script::send(head), script::send(fillerLine(), kLines)}});
    TvtHTTPClient client;
    client.downloadTimeOut = 30;
    const long before = peakRssKiB();
    const auto start = std::chrono::steady_clock::now();
    (void)client.getData(server.url("/endless"));
    Outcome outcome;
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    outcome.growthKiB = peakRssKiB() - before;
    outcome.errorcode = client.errorcode;
    return outcome;
}

bool report(const char* what, const Outcome& outcome) {
    const bool ok = outcome.growthKiB <= kAllowedGrowthKiB;
    std::printf("%-28s errorcode %d after %.2f s, peak RSS grew by %ld KiB (limit %ld KiB): %s\n", what,
                outcome.errorcode, outcome.seconds, outcome.growthKiB, kAllowedGrowthKiB,
                ok ? "ok" : "TOO MUCH");
    return ok;
}

} // namespace

int main() {
    // A first request warms up the libraries, so that their one-time allocations do not count.
    (void)measure("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    std::printf("peak RSS before: %ld KiB\n", peakRssKiB());
    const bool trailers =
        report("1 GiB of trailers", measure("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                            "5\r\nhello\r\n0\r\n"));
    const bool headers = report("1 GiB of header lines", measure("HTTP/1.1 200 OK\r\n"));
    std::printf("peak RSS after: %ld KiB\n", peakRssKiB());
    return trailers && headers ? 0 : 1;
}
