/*
 * Checks the conversions between moments, day-based date values and Unix counts. DateTimeToUnix is
 * tested on plain numbers, without a clock or zone. The LocalClock tests set TZ first and then
 * pass fixed moments to now_date, now_time, unixnow and localDateTime, which read them as local
 * wall-clock time; one last test lets them read the real clock.
 */
#include "Library/unDate.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ScopedEnv.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

system_clock::time_point atUnixMs(int64_t ms) {
    return system_clock::time_point(milliseconds(ms));
}

// 2008-03-01 09:05:07.800 UTC
constexpr int64_t kSpringMorningMs = 1204362307800LL;

struct ConversionCase {
    double value;
    int32_t seconds;
};

TEST(DateTimeToUnix, RoundsHalvesToEvenAndGoesNegativeBefore1970) {
    // The value counts days, with 25569 as the start of 1970. Halves go to the even neighbour on
    // both sides of zero: 337.5 gives 338, 1012.5 gives 1012 and 1687.5 gives 1688. The 24855 days
    // of the last two rows are the most whole days that fit in 32 bits.
    const std::vector<ConversionCase> cases = {
        {25569.0, 0},
        {25569.5, 43200},
        {25568.0, -86400},
        {UnixStartDate + 1.7 / 86400, 2},
        {UnixStartDate + 1.4 / 86400, 1},
        // n/256 of a day is exactly n * 337.5 seconds: true halves.
        {UnixStartDate + 1.0 / 256, 338},
        {UnixStartDate + 3.0 / 256, 1012},
        {UnixStartDate + 5.0 / 256, 1688},
        {UnixStartDate - 1.0 / 256, -338},
        {UnixStartDate - 3.0 / 256, -1012},
        {UnixStartDate - 24855.0, -2147472000},
        {UnixStartDate + 24855.0, 2147472000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DateTimeToUnix(c.value), c.seconds) << c.value;
}

TEST(DateTimeToUnix, MomentsBeyond32BitsStopAtTheLimits) {
    // 30000 days are 2592000000 seconds, more than the 2147483647 an int32_t holds, so the result
    // stops there instead of wrapping. Day 0 lies 25569 days before 1970 and stops at the lower
    // end; a value that is no number gives 0.
    EXPECT_EQ(DateTimeToUnix(UnixStartDate + 30000.0), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(DateTimeToUnix(UnixStartDate - 30000.0), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(DateTimeToUnix(0.0), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(DateTimeToUnix(1e300), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(DateTimeToUnix(std::numeric_limits<double>::quiet_NaN()), 0);
}

// Runs each test under a chosen TZ and puts the previous one back afterwards.
class LocalClock : public ::testing::Test {
protected:
    // emplace destroys the former ScopedEnv before it makes the new one, so a test may change
    // zones in a loop without stacking settings.
    void useZone(const char* zone) { zone_.emplace("TZ", zone); }

private:
    std::optional<ScopedEnv> zone_;
};

constexpr const char* kUtc = "UTC0";
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* kUsEast = "EST5EDT,M3.2.0,M11.1.0";

struct ReadingCase {
    const char* zone;
    int64_t unixMs;
    std::string date;
    std::string time;
    int64_t count;
};

TEST_F(LocalClock, ReadingsFollowTheLocalWallClock) {
    // Text and count treat fractions differently: the moment ending in .800 reads 09:05:07 but
    // counts to second 08. 700 ms before 1970 reads 23:59:59 of the day before and counts as -1.
    const std::vector<ReadingCase> cases = {
        {kUtc, kSpringMorningMs, "2008-03-01", "09:05:07", 1204362308},
        // One hour east: the count is 3600 greater than the true Unix time.
        {kCentralEurope, kSpringMorningMs, "2008-03-01", "10:05:07", 1204362308 + 3600},
        // Summer time two hours east; .400 rounds down.
        {kCentralEurope, 1214913600400LL, "2008-07-01", "14:00:00", 1214913600 + 7200},
        // West of Greenwich the count is smaller; the local date is still the day before.
        {kUsEast, 1204340400000LL, "2008-02-29", "22:00:00", 1204340400 - 18000},
        {kUsEast, kSpringMorningMs, "2008-03-01", "04:05:07", 1204362308 - 18000},
        {kUtc, 1204405507000LL, "2008-03-01", "21:05:07", 1204405507},
        // Before 1970: fractions are dropped for the text and rounded for the count.
        {kUtc, -700, "1969-12-31", "23:59:59", -1},
        {kUtc, -86400000LL * 365, "1969-01-01", "00:00:00", -86400 * 365},
        {kUtc, 999, "1970-01-01", "00:00:00", 1},
    };
    for (const auto& c : cases) {
        useZone(c.zone);
        const auto moment = atUnixMs(c.unixMs);
        EXPECT_EQ(now_date(moment), c.date) << c.zone << " " << c.unixMs;
        EXPECT_EQ(now_time(moment), c.time) << c.zone << " " << c.unixMs;
        EXPECT_EQ(unixnow(moment), c.count) << c.zone << " " << c.unixMs;
    }
}

TEST_F(LocalClock, DateTimeValueCarriesMilliseconds) {
    useZone(kUtc);
    EXPECT_DOUBLE_EQ(localDateTime(atUnixMs(0)), UnixStartDate);
    EXPECT_DOUBLE_EQ(localDateTime(atUnixMs(43200000)), UnixStartDate + 0.5);
    EXPECT_EQ(DateTimeToUnix(localDateTime(atUnixMs(1600))), 2);
    EXPECT_EQ(DateTimeToUnix(localDateTime(atUnixMs(1400))), 1);
}

TEST_F(LocalClock, CountGoesOnPast2038) {
    useZone(kUtc);
    // 2040-01-01 00:00:00 UTC
    EXPECT_EQ(unixnow(atUnixMs(2208988800000LL)), 2208988800LL);
}

TEST_F(LocalClock, ClockReadingsLieBetweenTwoPinnedReadings) {
    useZone(kCentralEurope);
    const auto before = system_clock::now();
    const int64_t count = unixnow();
    const std::string date = now_date();
    const std::string time = now_time();
    const auto after = system_clock::now();
    EXPECT_GE(count, unixnow(before));
    EXPECT_LE(count, unixnow(after));
    // Midnight may pass between the readings, so the date may match either side.
    EXPECT_TRUE(date == now_date(before) || date == now_date(after));
    EXPECT_GE(time.size(), 8U);
    ASSERT_EQ(date.size(), 10U);
    ASSERT_EQ(time.size(), 8U);
    EXPECT_EQ(date[4], '-');
    EXPECT_EQ(date[7], '-');
    EXPECT_EQ(time[2], ':');
    EXPECT_EQ(time[5], ':');
}

} // namespace
