#include "Library/unCurlCommand.h"

#include <algorithm>
#include <cctype>

namespace {

bool needsNoQuotes(unsigned char c) {
    return std::isalnum(c) != 0 ||
           std::string_view("@%+=:,./_-").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

std::string dollarQuote(std::string_view text) {
    static constexpr char Hex[] = "0123456789abcdef";
    std::string quoted = "$'";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\\':
            quoted += "\\\\";
            break;
        case '\'':
            quoted += "\\'";
            break;
        case '\r':
            quoted += "\\r";
            break;
        case '\n':
            quoted += "\\n";
            break;
        case '\t':
            quoted += "\\t";
            break;
        default:
            if (isControl(c)) {
                quoted += "\\x";
                quoted += Hex[c >> 4];
                quoted += Hex[c & 0xF];
            } else {
                quoted += ch;
            }
        }
    }
    quoted += '\'';
    return quoted;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// curl drops a header given as "Name:" and sends "Name;" as a header with no value.
std::string curlHeaderArgument(const std::string& line) {
    const auto colon = line.find(':');
    if (colon != std::string::npos && trimmed(std::string_view(line).substr(colon + 1)).empty())
        return line.substr(0, colon) + ";";
    return line;
}

} // namespace

std::string shellQuote(std::string_view text) {
    if (text.empty())
        return "''";
    const auto plain = [](char c) {
        return needsNoQuotes(static_cast<unsigned char>(c));
    };
    if (std::all_of(text.begin(), text.end(), plain))
        return std::string(text);
    const auto control = [](char c) {
        return isControl(static_cast<unsigned char>(c));
    };
    if (std::any_of(text.begin(), text.end(), control))
        return dollarQuote(text);
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

std::vector<std::string> requestHeaderLines(std::string_view block) {
    std::vector<std::string> lines;
    bool first = true;
    while (!block.empty()) {
        const auto end = block.find_first_of("\r\n");
        const std::string_view line = block.substr(0, end);
        block = end == std::string_view::npos ? std::string_view() : block.substr(end);
        if (block.substr(0, 2) == "\r\n")
            block.remove_prefix(2);
        else if (!block.empty())
            block.remove_prefix(1);

        const bool requestLine = first && line.find(" HTTP/") != std::string_view::npos;
        first = false;
        if (requestLine || trimmed(line).empty())
            continue;
        const auto colon = line.find(':');
        if (colon != std::string_view::npos &&
            equalsIgnoringCase(trimmed(line.substr(0, colon)), "Content-Length"))
            continue;
        lines.emplace_back(line);
    }
    return lines;
}

std::string curlCommand(std::string_view method, std::string_view url,
                        const std::vector<std::string>& headerLines, std::optional<std::string_view> body) {
    std::string command = "curl -X " + shellQuote(method);
    // An address that starts like an option must not be taken for one.
    command += url.substr(0, 1) == "-" ? " --url " : " ";
    command += shellQuote(url);
    for (const auto& line : headerLines)
        command += " -H " + shellQuote(curlHeaderArgument(line));
    if (body)
        command +=
            " --data-raw " + shellQuote(*body); // --data-binary would read a body starting with @ from a file
    return command;
}
