#pragma once

#include <string>
#include <string_view>

namespace gatewaysim {

/// The "hash" authentication value: Base64 of HMAC-SHA1(key = password, message = challenge).
[[nodiscard]] std::string hashAuthValue(std::string_view password, std::string_view challenge);

/// True when `presented` is the hash value of "partnerName:messageId" under `password`.
/// The comparison takes the same time wherever the first difference lies.
[[nodiscard]] bool verifyHashAuth(std::string_view presented, std::string_view partnerName,
                                  std::string_view messageId, std::string_view password);

/// True when `presented` equals `password`; the time taken reveals neither content nor length.
[[nodiscard]] bool verifyBasicAuth(std::string_view presented, std::string_view password);

} // namespace gatewaysim
