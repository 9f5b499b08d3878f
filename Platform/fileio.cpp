/*
 * Reads and writes whole byte blocks over system calls that may stop early or be interrupted by a
 * signal. Failures come back as false or an empty optional with the cause in errno, and the opened
 * descriptor is closed by its owner on every return.
 */
#include "Platform/fileio.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/uniquefd.h"

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return false;
        // Nothing written and no error would loop forever, so it is made a failure with an errno
        // of its own.
        if (written == 0) {
            errno = EIO;
            return false;
        }
        // After 60 of 100 bytes, the next pass writes the other 40.
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

namespace {

/// Everything left to read from fd; none past `limit` bytes (errno EFBIG) or on a failed read.
std::optional<std::string> readToEnd(int fd, std::size_t limit) {
    std::string bytes;
    char buffer[65536];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            return bytes;
        // Subtracting cannot wrap, as bytes never outgrows limit, whereas a sum could. With limit
        // 100 and 80 read, 20 more pass and 21 fail.
        if (static_cast<std::size_t>(got) > limit - bytes.size()) {
            errno = EFBIG;
            return std::nullopt;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

} // namespace

std::optional<std::string> readWholeFile(const std::filesystem::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    return readToEnd(fd.get(), std::string().max_size());
}

std::optional<std::string> readRegularFile(const std::filesystem::path& file, std::size_t limit) {
    // Without blocking: opening a FIFO would otherwise wait for a writer.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd)
        return std::nullopt;
    struct stat status {};
    // Asks about the open descriptor, not the path, so the file checked is the file read.
    if (::fstat(fd.get(), &status) != 0)
        return std::nullopt;
    if (!S_ISREG(status.st_mode)) {
        errno = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        return std::nullopt;
    }
    if (static_cast<std::uintmax_t>(status.st_size) > limit) {
        errno = EFBIG;
        return std::nullopt;
    }
    return readToEnd(fd.get(), limit); // bounded again: the file may grow while it is read
}
