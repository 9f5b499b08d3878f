#pragma once

// Reading and writing files: the loops the system calls need, written once.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

/// Writes all of `bytes` to `fd`, again after a signal or a short write. False on the first
/// failure, with errno telling why.
[[nodiscard]] bool writeAll(int fd, std::string_view bytes);

/// The whole content of `file` as bytes; none when it cannot be opened or read (errno tells why).
[[nodiscard]] std::optional<std::string> readWholeFile(const std::filesystem::path& file);

/// The whole content of `file` if it is a regular file of at most `limit` bytes. Anything else
/// fails at once, without waiting for a writer or reading without end: errno is EISDIR for a
/// folder, EINVAL for anything else that is not a regular file (a device, a FIFO, a socket),
/// EFBIG for a larger file, or what opening or reading it failed with.
[[nodiscard]] std::optional<std::string> readRegularFile(const std::filesystem::path& file,
                                                         std::size_t limit);
