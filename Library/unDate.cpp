/*
 * Turns a system clock moment into local wall-clock readings: a day-count value, a second count,
 * and date and time texts. The moment is first split into local calendar fields and milliseconds.
 * The texts print those fields directly, while the second count goes through the day-count value
 * and is rounded from there. No state is kept between calls.
 */
#include "Library/unDate.h"

#include <cmath>
#include <ctime>
#include <limits>

namespace {

using std::chrono::system_clock;

constexpr double kSecondsPerDay = 86400.0;

// Broken-down local time of `moment`, plus its milliseconds (0 to 999, also before 1970).
struct LocalReading {
    std::tm fields{};
    int milliseconds = 0;
};

LocalReading readLocal(system_clock::time_point moment) {
    using namespace std::chrono;
    // Floor rounds towards the past, so the remainder is never negative: 0.25 s before 1970 gives
    // second -1 and 750 ms.
    const auto whole = floor<seconds>(moment);
    LocalReading reading;
    reading.milliseconds = static_cast<int>(duration_cast<milliseconds>(moment - whole).count());
    const std::time_t t = system_clock::to_time_t(whole);
    localtime_r(&t, &reading.fields);
    return reading;
}

// Days from 1970-01-01 to the given civil date of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) {
    // Years are counted from March, so a leap day falls at the end: 1970-01-01 becomes year 1969,
    // era 4, year 369 of the era, day 306, and the result is 0.
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

// The rounding of DateTimeToUnix without the 32-bit limit.
double roundedSeconds(double ConvDate) {
    return std::nearbyint((ConvDate - UnixStartDate) * kSecondsPerDay);
}

std::string twoDigits(int value) {
    return {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
}

std::string fourDigits(int value) {
    return twoDigits(value / 100) + twoDigits(value % 100);
}

} // namespace

int32_t DateTimeToUnix(double ConvDate) {
    const double seconds = roundedSeconds(ConvDate);
    // NaN fails both limit checks below and would reach the cast, which is undefined for it.
    if (std::isnan(seconds))
        return 0;
    if (seconds <= std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    if (seconds >= std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(seconds);
}

double localDateTime(system_clock::time_point moment) {
    const LocalReading local = readLocal(moment);
    const std::tm& f = local.fields;
    const int64_t days = daysFromCivil(int64_t{f.tm_year} + 1900, static_cast<unsigned>(f.tm_mon + 1),
                                       static_cast<unsigned>(f.tm_mday));
    // 18:00:00.000 gives 0.75.
    const double dayFraction =
        ((f.tm_hour * 60.0 + f.tm_min) * 60.0 + f.tm_sec + local.milliseconds / 1000.0) / kSecondsPerDay;
    return UnixStartDate + static_cast<double>(days) + dayFraction;
}

int64_t unixnow(system_clock::time_point moment) {
    // Kept in 64 bits, so that the count goes on past 2038 instead of stopping at the 32-bit limit.
    return static_cast<int64_t>(roundedSeconds(localDateTime(moment)));
}

int64_t unixnow() {
    return unixnow(system_clock::now());
}

std::string now_date(system_clock::time_point moment) {
    const std::tm f = readLocal(moment).fields;
    return fourDigits(f.tm_year + 1900) + '-' + twoDigits(f.tm_mon + 1) + '-' + twoDigits(f.tm_mday);
}

std::string now_date() {
    return now_date(system_clock::now());
}

// Milliseconds are dropped here but rounded in unixnow, so at 12:00:00.700 this gives 12:00:00
// while unixnow already counts 12:00:01.
std::string now_time(system_clock::time_point moment) {
    const std::tm f = readLocal(moment).fields;
    return twoDigits(f.tm_hour) + ':' + twoDigits(f.tm_min) + ':' + twoDigits(f.tm_sec);
}

std::string now_time() {
    return now_time(system_clock::now());
}
