#include "Library/unSuiteNames.h"

#include <cctype>
#include <functional>

namespace {

// The cast matters: the ctype functions are undefined for a negative char, which a byte above 127
// can be.
bool nameStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}

bool nameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

std::string nameProblem(std::string_view inside) {
    if (inside.empty())
        return "'${}' names nothing";
    if (!nameStart(inside.front()))
        return "'${" + std::string(inside) + "}' is no name: a name starts with a letter or '_'";
    for (const char c : inside)
        if (!nameChar(c))
            return "'${" + std::string(inside) + "}' is no name: it holds '" + std::string(1, c) + "'";
    return {};
}

// Walks `text`, handing plain pieces and names to the callbacks; the problem when a `${` is no name.
std::string walk(std::string_view text, const std::function<void(std::string_view)>& plain,
                 const std::function<void(std::string_view name, std::size_t offset)>& name,
                 std::size_t& problemOffset) {
    std::size_t from = 0;
    // Each branch moves `from` past the '$' it handled, or the loop would not end. For
    // `a$${b}${c}` the pieces are `a`, `${`, `b}`, then the name c at offset 6.
    for (std::size_t at = text.find('$'); at != std::string_view::npos; at = text.find('$', from)) {
        if (text.substr(at, 3) == "$${") {
            plain(text.substr(from, at - from));
            plain("${");
            from = at + 3;
            continue;
        }
        // A lone '$', as in "$5", is ordinary text and goes out with the piece before it.
        if (text.substr(at, 2) != "${") {
            plain(text.substr(from, at + 1 - from));
            from = at + 1;
            continue;
        }
        const std::size_t close = text.find('}', at + 2);
        std::string problem = close == std::string_view::npos
                                  ? "'${' without its '}'"
                                  : nameProblem(text.substr(at + 2, close - at - 2));
        plain(text.substr(from, at - from));
        if (!problem.empty()) {
            // What cannot be read stays as it is.
            plain(text.substr(at));
            // The walk ends at the first malformed `${`, so names after it are not handed on.
            problemOffset = at;
            return problem;
        }
        const std::string_view inside = text.substr(at + 2, close - at - 2);
        name(inside, at);
        from = close + 1;
    }
    plain(text.substr(from));
    return {};
}

} // namespace

TNameScan scanNames(std::string_view text) {
    TNameScan scan;
    scan.problem = walk(
        text, [](std::string_view) {},
        [&scan](std::string_view name, std::size_t offset) {
            scan.uses.push_back({std::string(name), offset});
        },
        scan.problemOffset);
    return scan;
}

TSubstitution substituteNames(std::string_view text, const TSuiteNames& names) {
    TSubstitution result;
    result.text.reserve(text.size());
    std::size_t problemOffset = 0;
    // The lint refuses a `${` that is no name; here it stays as written.
    (void)walk(
        text, [&result](std::string_view piece) { result.text += piece; },
        [&result, &names](std::string_view name, std::size_t) {
            // A name without a value adds nothing to the text, and just the first such name is
            // kept. Values go straight to the result, which walk does not read, so a `${` inside a
            // value stays as it is.
            const auto found = names.find(std::string(name));
            if (found != names.end())
                result.text += found->second;
            else if (result.missing.empty())
                result.missing = name;
        },
        problemOffset);
    return result;
}

std::string withNamesAs(std::string_view text, std::string_view stand) {
    std::string out;
    std::size_t problemOffset = 0;
    (void)walk(
        text, [&out](std::string_view piece) { out += piece; },
        [&out, stand](std::string_view, std::size_t) { out += stand; }, problemOffset);
    return out;
}

std::string inQuotes(std::string_view text) {
    std::string out(1, '\'');
    out += text;
    out += '\'';
    return out;
}

std::filesystem::path fileIn(const std::string& folder, const std::string& name) {
    const std::filesystem::path path(name);
    // With folder "suites", "a.xml" becomes "suites/a.xml"; an absolute name ignores the folder.
    return path.is_absolute() ? path : std::filesystem::path(folder) / path;
}
