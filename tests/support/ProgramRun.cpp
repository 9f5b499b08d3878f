/*
 * Runs a program by fork and execve and gathers its exit code and output. The constructor makes
 * one file for each stream, builds the argument and environment arrays and forks; the child
 * redirects its streams into the files. wait() reaps the child, reads both files back and removes
 * them. Files rather than pipes mean that the child never blocks on a reader, however much it
 * writes.
 */
#include "ProgramRun.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FileBytes.h"
#include "Platform/uniquefd.h"

namespace {

// A new file in the working directory, for one stream of the program.
std::string makeOutputFile(const char* pattern) {
    // mkstemp overwrites the six X of the pattern in place, so the string then holds the real
    // path. The descriptor is closed on return and the child opens the file again by name.
    std::string name = (std::filesystem::current_path() / pattern).string();
    const UniqueFd fd(::mkstemp(name.data()));
    if (!fd)
        throw std::runtime_error("cannot make " + name);
    return name;
}

std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::vector<std::string> texts;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // The "=" keeps longer names apart: a change to TZ drops "TZ=UTC" but keeps "TZDIR=/x".
        const bool replaced = std::any_of(changes.begin(), changes.end(), [&](const auto& pair) {
            return text.starts_with(pair.first + "=");
        });
        if (!replaced)
            texts.push_back(text);
    }
    for (const auto& [name, value] : changes)
        texts.push_back(std::string(name).append("=").append(value));
    return texts;
}

// The pointers lead into `texts`, which must stay alive and unchanged until execve; the closing
// null marks the end of the array.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

ProgramRun::ProgramRun(const std::string& executable, const std::vector<std::string>& arguments,
                       const ProgramSetup& setup)
    : outFile_(makeOutputFile("program-out-XXXXXX")), errFile_(makeOutputFile("program-err-XXXXXX")) {
    std::vector<std::string> argumentTexts{executable};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv = pointersTo(argumentTexts);
    std::vector<std::string> environmentTexts = environmentWith(setup.environment);
    std::vector<char*> envp = pointersTo(environmentTexts);

    // Everything that allocates is done before the fork: in the child of a threaded process, an
    // allocator lock held by another thread would never be released.
    pid_ = ::fork();
    if (pid_ == 0) {
        const int out = ::open(outFile_.c_str(), O_WRONLY | O_TRUNC);
        const int err = ::open(errFile_.c_str(), O_WRONLY | O_TRUNC);
        // _exit skips the exit handlers and stdio buffers copied from the parent. A failed set-up
        // or execve thus reaches the test as exit code 127, not as an exception.
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
            ::_exit(127);
        if (setup.fileSizeLimit) {
            const rlimit limit{static_cast<rlim_t>(*setup.fileSizeLimit),
                               static_cast<rlim_t>(*setup.fileSizeLimit)};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                ::_exit(127);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (pid_ < 0)
        throw std::runtime_error("cannot start " + executable);
}

ProgramRun::~ProgramRun() {
    if (pid_ > 0)
        (void)wait();
}

ProgramOutput ProgramRun::wait() {
    ProgramOutput output;
    int status = 0;
    pid_t waited = -1;
    do
        waited = ::waitpid(pid_, &status, 0);
    while (waited < 0 && errno == EINTR);
    // A program ended by a signal, such as SIGXFSZ at the file-size limit, keeps exitCode at -1.
    if (waited == pid_ && WIFEXITED(status))
        output.exitCode = WEXITSTATUS(status);
    // Tells the destructor that nothing is left to reap. Call wait() once only: the files go too,
    // and waitpid takes -1 as any child.
    pid_ = -1;
    output.out = readFileBytes(outFile_);
    output.err = readFileBytes(errFile_);
    std::filesystem::remove(outFile_);
    std::filesystem::remove(errFile_);
    return output;
}

ProgramOutput runProgram(const std::string& executable, const std::vector<std::string>& arguments,
                         const ProgramSetup& setup) {
    return ProgramRun(executable, arguments, setup).wait();
}
