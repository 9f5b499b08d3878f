#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// Address splitting, text cutting, placeholder replacement and random letters.
// Texts are byte strings; positions count bytes. No function here fails.

/// The first `num` bytes of `s` (empty for num <= 0, all of `s` when num >= its length).
std::string leftstr(const std::string& s, int32_t num);

/// `s` without its first `num` bytes (all of `s` for num <= 0, empty when num >= its length).
std::string chopfront(const std::string& s, int32_t num);

/// An address cut into what a request needs.
struct TUrlParts {
    std::string scheme;         // "http", "https", another written before "://" (lower case), or empty
    bool foreignScheme = false; // a scheme other than http and https: the address is no request
    bool hasUserInfo = false;   // a user name or password before '@' (not kept: never sent)
    std::string host;           // as written; an IPv6 literal keeps its brackets
    std::string port;           // the text after ':', or the scheme's default port
    std::string data;           // path, query and fragment, starting with "/"
};

/// Cuts `url` into its parts. The authority ends at '/', '?' or '#'; an empty port is the
/// scheme's default. An address with a foreign scheme is cut as if it had none.
[[nodiscard]] TUrlParts splitUrl(const std::string& url);

/// `url` with the user information of its authority (what stands before '@': a user name, a
/// password) replaced by eight asterisks, as the address may be kept, logged or shown. Wider
/// than splitUrl where an address is oddly written (text before its scheme), never narrower.
[[nodiscard]] std::string maskedAddress(std::string_view url);

/// True for a header line whose name, blanks and ASCII case aside, is Authorization or
/// Proxy-Authorization: its value is a secret, as the password is.
[[nodiscard]] bool isCredentialHeaderLine(std::string_view line);

/// The value of the first Content-Type line among the header lines `headers`, taken out of
/// them (empty and unchanged when there is none): the client writes the content type itself,
/// and would otherwise add one of its own beside it.
[[nodiscard]] std::string takeContentType(std::string& headers);

/// Cuts `url` into host, port text and data part (path and query, starting with "/").
void vtUrlSplitter(const std::string& url, std::string& host, std::string& port, std::string& data);

/// `hol` with every occurrence of `mit` replaced by `mire`, left to right; inserted text is never searched.
std::string strReplace(const std::string& mit, const std::string& mire, const std::string& hol);

/// State of the process-wide random source; tests set it to pin a sequence.
extern uint32_t RandSeed;

/// Seeds the random source from the UTC milliseconds of the day. This unit does so by itself
/// once, when the program starts, before any window exists; nothing else needs to call it.
void randomize();
/// Seeds the random source from the UTC milliseconds of the day of `now`.
void randomize(std::chrono::system_clock::time_point now);

/// A whole number from 0 to n - 1 drawn from the random source.
uint32_t randomInt(uint32_t n);

/// `len` random capital letters A to Z (empty for len <= 0).
std::string randomStringL(int32_t len);

/// Ten random capital letters.
std::string randomString();
