// How long zentrix-cli runs against servers that keep a request alive without end: interim
// (1xx) answers every 0.5 s, and a body dripped one byte every 0.9 s. Each wait for data is far
// shorter than --timeout 3, so only --max-time (and the layer's limit on interim answers) ends
// them. Prints the wall time of each; exits 1 if one ran past --max-time by more than a margin
// or did not fail with exit status 3.

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "ProgramRun.h"
#include "ScriptedServer.h"
#include "TempWorkingDir.h"

namespace {

using namespace std::chrono_literals;

constexpr int kMaxTimeSeconds = 10;
constexpr double kMarginSeconds = 2.0;

ConnectionScript everyWhile(const std::string& head, const std::string& bytes,
                            std::chrono::milliseconds pause) {
    ConnectionScript script{script::readRequest(), script::send(head)};
    for (int i = 0; i < 1000; ++i) {
        script.push_back(script::send(bytes));
        script.push_back(script::pause(pause));
    }
    return script;
}

bool measure(const char* name, const ConnectionScript& script) {
    const TTempWorkingDir workDir;
    ScriptedServer server({script});
    const auto start = std::chrono::steady_clock::now();
    const ProgramOutput run =
        runProgram(ZENTRIX_CLI_EXE,
                   {"send", "--sending-url", server.url("/receiver"), "--password-env", "PW", "--no-log",
                    "--timeout", "3", "--max-time", std::to_string(kMaxTimeSeconds)},
                   {{{"PW", "pw"}}, std::nullopt});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const bool bounded = run.exitCode == 3 && seconds <= kMaxTimeSeconds + kMarginSeconds;
    std::printf("%-40s %6.2f s  exit %d  %s\n  %s", name, seconds, run.exitCode,
                bounded ? "ok" : "NOT BOUNDED", run.out.c_str());
    return bounded;
}

} // namespace

int main() {
    try {
        std::printf("zentrix-cli send --timeout 3 --max-time %d\n", kMaxTimeSeconds);
        bool bounded =
            measure("100 Continue every 0.5 s", everyWhile("", "HTTP/1.1 100 Continue\r\n\r\n", 500ms));
        bounded &= measure("body dripped a byte every 0.9 s",
                           everyWhile("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", "x", 900ms));
        return bounded ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_cli_time: %s\n", error.what());
        return 1;
    }
}
