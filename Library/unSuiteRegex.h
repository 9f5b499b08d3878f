#pragma once

#include <memory>
#include <string>
#include <string_view>

// The regular expressions of suites (`matches:`, `regex:` captures): Perl-compatible, through
// PCRE2, over the bytes of a text of any size. Backtracking is bounded by the library's match
// limit rather than by the stack, so a large answer cannot bring the run down.

struct TRegexSearch {
    bool found = false;
    /// The match, or its first group when the expression has one and it took part.
    std::string value;
    /// Why the search could not be made (the match limit); empty when it was.
    std::string error;
};

class TSuiteRegex final {
public:
    explicit TSuiteRegex(std::string_view pattern);
    ~TSuiteRegex();
    TSuiteRegex(const TSuiteRegex&) = delete;
    TSuiteRegex& operator=(const TSuiteRegex&) = delete;

    /// Why the pattern does not compile, with the offset where it fails; empty when it does.
    [[nodiscard]] const std::string& error() const { return Error; }

    /// The first match anywhere in `text`.
    [[nodiscard]] TRegexSearch search(std::string_view text) const;

private:
    struct Impl;
    std::unique_ptr<Impl> P;
    std::string Error;
};
