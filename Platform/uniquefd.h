#pragma once

#include <utility>

#include <unistd.h>

/// Owns a file descriptor and closes it when it goes out of scope.
class UniqueFd final {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : Fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : Fd(std::exchange(other.Fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other)
            reset(std::exchange(other.Fd, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const { return Fd; }
    [[nodiscard]] bool valid() const { return Fd >= 0; }
    explicit operator bool() const { return valid(); }

    /// Gives up ownership without closing, e.g. to close it by hand and check the result.
    [[nodiscard]] int release() { return std::exchange(Fd, -1); }

    void reset(int fd = -1) {
        if (Fd >= 0)
            ::close(Fd);
        Fd = fd;
    }

private:
    int Fd = -1;
};
