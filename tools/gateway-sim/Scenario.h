#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "Fault.h"

namespace gatewaysim {

/// What the gateway does wrong to one request on purpose, so that partners see how their code meets
/// a refusal, a slow answer or a lost connection before a real gateway does it to them.
struct Scenario {
    /// Answer 503 with a gateway error instead of doing the work.
    bool refuse = false;
    /// Close the connection after reading the request, without answering.
    bool drop = false;
    /// Wait this long before answering.
    std::chrono::milliseconds delay{0};
    /// Write the answer's body at this many bytes a second; 0 writes it at once.
    size_t slowBodyBytesPerSecond = 0;
    /// The faults asked for; which of them shape an answer depends on its address (faultsAt).
    Faults faults;

    [[nodiscard]] bool any() const {
        return refuse || drop || delay.count() > 0 || slowBodyBytesPerSecond > 0 || faults.any();
    }
    /// The scenario for a log line: `refuse`, `drop`, `delay=250ms`, `slow-body=100B/s`, comma-separated;
    /// the faults are not among them (describeFaults).
    [[nodiscard]] std::string describe() const;
};

/// The scenario switches of the command line.
struct ScenarioSettings {
    /// Share of message requests refused, 0 to 1.
    double refuseRate = 0;
    /// Share of requests to the gateway's addresses whose connection is closed unanswered, 0 to 1.
    double dropRate = 0;
    /// Every answer waits `delay` plus up to `jitter`, drawn evenly.
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds jitter{0};
    /// Delivery reports are held back this long after their message was accepted.
    std::chrono::seconds reportDelay{0};
    /// Whether a request's X-Sim-Scenario header is obeyed; never unless asked for on the command line.
    bool obeyHeader = false;
    /// Faults played on every request where they apply.
    Faults faults;
    /// How long an answer under the `slow` fault waits.
    std::chrono::milliseconds slowDelay = slowFaultDelay;
};

/// The longest delay a request may ask for in its header.
inline constexpr std::chrono::milliseconds maxAskedDelay{600'000};

/// The scenario an X-Sim-Scenario header value asks for: a comma-separated list of `refuse`, `drop`,
/// `delay=MS`, `slow-body=BYTES_PER_S` and fault names. None, with `problem` saying why, when it cannot be
/// read.
[[nodiscard]] std::optional<Scenario> parseScenarioHeader(std::string_view value, std::string& problem);

/// Draws the scenario of each request from the settings. Any thread may call it.
class ScenarioPlanner final {
public:
    explicit ScenarioPlanner(ScenarioSettings settings, std::uint32_t seed = std::random_device{}());

    [[nodiscard]] const ScenarioSettings& settings() const { return settings_; }
    /// The delay every answer gets.
    [[nodiscard]] std::chrono::milliseconds drawDelay();
    /// The scenario of a request to one of the gateway's addresses; `messageRequest` for the receiver.
    [[nodiscard]] Scenario draw(bool messageRequest);

private:
    [[nodiscard]] bool happens(double rate);

    const ScenarioSettings settings_;
    std::mutex mutex_;
    std::mt19937 random_;
};

/// `asked` added to `drawn`: either one's refusal, drop, slow body and faults, the longer delay.
[[nodiscard]] Scenario combined(Scenario drawn, const Scenario& asked);

} // namespace gatewaysim
