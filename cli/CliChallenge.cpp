/*
 * Finds the gateway simulator's program and runs it as a child process for as long as a
 * TChallengeSimulator lives. The constructor sends the child's standard output to a log file and
 * then reads that file again and again until its first two lines give the port and the
 * certificate's fingerprint. Only then does the object exist, so its address and fingerprint can
 * be used at once. `Pid` tells whether there is a child to stop: it is positive from the fork
 * until the child has been waited for, and -1 otherwise.
 */
#include "CliChallenge.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/uniquefd.h"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view PortMarker = "127.0.0.1:";
constexpr std::string_view FingerprintMarker = "SHA-256 ";
// The error thrown when this runs out spells out "10 s", so the two have to change together.
constexpr auto StartLimit = 10s;

// A folder can pass the X_OK test as well, hence the check for a regular file.
bool isProgram(const std::filesystem::path& path) {
    return !path.empty() && ::access(path.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(path);
}

// The start-up lines: the first names the address and port, the second the certificate.
bool readBanner(const std::filesystem::path& log, int& port, std::string& fingerprint) {
    std::ifstream in(log);
    std::string first;
    std::string second;
    // A missing file or line only means "not yet": the caller tries again with the file opened
    // anew.
    if (!std::getline(in, first) || !std::getline(in, second))
        return false;
    const size_t at = first.find(PortMarker);
    const size_t mark = second.find(FingerprintMarker);
    if (at == std::string::npos || mark == std::string::npos)
        return false;
    port = std::atoi(first.c_str() + at + PortMarker.size());
    fingerprint = second.substr(mark + FingerprintMarker.size());
    while (!fingerprint.empty() && (fingerprint.back() == ' ' || fingerprint.back() == '\r'))
        fingerprint.pop_back();
    return port > 0 && !fingerprint.empty();
}

} // namespace

const std::vector<std::string>& simulatorFaults() {
    // As the simulator's --help lists them; a test keeps the two lists alike.
    static const std::vector<std::string> faults = {"receipt-rejected",
                                                    "receipt-other-id",
                                                    "report-missing",
                                                    "report-duplicate",
                                                    "report-other-id",
                                                    "confirm-ignored",
                                                    "xml-malformed",
                                                    "namespace-wrong",
                                                    "schema-violation",
                                                    "status-500",
                                                    "slow"};
    return faults;
}

std::filesystem::path gatewaySimulatorProgram() {
    // A variable that is set decides alone: if it names no program the result is empty, and the
    // places below are not tried.
    if (const char* named = std::getenv("ZENTRIX_GATEWAY_SIM"); named != nullptr && *named != '\0')
        return isProgram(named) ? std::filesystem::path(named) : std::filesystem::path();
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return {};
    // For /b/cli/zentrix-cli these are /b/cli/zentrix-gateway-sim and then
    // /b/tools/gateway-sim/zentrix-gateway-sim.
    for (const std::filesystem::path& candidate :
         {self.parent_path() / "zentrix-gateway-sim",
          self.parent_path().parent_path() / "tools" / "gateway-sim" / "zentrix-gateway-sim"})
        if (isProgram(candidate))
            return candidate;
    return {};
}

TChallengeSimulator::TChallengeSimulator(const std::filesystem::path& program,
                                         const std::filesystem::path& folder, const std::string& partner,
                                         const std::string& password,
                                         const std::vector<std::string>& arguments) {
    const std::filesystem::path log = folder / "simulator.log";
    // O_TRUNC matters when a folder is used again: an old log would hand readBanner the port of a
    // simulator that has gone. The folder itself must exist.
    UniqueFd output(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!output)
        throw std::runtime_error("cannot write the simulator's log " + log.string());
    // Port 0 lets the system choose a free port, which is why it has to be read from the log.
    std::vector<std::string> words{program.string(), "--port", "0", "--partner-name", partner};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    // argv points into the strings of `words`, which must not change from here to the execve;
    // execve also needs the null pointer at the end.
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    // The password goes by the environment, never on a command line others can read.
    std::vector<std::string> environment{"XDG_DATA_HOME=" + (folder / "data").string(),
                                         "ZENTRIX_SIM_PASSWORD=" + password};
    // The rest of the environment is passed on, without inherited values of the two variables set
    // above, so that each occurs once.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (!text.starts_with("XDG_DATA_HOME=") && !text.starts_with("ZENTRIX_SIM_PASSWORD="))
            environment.emplace_back(text);
    }
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    // All memory is allocated before the fork, so the child only calls dup2, execve and _exit. If
    // execve fails, the child ends with 127, and the loop below reports it as ended at its start.
    Pid = ::fork();
    if (Pid < 0)
        throw std::runtime_error(std::string("cannot start the simulator: ") + std::strerror(errno));
    if (Pid == 0) {
        ::dup2(output.get(), STDOUT_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    const auto giveUp = std::chrono::steady_clock::now() + StartLimit;
    while (!readBanner(log, Port, Fingerprint)) {
        int status = 0;
        if (::waitpid(Pid, &status, WNOHANG) == Pid) {
            // The child has been waited for, so its number may be given to another process and
            // must not be signalled any more.
            Pid = -1;
            throw std::runtime_error("the simulator " + program.string() + " ended at its start (see " +
                                     log.string() + ")");
        }
        if (std::chrono::steady_clock::now() >= giveUp) {
            // A constructor that throws gets no destructor call, so the child has to be stopped
            // here.
            stop();
            throw std::runtime_error("the simulator " + program.string() + " did not start within 10 s");
        }
        std::this_thread::sleep_for(20ms);
    }
}

TChallengeSimulator::~TChallengeSimulator() {
    stop();
}

void TChallengeSimulator::stop() {
    if (Pid <= 0)
        return;
    ::kill(Pid, SIGTERM);
    int status = 0;
    // A signal can interrupt the wait, which is then taken up again; without a completed wait the
    // child would stay behind as a zombie.
    while (::waitpid(Pid, &status, 0) < 0 && errno == EINTR) {
    }
    Pid = -1;
}
