// The gateway simulator against hostile clients, run as its own process with its default limits:
// - the time of an ordinary request while 50 slow or idle connections are held open against it
//   (target: within 1 s), and while 1,500 silent ones are;
// - the simulator's peak memory while bodies of 1 GiB (512 MiB for the sender) are sent chunked
//   where no body is read: a wrong address, a wrong method, and past the receiver's limit;
// - legitimate requests served while 500 connections churn (new ones that start a TLS handshake and
//   never finish it, the oldest closed as each opens), each legitimate client pausing 0.5 s between
//   its handshake and its request.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "GatewaySimProcess.h"
#include "Platform/uniquefd.h"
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

// A TCP connection that sends the first bytes of a TLS handshake and nothing more.
UniqueFd startHandshake(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        (void)::send(fd.get(), "\x16\x03", 2, MSG_NOSIGNAL);
    }
    return fd;
}

// Opens connections that never finish their handshake at `perSecond` (0: as fast as it can),
// closing the oldest once `open` are held, until destroyed.
class Churner final {
public:
    Churner(int port, size_t open, int perSecond)
        : started_(std::chrono::steady_clock::now()), thread_([this, port, open, perSecond] {
              std::vector<UniqueFd> held(open);
              for (size_t next = 0; !stop_; next = (next + 1) % open) {
                  if (perSecond > 0) {
                      std::this_thread::sleep_until(
                          started_ + opened_.load() * std::chrono::microseconds(1000000 / perSecond));
                  }
                  held[next] = startHandshake(port);
                  ++opened_;
              }
          }) {}
    Churner(const Churner&) = delete;
    Churner& operator=(const Churner&) = delete;
    ~Churner() {
        stop_ = true;
        thread_.join();
    }

    [[nodiscard]] double openedPerSecond() const {
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started_;
        return static_cast<double>(opened_) / elapsed.count();
    }

private:
    const std::chrono::steady_clock::time_point started_;
    std::atomic<long> opened_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One client that pauses between its handshake and its request; the time beyond the pause, or
// none when it was not answered 200.
std::optional<double> pausingRequest(int number) {
    const auto start = std::chrono::steady_clock::now();
    try {
        TRawTlsClient client(simulator->port());
        if (!client.handshake(10s)) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(500ms);
        client.send("GET /premiumsms/sender?session=PAUSING" + std::to_string(number) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        if (!client.receiveUntilClosed(10s).starts_with("HTTP/1.1 200 ")) {
            return std::nullopt;
        }
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() - 0.5;
}

void reportChurn() {
    constexpr size_t open = 500;
    constexpr int requests = 15;
    std::printf("\n");
    for (const int perSecond : {250, 0}) {
        const Churner churner(simulator->port(), open, perSecond);
        std::this_thread::sleep_for(1s); // the churn is in full swing before the first request
        int served = 0;
        double slowest = 0;
        for (int i = 0; i < requests; ++i) {
            if (const std::optional<double> seconds = pausingRequest(i)) {
                ++served;
                slowest = std::max(slowest, *seconds);
            }
        }
        std::printf(
            "churn of %zu connections at %5.0f/s%s: %2d of %d pausing requests served, slowest %.3f s "
            "beyond its pause\n",
            open, churner.openedPerSecond(), perSecond == 0 ? " (as fast as it goes)" : "", served, requests,
            slowest);
    }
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
    reportChurn();
    simulator.reset();
    std::filesystem::remove_all(data);
    return 0;
}
