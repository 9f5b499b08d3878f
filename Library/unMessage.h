#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

// Composition of one partner message request: the template, the authentication value, and
// the message as the template becomes with the partner's fields, a moment and random letters.

/// The message request template: eleven lines, each ended by CR LF, with seven placeholders.
const std::string& messageRequestTemplate();

/// The Base64 HMAC-SHA1 of `data` keyed with `key` (28 characters).
std::string hmac_sha2(const std::string& key, const std::string& data);

/// The partner's fields that a message is made from, as typed (nothing is trimmed or escaped).
struct TMessageFields {
    std::string partnerName;
    std::string partnerKey;
    std::string suffix;
    std::string phoneTo;
    /// Hash mode (the HMAC of the challenge); otherwise Basic (the password itself).
    bool hash = true;
};

/// Draws `count` random capital letters. The program's own source is randomStringL.
using TRandomLetters = std::function<std::string(int32_t count)>;

struct TComposedMessage {
    std::string message;
    /// The local seconds since 1970 followed by five random letters.
    std::string id;
    /// Partner name, a colon and the id: what the hash is computed over.
    std::string challenge;
};

/// Fills a copy of `templateText`: time stamp and id from `moment` (local time) and five letters
/// of `randomLetters`, then partner name, suffix, recipient, authentication value and its type,
/// each step working on the result of the one before. Never fails.
[[nodiscard]] TComposedMessage composeMessage(const TMessageFields& fields,
                                              std::chrono::system_clock::time_point moment,
                                              const TRandomLetters& randomLetters,
                                              const std::string& templateText = messageRequestTemplate());
