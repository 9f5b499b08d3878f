#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include <httplib.h>

#include "Connection.h"
#include "Gateway.h"
#include "GuardedServer.h"
#include "HttpSyntax.h"
#include "Identity.h"
#include "Scenario.h"

namespace gatewaysim {

/// Receives one finished log line (no newline); called from the server's threads, several at once:
/// a sink that must not interleave takes care of it (a line written with one write(2) does).
using LogSink = std::function<void(const std::string& line)>;

/// Largest request body the gateway reads.
inline constexpr size_t maxBodyBytes = size_t{1024} * 1024;

/// The gateway on HTTPS: /premiumsms/receiver (POST), /premiumsms/sender and /premiumsms/confirm
/// (GET with ?session=). One log line per request; request bodies and headers are never logged.
/// A request is judged on its line and headers before any body is read: a body too large or on a
/// route that takes none is refused unread, and the connection then closed. `scenarios` make it
/// refuse, delay, drop or write slowly on purpose; each log line names the scenario that shaped it.
class SimServer final {
public:
    SimServer(Gateway& gateway, const ServerIdentity& identity, LogSink log, const ServerLimits& limits = {},
              const ScenarioSettings& scenarios = {});
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    /// Binds and listens on `address`; port 0 picks a free one. Returns the port, or -1.
    [[nodiscard]] int bind(const std::string& address, int port);
    /// Serves until stop(); returns false when serving could not start.
    [[nodiscard]] bool run();
    /// Makes run() return; safe from any thread, and before run() has started.
    void stop();
    [[nodiscard]] bool isRunning() const { return server_.is_running(); }

private:
    void route();
    [[nodiscard]] httplib::Server::HandlerResponse admit(const httplib::Request& request,
                                                         httplib::Response& response);
    [[nodiscard]] bool askedScenario(const RequestHead& head, Scenario& asked, std::string& problem) const;
    [[nodiscard]] bool refusedOnPurpose(httplib::Response& response) const;
    void shapeAnswer(httplib::Response& response);
    void writeSlowly(httplib::Response& response, size_t bytesPerSecond);
    /// Waits `time`; false when the server stops meanwhile.
    bool pause(std::chrono::milliseconds time);
    void logRequest(const httplib::Request& request, const httplib::Response& response,
                    Connection& connection);
    void logDrop(const Connection& connection);
    void writeLog(const std::string& line);

    Gateway& gateway_;
    LogSink log_;
    ScenarioPlanner planner_;
    std::atomic<bool> stopRequested_{false};
    std::mutex stopMutex_;
    std::condition_variable stopWake_;
    std::atomic<bool> runEntered_{false};
    std::atomic<bool> runExited_{false};
    GuardedServer server_;
};

} // namespace gatewaysim
