#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "FileBytes.h"

// The ways a settings store file gets damaged on a real disk, done to a store that holds values.

struct StoreDamage {
    const char* Label;
    std::string (*Damage)(std::string bytes);
};

inline std::vector<StoreDamage> storeDamages() {
    constexpr size_t page = 4096;
    return {
        {"truncated",
         [](std::string bytes) {
             return bytes.substr(0, page + 100);
         }},
        {"garbled header",
         [](std::string bytes) {
             bytes.replace(0, 16, "not a database!!");
             return bytes;
         }},
        {"zeroed page",
         [](std::string bytes) {
             // The last page holds values; the first one the header and the schema.
             bytes.replace(bytes.size() - page, page, std::string(page, '\0'));
             return bytes;
         }},
    };
}

/// Damages the store file in place as `damage` says.
inline void damageStore(const std::filesystem::path& store, const StoreDamage& damage) {
    writeFileBytes(store, damage.Damage(readFileBytes(store)));
}
