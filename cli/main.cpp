// zentrix-cli: the partner road of the tester from a terminal or a CI pipeline.

#include <iostream>
#include <string>
#include <vector>

#include "CliMain.h"

int main(int argc, char** argv) {
    return runCli(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
