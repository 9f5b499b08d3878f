/*
 * Takes an advisory file lock by retrying a non-blocking flock until it succeeds, fails or the
 * deadline passes.
 */
#include "Platform/filelock.h"

#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>

namespace {

// flock has no timed form; a short poll is cheap next to the exchanges a holder waits out.
constexpr std::chrono::milliseconds PollInterval{50};

} // namespace

int TFileLock::acquire(const std::filesystem::path& file, std::chrono::milliseconds wait,
                       const std::function<void()>& onWait) {
    // A lock still held here on the same file would block the new descriptor until the deadline.
    release();
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd)
        return errno;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool told = false;
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return errno;
        // Checked after a try, so a zero wait still makes one attempt.
        if (std::chrono::steady_clock::now() >= deadline)
            return EWOULDBLOCK;
        if (!told && onWait)
            onWait();
        told = true;
        std::this_thread::sleep_for(PollInterval);
    }
    // Earlier returns close the local descriptor, leaving held() false.
    Fd = std::move(fd);
    return 0;
}
