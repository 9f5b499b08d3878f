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
