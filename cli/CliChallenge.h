#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

// zentrix-cli suite challenge: a gateway simulator of the run's own, started once for the suite
// as it stands and once for each fault it can play.

/// Where the simulator is: $ZENTRIX_GATEWAY_SIM, else beside zentrix-cli (as installed), else
/// in the build folder's tools/gateway-sim/; empty when none is there.
[[nodiscard]] std::filesystem::path gatewaySimulatorProgram();

/// The faults the simulator plays on demand (`--fault NAME`), each a wrong answer a partner's
/// suite must catch.
[[nodiscard]] const std::vector<std::string>& simulatorFaults();

/// A simulator on a free loopback port, its data and certificate in `folder` (so each start
/// presents the same certificate), its log in `folder`/simulator.log; stopped (SIGTERM, then
/// waited for) when destroyed.
class TChallengeSimulator final {
public:
    /// Throws std::runtime_error when it does not start within a few seconds.
    TChallengeSimulator(const std::filesystem::path& program, const std::filesystem::path& folder,
                        const std::string& partner, const std::string& password,
                        const std::vector<std::string>& arguments);
    ~TChallengeSimulator();
    TChallengeSimulator(const TChallengeSimulator&) = delete;
    TChallengeSimulator& operator=(const TChallengeSimulator&) = delete;

    /// "https://127.0.0.1:<port>/premiumsms/"
    [[nodiscard]] std::string base() const {
        return "https://127.0.0.1:" + std::to_string(Port) + "/premiumsms/";
    }
    [[nodiscard]] const std::string& fingerprint() const { return Fingerprint; }

private:
    void stop();

    pid_t Pid = -1;
    int Port = 0;
    std::string Fingerprint;
};
