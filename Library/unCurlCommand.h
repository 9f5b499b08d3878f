#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A request written as a curl command line, to send it again from a terminal, and a curl
// command line read back into a request.

/// `text` as one word of a POSIX shell command line (sh, bash, zsh), in plain ASCII: as it is
/// when no shell gives any of its characters a meaning, otherwise in single quotes ('\'' for a
/// quote), with bytes outside printable ASCII (controls, non-ASCII) made by printf inside
/// "$(...)"; only line feeds that end such bytes stay raw, in quotes, as "$(...)" drops them.
/// An argument cannot hold a zero byte: the word ends before the first.
[[nodiscard]] std::string shellQuote(std::string_view text);

/// The header lines of a request header block or of extra header lines, one per entry: the
/// request line, empty lines, the framing lines (Content-Length, Transfer-Encoding: the sender
/// frames the body itself) and lines that are no header (no name before a colon, which the
/// tester refuses to send) left out.
[[nodiscard]] std::vector<std::string> requestHeaderLines(std::string_view block);

/// The address a request went to, as it went on the wire: the scheme, host and port of `url`
/// with the request target of the block's request line. Without a request line, `url` with the
/// bytes the tester encodes (controls, spaces, non-ASCII) percent-encoded in its path and query.
[[nodiscard]] std::string wireAddress(std::string_view url, std::string_view requestBlock);

/// How the command treats the server's certificate.
struct TCurlTls {
    /// Base64 of the SHA-256 of the public key of a certificate the user accepted by hand: the
    /// command accepts that key and no other. Empty: the certificate is verified as usual.
    std::string acceptedPublicKey;
};

/// One curl command line, plain ASCII on one line, that sends exactly this request: the method,
/// the address as given (sent as it is: no globbing, no path clean-up), every header line in
/// order (and nothing curl would add on its own), and the body byte for byte when there is one.
[[nodiscard]] std::string curlCommand(std::string_view method, std::string_view url,
                                      const std::vector<std::string>& headerLines,
                                      std::optional<std::string_view> body);
[[nodiscard]] std::string curlCommand(std::string_view method, std::string_view url,
                                      const std::vector<std::string>& headerLines,
                                      std::optional<std::string_view> body, const TCurlTls& tls);

/// A request as the tester made it.
struct TSentRequest {
    std::string method; ///< "GET" or "POST"
    std::string url;    ///< as the user gave it
    /// The header block as it went out; empty when nothing went out.
    std::string requestHeaders;
    /// The extra header lines the client was given (used when nothing went out).
    std::string extraHeaders;
    std::optional<std::string> body;
    std::string acceptedPublicKey; ///< see TCurlTls
};

/// The curl command that sends `request` again as it went out.
[[nodiscard]] std::string curlCommandOf(const TSentRequest& request);

class TvtHTTPClient;

/// The request `client` made last, to `url` with `body`: its header block as far as it went
/// out, also when the request then failed; when nothing went out, the lines it was to send
/// (its extra lines, then those of its own that they do not name).
[[nodiscard]] TSentRequest sentRequestOf(const TvtHTTPClient& client, std::string url,
                                         std::optional<std::string> body);

/// A request read from a curl command line.
struct TCurlRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headerLines;
    std::optional<std::string> body;
    /// The file the body was read from (--data-binary @file); empty if none.
    std::string bodyFile;
};

/// What reading a curl command line gave: the request, or why there is none.
struct TCurlPaste {
    std::optional<TCurlRequest> request;
    std::string error;
};

/// Reads the bytes of a file; nothing when it cannot be read.
using TFileReader = std::function<std::optional<std::string>(const std::string& path)>;

/// Reads a curl command line (optionally fed by `printf '...' |`), split into words as sh
/// splits them (quotes, backslashes, backslash-newline continuations): the method
/// (-X/--request), the address (--url or the bare argument), the header lines (-H/--header,
/// -A, -e, -b, -u user:password as a Basic authorization line), and the body
/// (-d/--data/--data-raw/--data-binary; only --data-binary @file reads a file, through
/// `readFile`), moved into the query with -G/--get. Options that change nothing sent are
/// passed over; any other option, anything the shell would run or put in ($, `, ;), and every
/// word it would expand (an unquoted ~ at its start, *, ?, [ or {a,b}) makes an error that names
/// them all.
[[nodiscard]] TCurlPaste parseCurlCommand(std::string_view command, const TFileReader& readFile);

/// Whether `text`, typed or pasted where an address goes, is a curl command line (`curl` or a
/// path ending in `/curl` with at least one argument, alone or at the end of a pipeline).
[[nodiscard]] bool isCurlCommandLine(std::string_view text);

/// How "Post data", which holds lines (split at CR LF, CR or LF, each read back followed by CR LF;
/// the text ends at a zero byte), would give a pasted body back.
struct TPostDataFit {
    bool lost = false;  ///< part of the body would be lost: it holds a zero byte
    std::string change; ///< what would change, in words; empty when the body comes back exactly
};
[[nodiscard]] TPostDataFit postDataFit(std::string_view body);

/// `lines` without the first line equal (name without regard to case) to each of `own`:
/// the lines a sender adds itself, which need not be given again.
[[nodiscard]] std::vector<std::string> withoutOwnLines(std::vector<std::string> lines,
                                                       const std::vector<std::string>& own);
