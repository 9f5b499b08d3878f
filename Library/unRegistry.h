#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Reading and writing one text value under a key path such as
// "HKEY_CURRENT_USER\Software\Vantry\MarendoTester". A path without a root name goes to
// HKEY_LOCAL_MACHINE; an unknown "HKEY_" name is a sub-key of HKEY_CURRENT_USER. Each call
// opens the key, does its one read or write and closes it again.

/// The text stored as `name` under `key`, or `default_` when the key or value is missing or
/// the stored text is empty. Throws ERegistryException "Invalid data type for '<name>'" for a
/// value that is not text, and ERegistryUnreadable when the store is there but cannot be read
/// (locked by another program past the store's wait, or failing to read).
[[nodiscard]] std::string vtLoadFromreg(const std::string& key, const std::string& name,
                                        const std::string& default_);

/// Writes `s` as text value `name` under `key`, creating the key if needed. Throws
/// ERegistryException "Failed to set data for '<name>'" when the key cannot be had or the
/// write fails; its Reason says why in words.
void vtSaveToreg(const std::string& key, const std::string& name, const std::string& s);

/// As vtLoadFromreg, but also reads a value that vtSaveProtectedToreg wrote. A protected value
/// that cannot be unprotected (the key file missing or another, the value damaged) throws
/// ERegistryUndecryptable naming the key file, never gives an empty or default text.
[[nodiscard]] std::string vtLoadProtectedFromreg(const std::string& key, const std::string& name,
                                                 const std::string& default_);

/// As vtSaveToreg, but stores `s` protected for the current user, replacing a plain value of the
/// same name. Throws the same error also when the text cannot be protected.
void vtSaveProtectedToreg(const std::string& key, const std::string& name, const std::string& s);

/// A number as a DWORD value, as the store keeps flags. Throws as vtSaveToreg.
void vtSaveDwordToreg(const std::string& key, const std::string& name, uint32_t value);

/// The DWORD value `name` under `key`, or `default_` when the key or value is missing. Throws
/// "Invalid data type for '<name>'" for a value of another type, and ERegistryUnreadable as
/// vtLoadFromreg.
[[nodiscard]] uint32_t vtLoadDwordFromreg(const std::string& key, const std::string& name, uint32_t default_);

/// True when the key is there. Throws ERegistryUnreadable when the store cannot be read now.
[[nodiscard]] bool vtKeyExists(const std::string& key);

/// The names of the keys directly below `key`, in name order (ASCII case ignored); none when
/// the key is missing. Throws ERegistryUnreadable when the store cannot be read now.
[[nodiscard]] std::vector<std::string> vtListSubkeys(const std::string& key);

/// Gives the key `key` the new last name `newName`, with its values and the keys below it.
/// Throws ERegistryException naming the key, and why, when it is missing, when another key
/// has that name, or when the store cannot be written.
void vtRenameKey(const std::string& key, const std::string& newName);

/// Deletes `key` with everything below it. A missing key is nothing to do. Throws
/// ERegistryException naming the key, and why, when the store cannot be written.
void vtDeleteKey(const std::string& key);

/// When the store that holds `key` is damaged or is no store of ours, renames it beside itself
/// so that the next save makes a fresh one, and gives the copy's path; empty when the store
/// reads whole or is not there. Throws ERegistryException when it cannot be moved.
[[nodiscard]] std::string vtSetAsideDamagedStore(const std::string& key);
