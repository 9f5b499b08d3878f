#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include "Platform/uniquefd.h"

/// An exclusive lock (flock) on a file, held until release() or destruction. flock belongs to
/// the open file, so two holders in one process exclude each other as two processes do.
class TFileLock final {
public:
    TFileLock() = default;

    /// Takes the lock of `file` (created with mode 0600 when missing; a symbolic link is refused),
    /// waiting up to `wait` while another holder has it; `onWait` hears once that it must wait.
    /// Returns 0, EWOULDBLOCK when the wait ran out, or the errno of the open or lock that failed.
    [[nodiscard]] int acquire(const std::filesystem::path& file, std::chrono::milliseconds wait,
                              const std::function<void()>& onWait = {});

    void release() { Fd.reset(); }
    [[nodiscard]] bool held() const { return Fd.valid(); }

private:
    UniqueFd Fd;
};
