/*
 * Reads a file's raw bytes into a string, empty when it cannot be opened.
 */
#include "TempWorkingDir.h"

#include <fstream>
#include <iterator>

std::string readWholeFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
