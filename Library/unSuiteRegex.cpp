/*
 * Wraps PCRE2 for suite patterns. The constructor compiles once and keeps either the code or an
 * error text; search then reports that error, a failed match or the text found. Each search makes
 * its own match data, so the compiled code is only read.
 */
#include "Library/unSuiteRegex.h"

// Has to stand before the include: pcre2.h picks its 8-bit names by it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "Platform/ownedptr.h"

namespace {

using CodePtr = OwnedPtr<pcre2_code, pcre2_code_free>;
using MatchDataPtr = OwnedPtr<pcre2_match_data, pcre2_match_data_free>;

std::string errorMessage(int code) {
    PCRE2_UCHAR buffer[256];
    const int length = pcre2_get_error_message(code, buffer, sizeof buffer);
    // Negative for an unknown code or a message too long for the buffer.
    return length < 0 ? "error " + std::to_string(code) : std::string(reinterpret_cast<const char*>(buffer));
}

const PCRE2_UCHAR* unitsOf(std::string_view text) {
    return reinterpret_cast<const PCRE2_UCHAR*>(text.data());
}

} // namespace

struct TSuiteRegex::Impl {
    CodePtr code;
};

TSuiteRegex::TSuiteRegex(std::string_view pattern) : P(std::make_unique<Impl>()) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    P->code.reset(pcre2_compile(unitsOf(pattern), pattern.size(), 0, &code, &offset, nullptr));
    if (!P->code)
        Error = errorMessage(code) + " at offset " + std::to_string(offset);
}

TSuiteRegex::~TSuiteRegex() = default;

TRegexSearch TSuiteRegex::search(std::string_view text) const {
    TRegexSearch result;
    if (!P->code) {
        result.error = Error;
        return result;
    }
    const MatchDataPtr match(pcre2_match_data_create_from_pattern(P->code.get(), nullptr));
    if (!match) {
        result.error = "no memory for the match";
        return result;
    }
    const int matched = pcre2_match(P->code.get(), unitsOf(text), text.size(), 0, 0, match.get(), nullptr);
    if (matched == PCRE2_ERROR_NOMATCH)
        return result;
    if (matched < 0) {
        result.error = errorMessage(matched);
        return result;
    }
    const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(match.get());
    // `matched` is one more than the highest group set. For `(a)|(b)` on "b" it is 3 but group 1
    // is unset, so the whole match is taken; `id=([0-9]+)` on "id=42" gives "42".
    const bool group = matched > 1 && offsets[2] != PCRE2_UNSET;
    const PCRE2_SIZE from = group ? offsets[2] : offsets[0];
    const PCRE2_SIZE to = group ? offsets[3] : offsets[1];
    result.found = true;
    result.value = std::string(text.substr(from, to - from));
    return result;
}
