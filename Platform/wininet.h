#pragma once

// The HTTP layer that stands in for the system's HTTP library: WinINet's operations,
// constants and error codes over libcurl. (Being filled in; the handle type is fixed.)

/// An internet, connection or request handle; nullptr is "none".
using HINTERNET = void*;
