#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A request written as a curl command line, to send it again from a terminal.

/// `text` as one word of a POSIX shell command line: as it is when it holds only
/// characters that need no quoting, in single quotes when it holds no control characters,
/// otherwise in $'...' with escapes (\r, \n, \t, \xHH), so that the line stays one line.
/// A zero byte cannot be passed in an argument; it is written as \x00, which ends it.
[[nodiscard]] std::string shellQuote(std::string_view text);

/// The header lines of a request header block or of extra header lines, one per entry:
/// the request line, empty lines and Content-Length (curl counts the body itself) left out.
[[nodiscard]] std::vector<std::string> requestHeaderLines(std::string_view block);

/// One curl command line: the method, the address, every header line (a header without
/// a value written the way curl sends one empty), and the body as exact bytes (--data-raw) when there
/// is one.
[[nodiscard]] std::string curlCommand(std::string_view method, std::string_view url,
                                      const std::vector<std::string>& headerLines,
                                      std::optional<std::string_view> body);
