#include "Library/unRegistry.h"

#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "Library/unErrors.h"
#include "Library/unStrings.h"
#include "Platform/ownedptr.h"
#include "Platform/protect.h"
#include "Platform/registry.h"

namespace {

using KeyPtr = OwnedPtr<HKEY__, RegCloseKey>;

struct ResolvedKey {
    HKEY Root;
    std::string SubKey;
};

ResolvedKey resolveKeyPath(std::string path) {
    if (!path.empty() && path.front() == '\\')
        path = chopfront(path, 1);
    if (path.find("HKEY_") == std::string::npos)
        path.insert(0, "HKEY_LOCAL_MACHINE\\");
    if (path.find("HKEY_LOCAL_MACHINE") != std::string::npos)
        return {HKEY_LOCAL_MACHINE, chopfront(path, 19)};
    if (path.find("HKEY_CURRENT_USER") != std::string::npos)
        return {HKEY_CURRENT_USER, chopfront(path, 18)};
    return {HKEY_CURRENT_USER, path};
}

ERegistryException invalidDataType(const std::string& name) {
    return ERegistryException("Invalid data type for '" + name + "'");
}

ERegistryException failedToSetData(const std::string& name) {
    return ERegistryException("Failed to set data for '" + name + "'");
}

KeyPtr openKey(const std::string& key) {
    ResolvedKey target = resolveKeyPath(key);
    HKEY opened = nullptr;
    if (RegOpenKeyExA(target.Root, target.SubKey.c_str(), 0, KEY_ALL_ACCESS, &opened) != ERROR_SUCCESS)
        return nullptr;
    return KeyPtr(opened);
}

KeyPtr createKey(const std::string& key) {
    ResolvedKey target = resolveKeyPath(key);
    HKEY opened = nullptr;
    if (RegCreateKeyExA(target.Root, target.SubKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &opened, nullptr) != ERROR_SUCCESS)
        return nullptr;
    return KeyPtr(opened);
}

struct StoredValue {
    DWORD Type = REG_NONE;
    std::string Data;
};

// Type and data of a value; nothing when it is missing, empty or unreadable. The size can
// change between the two queries when another copy writes, so a short buffer is retried.
std::optional<StoredValue> queryValue(HKEY key, const std::string& name, bool (*acceptable)(DWORD)) {
    StoredValue value;
    DWORD size = 0;
    if (RegQueryValueExA(key, name.c_str(), nullptr, &value.Type, nullptr, &size) != ERROR_SUCCESS ||
        size == 0)
        return std::nullopt;
    if (!acceptable(value.Type))
        throw invalidDataType(name);
    for (int attempt = 0; attempt < 3; ++attempt) {
        value.Data.assign(size, '\0');
        LONG result = RegQueryValueExA(key, name.c_str(), nullptr, &value.Type,
                                       reinterpret_cast<LPBYTE>(value.Data.data()), &size);
        if (result == ERROR_MORE_DATA)
            continue;
        if (result != ERROR_SUCCESS || size == 0)
            return std::nullopt;
        if (!acceptable(value.Type))
            throw invalidDataType(name);
        value.Data.resize(size);
        return value;
    }
    return std::nullopt;
}

bool isText(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ;
}

bool isTextOrBinary(DWORD type) {
    return isText(type) || type == REG_BINARY;
}

std::string textUpToNul(const std::string& data) {
    return data.substr(0, data.find('\0'));
}

std::string orDefault(const std::string& stored, const std::string& default_) {
    return stored.empty() ? default_ : stored;
}

void writeValue(HKEY key, const std::string& name, DWORD type, const std::string& data) {
    if (data.size() > std::numeric_limits<DWORD>::max() ||
        RegSetValueExA(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                       static_cast<DWORD>(data.size())) != ERROR_SUCCESS)
        throw failedToSetData(name);
}

} // namespace

std::string vtLoadFromreg(const std::string& key, const std::string& name, const std::string& default_) {
    KeyPtr handle = openKey(key);
    if (!handle)
        return default_;
    std::optional<StoredValue> value = queryValue(handle.get(), name, isText);
    return orDefault(value ? textUpToNul(value->Data) : std::string(), default_);
}

void vtSaveToreg(const std::string& key, const std::string& name, const std::string& s) {
    KeyPtr handle = createKey(key);
    if (!handle)
        throw failedToSetData(name);
    std::string data = s;
    data.push_back('\0');
    writeValue(handle.get(), name, REG_SZ, data);
}

std::string vtLoadProtectedFromreg(const std::string& key, const std::string& name,
                                   const std::string& default_) {
    KeyPtr handle = openKey(key);
    if (!handle)
        return default_;
    std::optional<StoredValue> value = queryValue(handle.get(), name, isTextOrBinary);
    if (!value)
        return default_;
    if (isText(value->Type))
        return orDefault(textUpToNul(value->Data), default_);
    std::optional<std::string> plain = unprotectData(value->Data);
    return orDefault(plain.value_or(std::string()), default_);
}

void vtSaveProtectedToreg(const std::string& key, const std::string& name, const std::string& s) {
    KeyPtr handle = createKey(key);
    if (!handle)
        throw failedToSetData(name);
    std::optional<std::string> blob = protectData(s);
    if (!blob)
        throw failedToSetData(name);
    writeValue(handle.get(), name, REG_BINARY, *blob);
}
