#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// `${name}` in the texts of a suite: finding the names a text uses and putting in their values.
// A name starts with a letter or '_' and goes on with letters, digits, '_', '-' and '.';
// `$${` stands for a literal `${`.

/// The values of the names defined at some point of a run.
using TSuiteNames = std::map<std::string, std::string>;

/// One `${name}`, by the byte offset of its '$'.
struct TNameUse {
    std::string name;
    std::size_t offset = 0;
};

struct TNameScan {
    std::vector<TNameUse> uses;
    /// Why a `${` is no name (unclosed, empty, a character a name cannot hold); empty when all are.
    std::string problem;
    std::size_t problemOffset = 0;
};

/// The names `text` uses, in order.
[[nodiscard]] TNameScan scanNames(std::string_view text);

struct TSubstitution {
    std::string text;
    /// The first name that `names` does not hold; empty when every one was there.
    std::string missing;
    [[nodiscard]] bool ok() const { return missing.empty(); }
};

/// `text` with every `${name}` replaced by its value and `$${` by `${`. Values are inserted as
/// they are, never searched again.
[[nodiscard]] TSubstitution substituteNames(std::string_view text, const TSuiteNames& names);

/// `text` with every `${name}` replaced by `stand`: a form to compile before the values are known.
[[nodiscard]] std::string withNamesAs(std::string_view text, std::string_view stand);

/// `text` between single quotes, as messages quote what a suite wrote.
[[nodiscard]] std::string inQuotes(std::string_view text);

/// The largest body file a request step sends.
inline constexpr std::size_t BodyFileLimit = std::size_t{64} * 1024 * 1024;

/// A file a suite names: relative names are taken from the suite's own folder.
[[nodiscard]] std::filesystem::path fileIn(const std::string& folder, const std::string& name);
