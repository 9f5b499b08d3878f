// The gateway simulator against hostile clients, run as its own process with its default limits:
// - the time of an ordinary request while 50 slow or idle connections are held open against it
//   (target: within 1 s), and while 1,500 silent ones are;
// - the simulator's peak memory while bodies of 1 GiB (512 MiB for the sender) are sent chunked
//   where no body is read: a wrong address, a wrong method, and past the receiver's limit.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "GatewaySimProcess.h"
#include "RawTlsClient.h"

namespace {

using namespace std::chrono_literals;

constexpr double requestTargetSeconds = 1.0;
constexpr long memoryTargetKiB = 64 * 1024;

std::unique_ptr<TGatewaySimProcess> simulator;
double slowestRequest = 0;

long peakRssKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// Connections that hold a thread of the simulator without finishing anything: silent, stopped
// within the TLS handshake, or stopped within the request line.
std::vector<std::unique_ptr<TRawTlsClient>> holdSlowConnections(int count, bool silentOnly) {
    std::vector<std::unique_ptr<TRawTlsClient>> held;
    held.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        auto client = std::make_unique<TRawTlsClient>(simulator->port());
        if (!silentOnly && i % 3 == 1) {
            client->sendPlain(std::string("\x16\x03\x01\x02\x00", 5));
        } else if (!silentOnly && i % 3 == 2 && client->handshake()) {
            client->send("GET /premiumsms/sender?session=SLOW HTTP/1.1\r\nX-Slow: ");
        }
        held.push_back(std::move(client));
    }
    return held;
}

void BM_OrdinaryRequestWhileHeld(benchmark::State& state) {
    const int held = static_cast<int>(state.range(0));
    const bool silentOnly = state.range(1) != 0;
    for (auto _ : state) {
        const auto slow = holdSlowConnections(held, silentOnly);
        const auto start = std::chrono::steady_clock::now();
        httplib::SSLClient client("127.0.0.1", simulator->port());
        client.enable_server_certificate_verification(false);
        client.set_connection_timeout(30s);
        client.set_read_timeout(30s);
        const httplib::Result result = client.Get("/premiumsms/sender?session=ORDINARY");
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        if (!result || result->status != 200) {
            state.SkipWithError("the ordinary request failed");
            return;
        }
        slowestRequest = std::max(slowestRequest, elapsed.count());
        state.SetIterationTime(elapsed.count());
    }
}
BENCHMARK(BM_OrdinaryRequestWhileHeld)
    ->Args({50, 0})
    ->Args({1500, 1})
    ->ArgNames({"held", "silent"})
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

struct Flood {
    const char* what;
    std::string method;
    std::string path;
    size_t bytes;
};

// Sends `flood.bytes` of chunked body until the simulator stops taking it; returns what was
// sent and the status line it answered.
std::pair<size_t, std::string> sendFlood(const Flood& flood) {
    TRawTlsClient client(simulator->port());
    if (!client.handshake()) {
        throw std::runtime_error("no TLS handshake");
    }
    client.send(flood.method + " " + flood.path +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'A') + "\r\n";
    size_t sent = 0;
    while (sent < flood.bytes && client.send(chunk, 10s)) {
        sent += 0x10000;
    }
    const std::string answer = client.receiveUntilClosed(10s);
    return {sent, answer.substr(0, std::min(answer.find('\r'), answer.size()))};
}

void reportMemory() {
    const std::vector<Flood> floods = {
        {"1 GiB to a wrong address", "POST", "/no/such/path", size_t{1} << 30},
        {"1 GiB to the receiver", "POST", "/premiumsms/receiver", size_t{1} << 30},
        {"512 MiB to the sender", "POST", "/premiumsms/sender", size_t{512} << 20},
        {"1 GiB with a wrong method", "PUT", "/premiumsms/confirm", size_t{1} << 30},
    };
    std::printf("\nsimulator peak RSS before %8.1f MiB\n", peakRssKiB(simulator->pid()) / 1024.0);
    for (const Flood& flood : floods) {
        const auto [sent, status] = sendFlood(flood);
        std::printf("%-26s taken %6.1f MiB, answered \"%s\", peak RSS %6.1f MiB\n", flood.what,
                    static_cast<double>(sent) / (1 << 20), status.c_str(),
                    peakRssKiB(simulator->pid()) / 1024.0);
    }
    const long peak = peakRssKiB(simulator->pid());
    std::printf("simulator peak RSS         %8.1f MiB (target <= %.0f MiB)\n", peak / 1024.0,
                memoryTargetKiB / 1024.0);
}

} // namespace

int main(int argc, char** argv) {
    // 1,500 connections need more descriptors than the usual soft limit of 1,024.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    const std::filesystem::path data =
        std::filesystem::temp_directory_path() / ("zentrix-bench-sim-" + std::to_string(getpid()));
    simulator = std::make_unique<TGatewaySimProcess>(
        GATEWAY_SIM_EXE, std::vector<std::string>{},
        std::vector<std::pair<std::string, std::string>>{{"XDG_DATA_HOME", data.string()}});
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nslowest ordinary request   %8.3f s (target <= %.1f s)\n", slowestRequest,
                requestTargetSeconds);
    reportMemory();
    simulator.reset();
    std::filesystem::remove_all(data);
    return 0;
}
