/*
 * Forks and execs the simulator with its standard output on a pipe, which a reader thread splits
 * into lines. The constructor blocks until the first line arrives and takes the port from it. The
 * reader and the callers share lines_ and ended_ under mutex_, and changed_ signals a new line or
 * the end of the output, so no wait outlasts the child's output. stop() ends the child first and
 * joins the reader second, because the reader returns only at the end of the pipe.
 */
#include "GatewaySimProcess.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Everything the child needs is built before fork: after it the child only redirects and execs.
std::vector<std::string> childEnvironment(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // The name is compared with its "=" included, so an override of HOME drops "HOME=/root"
        // but keeps "HOMEPAGE=x".
        bool replaced = false;
        for (const auto& [name, value] : overrides) {
            replaced = replaced || text.starts_with(name + "=");
        }
        if (!replaced) {
            environment.emplace_back(text);
        }
    }
    for (const auto& [name, value] : overrides) {
        environment.push_back(name + "=" + value);
    }
    return environment;
}

// The result points into the strings of `texts`, so these must stay alive and unchanged until
// execve has used it. The null pointer at the end is the terminator execve looks for.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

int portFromBanner(const std::string& line) {
    constexpr std::string_view marker = "127.0.0.1:";
    const size_t at = line.find(marker);
    return at == std::string::npos ? 0 : std::atoi(line.c_str() + at + marker.size());
}

} // namespace

TGatewaySimProcess::TGatewaySimProcess(const std::string& executable,
                                       const std::vector<std::string>& arguments,
                                       const std::vector<std::pair<std::string, std::string>>& environment) {
    std::vector<std::string> argvTexts{executable, "--port", "0"};
    argvTexts.insert(argvTexts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = pointersTo(argvTexts);
    std::vector<std::string> envTexts = childEnvironment(environment);
    std::vector<char*> envp = pointersTo(envTexts);

    std::array<int, 2> output{};
    // Close-on-exec drops both pipe ends in the child, while the copy dup2 makes on its standard
    // output stays open. With the parent's write end closed too, the reader sees the end of the
    // output when the child is gone.
    if (::pipe2(output.data(), O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(output[0]);
        ::close(output[1]);
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        ::execve(executable.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(output[1]);
    reader_ = std::thread([this, fd = output[0]] { readOutput(fd); });

    std::unique_lock lock(mutex_);
    // If execve fails, the child exits without a line, and it is ended_ that ends this wait.
    changed_.wait(lock, [this] { return ended_ || !lines_.empty(); });
    port_ = lines_.empty() ? 0 : portFromBanner(lines_.front());
    if (port_ <= 0) {
        // stop() joins the reader, which takes mutex_ before it finishes, so holding the lock here
        // would deadlock.
        lock.unlock();
        stop();
        throw std::runtime_error("the gateway simulator did not start");
    }
}

TGatewaySimProcess::~TGatewaySimProcess() {
    stop();
}

std::vector<std::string> TGatewaySimProcess::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> TGatewaySimProcess::waitForLines(size_t count) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ended_ || lines_.size() >= count; });
    return lines_;
}

std::string TGatewaySimProcess::certificateFingerprint() const {
    static constexpr std::string_view marker = "SHA-256 ";
    const std::vector<std::string> banner = waitForLines(2);
    // The wait also ends with the process, so there may be fewer than two lines.
    const size_t at = banner.size() < 2 ? std::string::npos : banner[1].find(marker);
    return at == std::string::npos ? std::string() : banner[1].substr(at + marker.size());
}

int TGatewaySimProcess::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        exitStatus_ = status;
        // A later call skips the signal and the wait, and returns the stored status.
        pid_ = -1;
    }
    if (reader_.joinable()) {
        reader_.join();
    }
    return exitStatus_;
}

void TGatewaySimProcess::readOutput(int fd) {
    FILE* stream = ::fdopen(fd, "r");
    if (stream == nullptr) {
        ::close(fd);
    } else {
        std::array<char, 1024> buffer{};
        std::string line;
        while (std::fgets(buffer.data(), buffer.size(), stream) != nullptr) {
            // fgets returns at most 1023 characters at a time, so a longer line is put together
            // from several reads.
            line.append(buffer.data());
            if (line.ends_with('\n')) {
                line.pop_back();
                std::lock_guard lock(mutex_);
                lines_.push_back(std::move(line));
                line.clear();
                changed_.notify_all();
            }
        }
        std::fclose(stream);
    }
    std::lock_guard lock(mutex_);
    // Also reached when fdopen fails, so that waiting callers wake in that case too.
    ended_ = true;
    changed_.notify_all();
}

std::unique_ptr<TGatewaySimProcess> startSimulator(const std::string& executable,
                                                   const std::filesystem::path& dataFolder,
                                                   const std::string& password) {
    return std::make_unique<TGatewaySimProcess>(
        executable, std::vector<std::string>{},
        std::vector<std::pair<std::string, std::string>>{{"XDG_DATA_HOME", dataFolder.string()},
                                                         {"ZENTRIX_SIM_PASSWORD", password}});
}
