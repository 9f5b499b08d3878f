#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gatewaysim {

/// The current time in UTC as yyyy-mm-ddThh:mm:ssZ.
[[nodiscard]] std::string utcTimestamp();

/// The current time as an HTTP Date header writes it: Sun, 06 Nov 1994 08:49:37 GMT.
[[nodiscard]] std::string httpDate();

/// `text` cut to `limit` bytes (with "..." when cut) and kept to printable ASCII, every other
/// byte shown as '?', so that nothing from a request can break or forge a log line.
[[nodiscard]] std::string printableForLog(std::string_view text, size_t limit = 64);

} // namespace gatewaysim
