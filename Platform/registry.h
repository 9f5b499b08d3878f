#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "Platform/wintypes.h"

// The settings store that stands in for the system registry: keys and typed values kept in
// one SQLite file per root. HKEY_CURRENT_USER lives in $XDG_CONFIG_HOME/Vantry/registry.db
// (mode 0600), HKEY_LOCAL_MACHINE in /etc/xdg/Vantry/registry.db (writable by root only;
// ZENTRIX_MACHINE_CONFIG_DIR replaces /etc/xdg). Key paths use "\" between names, which
// compare without regard to ASCII case. Every write is one transaction.

struct HKEY__; // NOLINT(bugprone-reserved-identifier): the platform API's own name
/// An open key, or one of the two roots below.
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LPSECURITY_ATTRIBUTES = void*;

inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(uintptr_t{0x80000001});
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(uintptr_t{0x80000002});

inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

/// Opens an existing key below `hKey` (a root or an open key). Never creates anything.
/// Fails with ERROR_FILE_NOT_FOUND for a missing key, ERROR_ACCESS_DENIED when the store
/// cannot be written and write access is asked for, ERROR_BADDB for a file that is damaged or
/// not a store of ours (left untouched) and ERROR_LOCK_VIOLATION when the store stays locked.
[[nodiscard]] LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                                 PHKEY phkResult);

/// Opens a key below `hKey`, creating the store and every missing key on the path.
/// `lpdwDisposition` (optional) tells whether the last key was created or already there.
[[nodiscard]] LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                                   REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                   PHKEY phkResult, LPDWORD lpdwDisposition);

/// Reads a value's type and data. With `lpData` null only the type and size are returned;
/// a buffer that is too small gives ERROR_MORE_DATA and the size needed in `*lpcbData`.
[[nodiscard]] LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                                    LPBYTE lpData, LPDWORD lpcbData);

/// Writes a value with its type, replacing what was there, in one transaction.
[[nodiscard]] LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType,
                                  const BYTE* lpData, DWORD cbData);

/// Names the `dwIndex`th key directly below `hKey`, in the order of the names (ASCII case
/// ignored), into `lpName`, which holds `*lpcchName` bytes with the NUL. Gives
/// ERROR_NO_MORE_ITEMS past the last one and ERROR_MORE_DATA, with the length needed (without
/// the NUL) in `*lpcchName`, when the buffer is short. The class and time are not kept: asking
/// for them gives ERROR_INVALID_PARAMETER.
[[nodiscard]] LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName,
                                 LPDWORD lpReserved, LPSTR lpClass, LPDWORD lpcchClass,
                                 LPVOID lpftLastWriteTime);

/// Deletes the key `lpSubKey` below `hKey` with every key and value below it, in one
/// transaction; with no sub-key (null or empty) it empties `hKey` of its keys and values and keeps
/// it. ERROR_FILE_NOT_FOUND when the key is not there.
[[nodiscard]] LONG RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey);

/// Gives the key `lpSubKeyName` below `hKey` the new last name `lpNewKeyName` (one name, no
/// "\"), keeping its values and the keys below it, in one transaction. A name that differs only
/// in case renames in place; another key of the new name gives ERROR_ALREADY_EXISTS.
[[nodiscard]] LONG RegRenameKey(HKEY hKey, LPCSTR lpSubKeyName, LPCSTR lpNewKeyName);

/// Closes an open key. Closing a root is a no-op; an unknown handle gives ERROR_INVALID_HANDLE.
LONG RegCloseKey(HKEY hKey);

/// The store file behind a root (HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE) as the environment
/// places it now; empty for any other handle.
[[nodiscard]] std::filesystem::path registryStorePath(HKEY root);

/// When the store behind `root` is damaged or is no store of ours, renames it beside itself
/// (registry.db.damaged-<date>-<time>) and names the copy in `keptAs`, so that the next write
/// makes a fresh store; a store that reads whole, is locked, or is not there is left as it is
/// (`keptAs` empty).
[[nodiscard]] LONG registrySetAsideDamagedStore(HKEY root, std::filesystem::path& keptAs);

/// How long an operation waits for another copy's lock before it fails (default 10 s).
void registrySetBusyTimeout(std::chrono::milliseconds timeout);

/// While it lives, the store operations of this thread wait for another copy's lock until
/// `total` from now, all together, rather than each for the full busy timeout. Limits nest;
/// the nearest deadline holds.
class RegistryWaitLimit final {
public:
    explicit RegistryWaitLimit(std::chrono::milliseconds total);
    ~RegistryWaitLimit();
    RegistryWaitLimit(const RegistryWaitLimit&) = delete;
    RegistryWaitLimit& operator=(const RegistryWaitLimit&) = delete;

private:
    std::optional<std::chrono::steady_clock::time_point> Previous;
};
