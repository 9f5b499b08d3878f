#pragma once

#include <chrono>
#include <functional>

/// The clock that the window's actions read for message ids and time stamps. It is the
/// system clock; tests pin it to a fixed moment.
extern std::function<std::chrono::system_clock::time_point()> windowClock;
