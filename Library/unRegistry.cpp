/*
 * Turns a key path and a value name into registry calls that load, save, list, rename or delete
 * settings. The path is first split into a root and a sub-key; the key is then opened for a read
 * or created for a write, and the value is queried or set through that handle. Between calls
 * nothing is kept: the handle closes when its owner goes out of scope, on a throw too. A missing
 * key or value gives the caller's default, while a store that is locked or damaged throws, so that
 * settings which exist are not taken for unset ones. Error codes become sentences that name the
 * store file.
 */
#include "Library/unRegistry.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "Library/unErrors.h"
#include "Library/unStrings.h"
#include "Platform/ownedptr.h"
#include "Platform/protect.h"
#include "Platform/registry.h"

namespace {

using KeyPtr = OwnedPtr<HKEY__, RegCloseKey>;

// SubKey has no leading root name and may be empty, which means the root itself.
struct ResolvedKey {
    HKEY Root;
    std::string SubKey;
};

// Without any "HKEY_" in it, a path gets the local machine root put in front and then takes the
// same route as a full one: "Software\X" becomes "HKEY_LOCAL_MACHINE\Software\X" and ends as that
// root with SubKey "Software\X".
ResolvedKey resolveKeyPath(std::string path) {
    if (!path.empty() && path.front() == '\\')
        path = chopfront(path, 1);
    if (path.find("HKEY_") == std::string::npos)
        path.insert(0, "HKEY_LOCAL_MACHINE\\");
    // 19 is the length of "HKEY_LOCAL_MACHINE" and its backslash, and 18 below is the same for the
    // current user. A bare root name is shorter than that, so chopfront gives an empty SubKey.
    if (path.find("HKEY_LOCAL_MACHINE") != std::string::npos)
        return {HKEY_LOCAL_MACHINE, chopfront(path, 19)};
    if (path.find("HKEY_CURRENT_USER") != std::string::npos)
        return {HKEY_CURRENT_USER, chopfront(path, 18)};
    return {HKEY_CURRENT_USER, path};
}

// A store's failure in words, naming the store file.
std::string storeProblem(LONG error, HKEY root) {
    const std::string store = "the settings store " + registryStorePath(root).string();
    switch (error) {
    case ERROR_LOCK_VIOLATION:
        return store + " is locked by another program";
    case ERROR_BADDB:
        return store + " is damaged or is not a settings store of this program";
    case ERROR_ACCESS_DENIED:
        return store + " may not be written by this user";
    case ERROR_DISK_FULL:
        return "the disk that holds " + store + " is full";
    case ERROR_NOT_ENOUGH_MEMORY:
        return "there is not enough memory to use " + store;
    case ERROR_BAD_PATHNAME:
        return "the folder of " + store + " cannot be reached";
    case ERROR_CANTOPEN:
        return store + " cannot be opened";
    case ERROR_CANTREAD:
        return store + " cannot be read";
    case ERROR_CANTWRITE:
        return store + " cannot be written";
    // A code without words of its own keeps its number, so the message still tells failures apart.
    default:
        return store + " failed with error " + std::to_string(error);
    }
}

// A store that is there but cannot be read now: locked, damaged, or a file we cannot tell from
// a damaged store. Everything else (no store, no key, no access) reads as nothing stored.
bool isUnreadable(LONG error) {
    return error == ERROR_LOCK_VIOLATION || error == ERROR_CANTREAD || error == ERROR_NOT_ENOUGH_MEMORY ||
           error == ERROR_BADDB;
}

ERegistryException invalidDataType(const std::string& name) {
    return ERegistryException("Invalid data type for '" + name + "'");
}

ERegistryException failedToSetData(const std::string& name, std::string reason) {
    return ERegistryException("Failed to set data for '" + name + "'", std::move(reason));
}

// The reason goes in twice: inside the full message, and alone for a caller that words its own.
ERegistryUnreadable cannotRead(const std::string& name, LONG error, HKEY root) {
    const std::string reason = storeProblem(error, root);
    return ERegistryUnreadable("Cannot read '" + name + "': " + reason, reason);
}

// Why a protected value does not open, in words, naming the key file.
ERegistryUndecryptable cannotDecrypt(const std::string& name) {
    const std::filesystem::path keyFile = protectKeyPath();
    std::error_code error;
    std::string why;
    // With the error_code argument a failing check does not throw, which would replace the error
    // being built here.
    if (!std::filesystem::exists(keyFile, error))
        why = " is missing";
    else if (access(keyFile.c_str(), R_OK) != 0)
        why = " cannot be read: " + std::string(std::strerror(errno));
    else
        why = " holds another key, or the stored value is damaged";
    const std::string reason =
        "the stored password cannot be decrypted (key file " + keyFile.string() + why + ")";
    return ERegistryUndecryptable("Cannot read '" + name + "': " + reason, reason);
}

// The outcome of opening or creating a key. Handle is empty exactly when Error is not
// ERROR_SUCCESS; Root stays so that a failure can name the store it came from.
struct OpenedKey {
    KeyPtr Handle;
    HKEY Root = nullptr;
    LONG Error = ERROR_SUCCESS;
};

OpenedKey openKey(const std::string& key) {
    ResolvedKey target = resolveKeyPath(key);
    HKEY opened = nullptr;
    const LONG error = RegOpenKeyExA(target.Root, target.SubKey.c_str(), 0, KEY_ALL_ACCESS, &opened);
    return {KeyPtr(error == ERROR_SUCCESS ? opened : nullptr), target.Root, error};
}

// Unlike openKey, makes the key when it is missing, so only the writing functions go through here.
OpenedKey createKey(const std::string& key) {
    ResolvedKey target = resolveKeyPath(key);
    HKEY opened = nullptr;
    const LONG error = RegCreateKeyExA(target.Root, target.SubKey.c_str(), 0, nullptr,
                                       REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &opened, nullptr);
    return {KeyPtr(error == ERROR_SUCCESS ? opened : nullptr), target.Root, error};
}

// The key to read from, or none when nothing can be stored there; throws when the store holds
// settings that cannot be read now.
KeyPtr keyToRead(const std::string& key, const std::string& name) {
    OpenedKey opened = openKey(key);
    // Other failures, such as a missing key, fall through and return an empty handle, which
    // callers answer with their default.
    if (!opened.Handle && isUnreadable(opened.Error))
        throw cannotRead(name, opened.Error, opened.Root);
    return std::move(opened.Handle);
}

// The key to write to; throws "Failed to set data" with the reason when there is none.
KeyPtr keyToWrite(const std::string& key, const std::string& name) {
    OpenedKey opened = createKey(key);
    if (!opened.Handle)
        throw failedToSetData(name, storeProblem(opened.Error, opened.Root));
    return std::move(opened.Handle);
}

// Data holds the raw bytes as stored, so a text still has its closing NUL; textUpToNul takes it
// off.
struct StoredValue {
    DWORD Type = REG_NONE;
    std::string Data;
};

// Type and data of a value; nothing when it is missing, empty or unreadable. The size can
// change between the two queries when another copy writes, so a short buffer is retried.
std::optional<StoredValue> queryValue(HKEY key, HKEY root, const std::string& name,
                                      bool (*acceptable)(DWORD)) {
    StoredValue value;
    DWORD size = 0;
    // With no buffer given, this call only reports the type and the size in bytes.
    const LONG error = RegQueryValueExA(key, name.c_str(), nullptr, &value.Type, nullptr, &size);
    if (isUnreadable(error))
        throw cannotRead(name, error, root);
    if (error != ERROR_SUCCESS || size == 0)
        return std::nullopt;
    // Checked before any data is fetched, so a value of the wrong type throws whatever its length.
    if (!acceptable(value.Type))
        throw invalidDataType(name);
    // If a value of 10 bytes grows to 14 after the size query, the read gives ERROR_MORE_DATA and
    // leaves the needed length in size; the next pass then has a buffer of 14.
    for (int attempt = 0; attempt < 3; ++attempt) {
        value.Data.assign(size, '\0');
        LONG result = RegQueryValueExA(key, name.c_str(), nullptr, &value.Type,
                                       reinterpret_cast<LPBYTE>(value.Data.data()), &size);
        if (result == ERROR_MORE_DATA)
            continue;
        if (isUnreadable(result))
            throw cannotRead(name, result, root);
        if (result != ERROR_SUCCESS || size == 0)
            return std::nullopt;
        // The type was read again together with the data, and another writer may have changed it
        // since the first check.
        if (!acceptable(value.Type))
            throw invalidDataType(name);
        // The value may have shrunk since it was measured, so the unused end of the buffer is cut
        // off.
        value.Data.resize(size);
        return value;
    }
    // Three short buffers in a row count as no value, which bounds the loop against a busy writer.
    return std::nullopt;
}

bool isText(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ;
}

bool isTextOrBinary(DWORD type) {
    return isText(type) || type == REG_BINARY;
}

// "ab\0cd" gives "ab". Without a NUL, find returns npos and substr keeps the whole text, so an
// unterminated value reads too.
std::string textUpToNul(const std::string& data) {
    return data.substr(0, data.find('\0'));
}

std::string orDefault(const std::string& stored, const std::string& default_) {
    return stored.empty() ? default_ : stored;
}

void writeValue(HKEY key, HKEY root, const std::string& name, DWORD type, const std::string& data) {
    // The size is narrowed to a DWORD below; a text of 4294967296 bytes would otherwise be passed
    // on as length 0.
    if (data.size() > std::numeric_limits<DWORD>::max())
        throw failedToSetData(name, "the value is too long");
    const LONG error = RegSetValueExA(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                                      static_cast<DWORD>(data.size()));
    if (error != ERROR_SUCCESS)
        throw failedToSetData(name, storeProblem(error, root));
}

} // namespace

std::string vtLoadFromreg(const std::string& key, const std::string& name, const std::string& default_) {
    KeyPtr handle = keyToRead(key, name);
    if (!handle)
        return default_;
    // The path is resolved again only for its root, which queryValue needs to name the store in an
    // error.
    std::optional<StoredValue> value = queryValue(handle.get(), resolveKeyPath(key).Root, name, isText);
    return orDefault(value ? textUpToNul(value->Data) : std::string(), default_);
}

void vtSaveToreg(const std::string& key, const std::string& name, const std::string& s) {
    KeyPtr handle = keyToWrite(key, name);
    std::string data = s;
    // The terminator is part of a REG_SZ value's data. It also makes an empty text one byte long,
    // yet loading that still gives the default, through orDefault.
    data.push_back('\0');
    writeValue(handle.get(), resolveKeyPath(key).Root, name, REG_SZ, data);
}

std::string vtLoadProtectedFromreg(const std::string& key, const std::string& name,
                                   const std::string& default_) {
    KeyPtr handle = keyToRead(key, name);
    if (!handle)
        return default_;
    // Text is accepted beside binary so that a password saved plain by vtSaveToreg can still be
    // loaded; the type decides below whether it needs decrypting.
    std::optional<StoredValue> value =
        queryValue(handle.get(), resolveKeyPath(key).Root, name, isTextOrBinary);
    if (!value)
        return default_;
    if (isText(value->Type))
        return orDefault(textUpToNul(value->Data), default_);
    // Never an empty password in its place: a Save would write over the one stored.
    std::optional<std::string> plain = unprotectData(value->Data);
    if (!plain)
        throw cannotDecrypt(name);
    // A value that decrypts to an empty text counts as unset, as a plain one does.
    return orDefault(*plain, default_);
}

void vtSaveProtectedToreg(const std::string& key, const std::string& name, const std::string& s) {
    KeyPtr handle = keyToWrite(key, name);
    std::string whyNot;
    // Protecting comes before writing, so when it fails the value already stored stays as it was.
    std::optional<std::string> blob = protectData(s, &whyNot);
    if (!blob)
        throw failedToSetData(name, whyNot);
    writeValue(handle.get(), resolveKeyPath(key).Root, name, REG_BINARY, *blob);
}

void vtSaveDwordToreg(const std::string& key, const std::string& name, uint32_t value) {
    KeyPtr handle = keyToWrite(key, name);
    // Little-endian, as the platform keeps a DWORD.
    std::string data;
    // 0x01020304 is stored as the bytes 04 03 02 01; vtLoadDwordFromreg puts them together in the
    // opposite order.
    for (int shift = 0; shift < 32; shift += 8)
        data.push_back(static_cast<char>((value >> shift) & 0xFFU));
    writeValue(handle.get(), resolveKeyPath(key).Root, name, REG_DWORD, data);
}

uint32_t vtLoadDwordFromreg(const std::string& key, const std::string& name, uint32_t default_) {
    KeyPtr handle = keyToRead(key, name);
    if (!handle)
        return default_;
    std::optional<StoredValue> value = queryValue(handle.get(), resolveKeyPath(key).Root, name,
                                                  [](DWORD type) { return type == REG_DWORD; });
    if (!value)
        return default_;
    // A DWORD of another length is malformed, and the loop below reads indexes 3 to 0 without
    // further checks.
    if (value->Data.size() != 4)
        throw invalidDataType(name);
    uint32_t number = 0;
    // Starts at the highest byte: 04 03 02 01 builds 0x01, 0x0102, 0x010203, then 0x01020304. The
    // cast to unsigned char matters, since a negative char such as 0x80 would set all the higher
    // bits.
    for (int index = 3; index >= 0; --index)
        number = (number << 8U) | static_cast<unsigned char>(value->Data[static_cast<size_t>(index)]);
    return number;
}

bool vtKeyExists(const std::string& key) {
    // The key also stands in for the value name, as an error needs something to call what could
    // not be read.
    return static_cast<bool>(keyToRead(key, key));
}

std::vector<std::string> vtListSubkeys(const std::string& key) {
    std::vector<std::string> names;
    KeyPtr handle = keyToRead(key, key);
    if (!handle)
        return names;
    std::string name(256, '\0');
    for (DWORD index = 0;; ++index) {
        // Set anew on every pass, because the call overwrites it with the length of the name it
        // returned.
        auto size = static_cast<DWORD>(name.size());
        const LONG error =
            RegEnumKeyExA(handle.get(), index, name.data(), &size, nullptr, nullptr, nullptr, nullptr);
        if (error == ERROR_MORE_DATA) {
            name.assign(size + 1, '\0');
            // Cancels the loop's ++index so that the same sub-key is asked for again with the
            // larger buffer. At index 0 the unsigned value wraps to its maximum and back to 0.
            --index;
            continue;
        }
        if (error == ERROR_NO_MORE_ITEMS)
            return names;
        if (error != ERROR_SUCCESS)
            throw cannotRead(key, error, resolveKeyPath(key).Root);
        // The buffer is reused and longer than most names, so exactly size bytes are copied.
        names.emplace_back(name.data(), size);
    }
}

void vtRenameKey(const std::string& key, const std::string& newName) {
    const ResolvedKey target = resolveKeyPath(key);
    const LONG error = RegRenameKey(target.Root, target.SubKey.c_str(), newName.c_str());
    if (error == ERROR_SUCCESS)
        return;
    // Codes about the key are worded here before storeProblem sees the rest. ERROR_BAD_PATHNAME
    // needs this most: here it means a bad new name, but storeProblem would blame the store's
    // folder.
    std::string reason;
    if (error == ERROR_FILE_NOT_FOUND)
        reason = "it is not there";
    else if (error == ERROR_ALREADY_EXISTS)
        reason = "'" + newName + "' is taken";
    else if (error == ERROR_BAD_PATHNAME)
        reason = "'" + newName + "' is not a name a key can have";
    else
        reason = storeProblem(error, target.Root);
    throw ERegistryException("Failed to rename '" + key + "'", reason);
}

void vtDeleteKey(const std::string& key) {
    const ResolvedKey target = resolveKeyPath(key);
    // An empty path would empty the whole root.
    if (target.SubKey.empty())
        throw ERegistryException("Failed to delete '" + key + "'", "a root is never deleted");
    const LONG error = RegDeleteTreeA(target.Root, target.SubKey.c_str());
    // A key that is already gone is the wanted result, so deleting twice succeeds.
    if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND)
        throw ERegistryException("Failed to delete '" + key + "'", storeProblem(error, target.Root));
}

std::string vtSetAsideDamagedStore(const std::string& key) {
    // Only the root matters, since a root's settings share one store; the sub-key is ignored.
    const HKEY root = resolveKeyPath(key).Root;
    std::filesystem::path keptAs;
    const LONG error = registrySetAsideDamagedStore(root, keptAs);
    if (error != ERROR_SUCCESS)
        throw ERegistryException("Failed to set the damaged settings store aside", storeProblem(error, root));
    return keptAs.string();
}
