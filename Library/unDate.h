#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// Readings of the local wall clock: a second count and fixed-form date and time texts.
// A date-time value counts days since 1899-12-30 00:00, its fraction being the time of day.
// Each function without a moment reads the clock itself; the overloads taking a moment exist
// so that a reading can be pinned.

/// The date-time value of 1970-01-01 00:00.
inline constexpr double UnixStartDate = 25569.0;

/// Seconds from UnixStartDate to `ConvDate`, rounded to the nearest, halves to even.
/// Moments that do not fit in 32 bits give the nearest limit.
int32_t DateTimeToUnix(double ConvDate);

/// The local wall-clock time at `moment`, with milliseconds, as a date-time value.
double localDateTime(std::chrono::system_clock::time_point moment);

/// Seconds from 1970-01-01 00:00 to the current local wall-clock time (not UTC: the local
/// offset is included), milliseconds rounded as DateTimeToUnix does.
int64_t unixnow();
int64_t unixnow(std::chrono::system_clock::time_point moment);

/// The current local date as yyyy-mm-dd, whatever the locale.
std::string now_date();
std::string now_date(std::chrono::system_clock::time_point moment);

/// The current local time of day as hh:nn:ss on the 24-hour clock, fractions dropped.
std::string now_time();
std::string now_time(std::chrono::system_clock::time_point moment);
