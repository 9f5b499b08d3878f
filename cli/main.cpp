// zentrix-cli: the partner road of the tester from a terminal or a CI pipeline.

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "CliMain.h"

int main(int argc, char** argv) {
    // A file-size limit must make a log write fail with EFBIG, not kill the run.
    std::signal(SIGXFSZ, SIG_IGN);
    return runCli(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
