// zentrix-cli: the partner road of the tester from a terminal or a CI pipeline.

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "CliMain.h"
#include "Library/unStrings.h"

int main(int argc, char** argv) {
    // A file-size limit must make a log write fail with EFBIG, not kill the run.
    std::signal(SIGXFSZ, SIG_IGN);
    // The source is seeded by the millisecond: runs started together (CI jobs) must still draw
    // their own message and session ids.
    RandSeed ^= static_cast<uint32_t>(::getpid()) * 2654435761U;
    return runCli(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
