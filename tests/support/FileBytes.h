#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/fileio.h"

/// The whole content of a file as bytes; empty when it cannot be read.
inline std::string readFileBytes(const std::filesystem::path& file) {
    return readWholeFile(file).value_or(std::string());
}

/// Replaces the file's content with `bytes`, making the folders above it.
inline void writeFileBytes(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
