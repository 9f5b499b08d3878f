#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include <stdlib.h>
#include <unistd.h>

#include "FileBytes.h"

/// A fresh folder under the system's temporary folder, made the working directory for the
/// object's lifetime; the previous working directory comes back and the folder is removed.
class TTempWorkingDir final {
public:
    TTempWorkingDir() : Previous(std::filesystem::current_path()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "zentrix-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        Path = pattern;
        std::filesystem::current_path(Path);
    }
    ~TTempWorkingDir() {
        std::error_code ignored;
        std::filesystem::current_path(Previous, ignored);
        std::filesystem::remove_all(Path, ignored);
    }
    TTempWorkingDir(const TTempWorkingDir&) = delete;
    TTempWorkingDir& operator=(const TTempWorkingDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return Path; }

private:
    std::filesystem::path Previous;
    std::filesystem::path Path;
};
