#pragma once

#include <filesystem>

#include <sys/types.h>

// Where the current user's settings and data live, after the XDG base directory rules.

/// $XDG_CONFIG_HOME, or ~/.config when that is unset, empty or not absolute.
[[nodiscard]] std::filesystem::path userConfigHome();

/// $XDG_DATA_HOME, or ~/.local/share when that is unset, empty or not absolute.
[[nodiscard]] std::filesystem::path userDataHome();

/// $XDG_RUNTIME_DIR; when that is unset or not absolute, /run/user/<uid> if it is this user's
/// folder, else a private folder /tmp/vantry-<uid> of this user, made when missing. Empty when
/// none can be had (the fallback is another user's or cannot be made).
[[nodiscard]] std::filesystem::path userRuntimeDir();

/// Creates `folder` and every missing folder above it with exactly `mode`. Folders that
/// already exist are left as they are. Returns 0, or the errno of the step that failed.
[[nodiscard]] int makeFolders(const std::filesystem::path& folder, mode_t mode);

/// makeFolders with 0700, and `folder` itself made 0700 when it was found open to others.
/// Returns 0, or the errno of the step that failed (EPERM for another user's open folder).
[[nodiscard]] int makePrivateFolder(const std::filesystem::path& folder);
