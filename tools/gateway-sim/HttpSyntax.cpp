/*
 * Checks HTTP/1.1 request syntax in two independent parts, both reporting a problem as text
 * instead of throwing. readRequestHead cuts a complete head into lines, passes each through the
 * byte check and then the field check, and judges Host once the fields are collected; the first
 * problem ends the reading. What it returns are views into the caller's text, which must therefore
 * outlive the result. ChunkedBodyCheck is a state machine for a body that arrives in pieces:
 * feed() skips chunk data in bulk and hands each other byte to step(), and its members carry the
 * position from one call to the next.
 */
#include "HttpSyntax.h"

#include <algorithm>
#include <cctype>

#include <strings.h>

#include "Platform/textblanks.h"

namespace gatewaysim {

namespace {

bool isSpaceOrTab(char c) {
    return c == ' ' || c == '\t';
}

// The cast matters: the ctype functions are undefined for negative values, which a plain char
// above 0x7F can have.
bool isHexDigit(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// The characters of a token (RFC 9110, 5.6.2), of which field names are made.
bool isTokenChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Compares without regard to case. The sizes are compared first because the views are not
// NUL-terminated and a mere prefix must not match.
bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// What is wrong with the bytes of one line (without its line end), whatever the line is.
std::string lineBytesProblem(std::string_view line) {
    if (line.find('\0') != std::string_view::npos) {
        return "a NUL byte in the request head";
    }
    // The caller has already cut off the CR of the line end, so a CR found here stands inside the
    // line.
    if (line.find('\r') != std::string_view::npos) {
        return "a CR in the request head that does not end a line";
    }
    return {};
}

// Splits a line at its first colon and fills `field` when the result is empty. The line must not
// be empty, since front() is read at once; readRequestHead stops at the empty line before it gets
// here.
std::string fieldLineProblem(std::string_view line, HeadField& field) {
    if (isSpaceOrTab(line.front())) {
        return "a header line that starts with white space (obsolete line folding)";
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        return "a header line without a colon";
    }
    const std::string_view name = line.substr(0, colon);
    if (name.empty()) {
        return "a header line without a field name";
    }
    // Tested before the token check, which would refuse the blank as well but with a less exact
    // message.
    if (isSpaceOrTab(name.back())) {
        return "white space between a header field name and its colon";
    }
    if (!std::all_of(name.begin(), name.end(), isTokenChar)) {
        return "a header field name with a character HTTP does not allow";
    }
    field = HeadField{name, trimmedBlanks(line.substr(colon + 1))};
    return {};
}

// A host and an optional port: a registered name or an address, bracketed for IPv6.
bool isHostValue(std::string_view value) {
    // Looks at the characters, not at their arrangement. An empty value passes, because all_of
    // holds for an empty range.
    return std::all_of(value.begin(), value.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
               std::string_view("-._~%!$&'()*+,;=:[]").find(c) != std::string_view::npos;
    });
}

// Needs the version and the complete field list, so it runs after the last header line. A missing
// Host is a problem for HTTP/1.1 alone; a second one or a bad value is a problem in every version.
std::string hostProblem(const RequestHead& head) {
    const std::vector<std::string_view> hosts = head.values("Host");
    if (hosts.size() > 1) {
        return "more than one Host header";
    }
    if (hosts.empty()) {
        return head.version == "HTTP/1.1" ? "a request without a Host header, which version 1.1 requires"
                                          : "";
    }
    return isHostValue(hosts.front()) ? "" : "a Host header that is not a host and port";
}

} // namespace

std::vector<std::string_view> RequestHead::values(std::string_view name) const {
    std::vector<std::string_view> found;
    for (const HeadField& field : fields) {
        if (sameName(field.name, name)) {
            found.push_back(field.value);
        }
    }
    return found;
}

RequestHead readRequestHead(std::string_view head) {
    RequestHead read;
    bool requestLine = true;
    while (!head.empty()) {
        const size_t newline = head.find('\n');
        // The test for 0 guards head[newline - 1]: an LF as the very first byte has nothing before
        // it.
        if (newline == std::string_view::npos || newline == 0 || head[newline - 1] != '\r') {
            read.problem = "a line of the request head that does not end in CR LF";
            return read;
        }
        const std::string_view line = head.substr(0, newline - 1);
        // Moves past the LF, so the next round starts on a new line. `line` stays valid because it
        // views the same text.
        head.remove_prefix(newline + 1);
        if (read.problem = lineBytesProblem(line); !read.problem.empty()) {
            return read;
        }
        if (requestLine) {
            // Takes what follows the last space: in "GET / HTTP/1.1" that space is at 5, so the
            // version starts at 6. Without a space, npos + 1 wraps to 0 and the whole line becomes
            // the version.
            read.version = line.substr(std::min(line.rfind(' ') + 1, line.size()));
            requestLine = false;
            continue;
        }
        // The empty line ends the head; what may follow it in the text is not read.
        if (line.empty()) {
            break;
        }
        HeadField field;
        if (read.problem = fieldLineProblem(line, field); !read.problem.empty()) {
            return read;
        }
        read.fields.push_back(field);
    }
    read.problem = hostProblem(read);
    return read;
}

// Pieces may be cut anywhere, even between a CR and its LF. The loop stops at the first problem,
// and later calls return that problem without looking at their bytes.
std::optional<std::string> ChunkedBodyCheck::feed(std::string_view bytes) {
    while (!bytes.empty() && !problem_) {
        if (state_ == State::Data) {
            // With size_ at 5 and 3 bytes at hand, 3 are taken and size_ drops to 2, so the state
            // stays Data for the next piece. SizeEnd enters Data with a size above 0 only, so each
            // round makes progress.
            const size_t taken = static_cast<size_t>(std::min<std::uint64_t>(size_, bytes.size()));
            bytes.remove_prefix(taken);
            size_ -= taken;
            if (size_ == 0) {
                state_ = State::DataCr;
            }
            continue;
        }
        problem_ = step(bytes.front());
        bytes.remove_prefix(1);
    }
    return problem_;
}

std::optional<std::string> ChunkedBodyCheck::step(char c) {
    // Expects the LF after a CR and moves to `next` when it comes; otherwise the state is left as
    // it was.
    const auto lineEnd = [this](char got, State next) -> std::optional<std::string> {
        if (got != '\n') {
            return "a CR in the chunked body that does not end a line";
        }
        state_ = next;
        return std::nullopt;
    };
    constexpr int maxSizeDigits = 15; // keeps the size far below any overflow
    switch (state_) {
    case State::SizeStart:
    case State::Size:
        // Builds the number digit by digit: "1a" gives 1, then 1 * 16 + 10 = 26. Fifteen digits
        // stay below 2^60, so the 64-bit size cannot overflow.
        if (isHexDigit(c) && sizeDigits_ < maxSizeDigits) {
            size_ = size_ * 16 + static_cast<std::uint64_t>(std::isdigit(static_cast<unsigned char>(c))
                                                                ? c - '0'
                                                                : std::tolower(c) - 'a' + 10);
            // Leading zeros are not counted: "0005" uses up one digit of the limit.
            sizeDigits_ += size_ > 0 ? 1 : 0;
            state_ = State::Size;
            return std::nullopt;
        }
        if (state_ == State::Size && c == '\r') {
            state_ = State::SizeEnd;
            return std::nullopt;
        }
        // Needs at least one digit before it, as does the CR above; in SizeStart both are refused
        // as not hexadecimal.
        if (state_ == State::Size && (c == ';' || isSpaceOrTab(c))) {
            state_ = c == ';' ? State::Extension : State::BeforeExtension;
            return std::nullopt;
        }
        return isHexDigit(c) ? "a chunk size too large" : "a chunk size that is not a hexadecimal number";
    case State::BeforeExtension:
        // After blanks a semicolon must follow, so "5 ;a" is accepted while "5 6" and "5 " before
        // the CR are refused.
        if (isSpaceOrTab(c) || c == ';') {
            state_ = c == ';' ? State::Extension : State::BeforeExtension;
            return std::nullopt;
        }
        return "a chunk size that is not a hexadecimal number";
    case State::Extension:
        if (c == '\r') {
            state_ = State::SizeEnd;
        } else if (c == '\n' || c == '\0') {
            return "a chunk line that does not end in CR LF";
        }
        return std::nullopt;
    case State::SizeEnd: {
        // A size of 0 marks the last chunk, after which trailers follow instead of data. size_
        // needs no reset for the next chunk, since feed() has counted it down to 0 by then.
        std::optional<std::string> problem = lineEnd(c, size_ == 0 ? State::TrailerStart : State::Data);
        sizeDigits_ = 0;
        return problem;
    }
    case State::Data:
        return std::nullopt; // taken in bulk by feed()
    case State::DataCr:
        if (c != '\r') {
            return "chunk data longer than its size";
        }
        state_ = State::DataLf;
        return std::nullopt;
    case State::DataLf:
        if (c != '\n') {
            return "chunk data longer than its size";
        }
        state_ = State::SizeStart;
        return std::nullopt;
    case State::TrailerStart:
        // A CR at the start of a line begins the empty line that ends the body. Another byte opens
        // a trailer field and falls through, so that it gets the checks of Trailer too.
        if (c == '\r') {
            state_ = State::LastLf;
            return std::nullopt;
        }
        state_ = State::Trailer;
        [[fallthrough]];
    case State::Trailer:
        if (c == '\r') {
            state_ = State::TrailerEnd;
        } else if (c == '\n' || c == '\0') {
            return "a trailer line that does not end in CR LF";
        }
        return std::nullopt;
    case State::TrailerEnd:
        // Back to TrailerStart, as each further line may be another trailer or the closing empty
        // one.
        return lineEnd(c, State::TrailerStart);
    case State::LastLf:
        return lineEnd(c, State::Done);
    case State::Done:
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace gatewaysim
