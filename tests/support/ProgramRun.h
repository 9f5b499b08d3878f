#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

/// How a program run by a test ended and what it wrote.
struct ProgramOutput {
    int exitCode = -1; // -1 when it did not exit normally
    std::string out;
    std::string err;
};

/// What a test changes for the program it starts.
struct ProgramSetup {
    /// Added to this process's environment, replacing variables of the same names.
    std::vector<std::pair<std::string, std::string>> environment;
    /// A file-size limit (ulimit -f) in bytes; its standard output and error count against it.
    std::optional<off_t> fileSizeLimit;
};

/// A program started in the working directory with its standard output and error going to files
/// there; wait() collects them. The destructor waits for a program nobody waited for.
class ProgramRun final {
public:
    ProgramRun(const std::string& executable, const std::vector<std::string>& arguments,
               const ProgramSetup& setup = {});
    ~ProgramRun();
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    ProgramOutput wait();

private:
    pid_t pid_ = -1;
    std::string outFile_;
    std::string errFile_;
};

/// Starts the program and waits for it.
ProgramOutput runProgram(const std::string& executable, const std::vector<std::string>& arguments,
                         const ProgramSetup& setup = {});
