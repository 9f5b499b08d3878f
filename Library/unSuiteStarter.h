#pragma once

#include <string>

/// The starter suite that `zentrix-cli suite new` and the window's "New suite" write: the road
/// of one message with its expectations.
[[nodiscard]] const std::string& starterSuite();
