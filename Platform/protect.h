#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Per-user data protection: AES-256-GCM under a random key that only the current user can
// read, kept in $XDG_DATA_HOME/Vantry/ (folder 0700, file 0600) and made on first use. A key
// file found readable by others is made 0600 before it is used.
// A protected blob is a format marker, a fresh nonce, the ciphertext and the tag. Nothing
// here ever asks the user anything.

/// `plain` protected for the current user; nothing when no key can be read or made, and then
/// `whyNot` (when given) says why in words, with the path and the system's reason.
[[nodiscard]] std::optional<std::string> protectData(std::string_view plain, std::string* whyNot = nullptr);

/// The bytes that protectData was given; nothing for a blob made under another key, a
/// blob with any byte changed, or when the user has no key yet (none is made then).
[[nodiscard]] std::optional<std::string> unprotectData(std::string_view blob);

/// The key file as the environment places it now; empty when there is no home folder.
[[nodiscard]] std::filesystem::path protectKeyPath();
