#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

/// The gateway simulator as a child process on a free loopback port, its standard output
/// collected line by line. Stopped (SIGTERM, then waited for) by stop() or the destructor.
class TGatewaySimProcess final {
public:
    /// Starts `executable --port 0 <arguments>` with `environment` added to this process's own,
    /// and waits until it names its port. Throws std::runtime_error when it does not start.
    TGatewaySimProcess(const std::string& executable, const std::vector<std::string>& arguments,
                       const std::vector<std::pair<std::string, std::string>>& environment);
    TGatewaySimProcess(const TGatewaySimProcess&) = delete;
    TGatewaySimProcess& operator=(const TGatewaySimProcess&) = delete;
    ~TGatewaySimProcess();

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] pid_t pid() const { return pid_; }

    /// The lines written so far, the start-up lines included.
    [[nodiscard]] std::vector<std::string> lines() const;

    /// Waits until at least `count` lines have been written or the process has ended.
    [[nodiscard]] std::vector<std::string> waitForLines(size_t count) const;

    /// The SHA-256 fingerprint of its certificate as the second start-up line names it (after
    /// "SHA-256 "), once that line is written; empty if the line names none.
    [[nodiscard]] std::string certificateFingerprint() const;

    /// Sends SIGTERM and waits; returns the exit status as waitpid gives it.
    int stop();

private:
    void readOutput(int fd);

    pid_t pid_ = -1;
    int port_ = 0;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
    int exitStatus_ = -1;
};

/// The simulator with its certificate and store in `dataFolder` and `password` as the partner's.
[[nodiscard]] std::unique_ptr<TGatewaySimProcess> startSimulator(const std::string& executable,
                                                                 const std::filesystem::path& dataFolder,
                                                                 const std::string& password);
