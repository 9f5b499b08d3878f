#pragma once

#include <string>
#include <string_view>

// Addresses compared as RFC 3986 compares them, for guards that must hold however an address
// is spelled.

/// `url` normalised as RFC 3986 sections 6.2.2 and 6.2.3 compare addresses, read the way
/// splitUrl reads it: scheme and host in lower case, no user information, the port a number
/// and left out when it is the scheme's default (an empty port is the default), percent-encoded
/// unreserved characters decoded and other percent-encodings in upper-case hex, dot segments
/// removed (section 5.2.4), an empty path "/", no fragment. The query stays. An address with
/// another scheme than http and https comes back as it is.
[[nodiscard]] std::string normalizedAddress(std::string_view url);
