#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Fault.h"
#include "RequestCheck.h"

namespace gatewaysim {

/// One answer of the gateway: HTTP status, XML body, and a one-line summary for the request log
/// that never holds a password or an authentication value.
struct Reply {
    int status = 200;
    std::string body;
    std::string summary;
    /// The scenario that shaped the reply, for the log line (`report-delay=30s`); empty for none.
    std::string scenario;
};

/// Bounds that keep the gateway's memory small whatever the partner sends.
struct GatewayLimits {
    size_t maxReports = 10000;
    size_t maxSessions = 256;
};

/// When a queued delivery report may be handed out: `delay` after its message was accepted, as
/// `now` tells the time.
struct ReportTiming {
    std::chrono::seconds delay{0};
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
};

/// The partner interface: takes message requests, queues a delivery report for each accepted one,
/// hands the waiting reports out under a session and drops them once that session is confirmed.
/// Every call may come from any thread.
class Gateway final {
public:
    explicit Gateway(PartnerAccount partner, GatewayLimits limits = {}, ReportTiming timing = {});

    /// The receiver: checks a posted message request and answers accepted or rejected. Of
    /// `faults`, receipt-rejected and receipt-other-id bend the receipt.
    [[nodiscard]] Reply receive(std::string_view body, const Faults& faults = {});
    /// The sender: hands out every unconfirmed report that is due and remembers them under `session`.
    /// Of `faults`, report-missing, report-duplicate and report-other-id bend what is handed out.
    [[nodiscard]] Reply send(std::string_view session, const Faults& faults = {});
    /// The confirmation: drops the reports that `session` was handed; under confirm-ignored it
    /// only says so.
    [[nodiscard]] Reply confirm(std::string_view session, const Faults& faults = {});

    [[nodiscard]] size_t waitingReports() const;

private:
    struct Report {
        std::string messageId;
        std::string msisdn;
        std::string suffix;
        std::string received;
        std::chrono::steady_clock::time_point due;
    };
    struct Session {
        std::vector<uint64_t> handedOut;
        bool confirmed = false;
    };

    void rememberSession(const std::string& name, std::vector<uint64_t> handedOut);

    const PartnerAccount partner_;
    const GatewayLimits limits_;
    const ReportTiming timing_;
    mutable std::mutex mutex_;
    uint64_t nextReport_ = 1;
    std::map<uint64_t, Report> reports_; // in arrival order
    std::unordered_map<std::string, Session> sessions_;
    std::deque<std::string> sessionOrder_; // oldest first, for eviction
};

} // namespace gatewaysim
