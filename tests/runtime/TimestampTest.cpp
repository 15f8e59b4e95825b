/*
 * Checks Utils::Timestamp, a count of microseconds since 1970 as NowIsCurrent shows, against
 * independent references. Covered are conversion from file time, the current time, breakdown into
 * UTC and local DateTime fields, time-of-day text, and RFC 2822 dates. The RFC 2822 dates are
 * compared with what the `date` tool prints. ZoneGuard sets the time zone for the scope of each
 * check. run() executes a shell command and strips its trailing line ends.
 */
#include "runtime/Timestamp.h"

#include "support/ToolRunner.h"
#include "support/ZoneGuard.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

namespace TimestampTestUnit {  // the unit's own names: test binaries are unity builds

namespace {

std::string run(const std::string& command)
{
    std::string out = TestSupport::runTool(command, TestSupport::ToolErrors::Apart).output;
    // Strips CR and LF so the tool's output compares directly with composed strings.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

TEST(Timestamp, FileTimeConversionIsUnsigned)
{
    EXPECT_EQ(Utils::Timestamp::fromFileTime(116444736000000000ULL).value(), 0u);
    // Together these give ten file-time ticks per timestamp unit, starting from value 0 at the
    // first constant.
    EXPECT_EQ(Utils::Timestamp::fromFileTime(116444736000000010ULL).value(), 1u);
    // One tick below 1970 wraps around instead of going negative.
    EXPECT_GT(Utils::Timestamp::fromFileTime(116444735999999999ULL).value(), 1ULL << 60);
}

TEST(Timestamp, NowIsCurrent)
{
    // Seconds scaled to microseconds; the bounds allow one second below for truncation by time()
    // and two seconds above for a slow run.
    const u64 before = static_cast<u64>(std::time(nullptr)) * 1000000ULL;
    Utils::Timestamp t;
    EXPECT_GE(t.value() + 1000000, before);
    EXPECT_LE(t.value(), before + 2000000);
    Utils::Timestamp u(5);
    // setNow() returns the new value, which cannot be earlier than t.
    EXPECT_GE(u.setNow(), t.value());
}

TEST(Timestamp, UTCFieldsAndMilliseconds)
{
    // 2014-03-04 09:05:03.007 UTC, a Tuesday.
    Utils::Timestamp t(1393923903007000ULL);
    const Utils::DateTime d = t.toUTC();
    // Month 2 stands for March, so months count from zero; weekday 2 stands for Tuesday.
    EXPECT_EQ(d, (Utils::DateTime{2014, 2, 4, 9, 5, 3, 7, 2}));
    // 1500 µs truncates to 1 ms.
    EXPECT_EQ(Utils::Timestamp(1500).toUTC().millisecond, 1);
    EXPECT_EQ(Utils::formatTimeOfDay(d), "09:05:03.007");
}

TEST(Timestamp, LocalRoundTripAcrossSummerTime)
{
    TestSupport::ZoneGuard zone("CET-1CEST,M3.5.0,M10.5.0/3");
    for (u64 v : {1393923903007000ULL /* winter */, 1404464703250000ULL /* summer */}) {
        Utils::Timestamp t(v);
        Utils::Timestamp back(0);
        // fromLocal() must invert toLocal() in winter and in summer alike.
        ASSERT_TRUE(back.fromLocal(t.toLocal()));
        EXPECT_EQ(back.value(), v);
    }
    EXPECT_EQ(Utils::Timestamp(1404464703250000ULL).toLocal().hour, 11);  // 09:05 UTC + 2 h in summer
    // The log line's time field is the local time of day.
    EXPECT_EQ(Utils::Timestamp(1393923903007000ULL).toTimeOfDayText(), "10:05:03.007");
    EXPECT_EQ(Utils::Timestamp(1404464703250000ULL).toTimeOfDayText(), "11:05:03.250");
}

TEST(Timestamp, RFC2822AgreesWithDate)
{
    struct Case {
        const char* zone;
        u64 seconds;
        const char* expectedEnd;
    };
    const Case cases[] = {
        {"UTC0", 1393923903, "+0000"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1393923903, "+0100"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1404464703, "+0200"},
        {"EST5EDT,M3.2.0,M11.1.0", 1393923903, "-0500"},
        {"IST-5:30", 1393923903, "+0530"},
    };
    for (const Case& c : cases) {
        TestSupport::ZoneGuard zone(c.zone);
        // Adding 999999 µs checks that the fraction is dropped, not rounded up, because `date`
        // receives whole seconds.
        const std::string ours = Utils::Timestamp(c.seconds * 1000000ULL + 999999).toRFC2822();
        const std::string theirs =
            run(std::string("TZ='") + c.zone + "' LC_ALL=C date -R -d @" + std::to_string(c.seconds));
        // date pads the day to two digits; the mail date does not.
        std::string expected = theirs;
        // In "Tue, 04 Mar …" index 5 is the first day digit, so "04" becomes "4".
        if (expected.size() > 5 && expected[5] == '0')
            expected.erase(5, 1);
        EXPECT_EQ(ours, expected) << c.zone;
        EXPECT_EQ(ours.substr(ours.size() - 5), c.expectedEnd) << c.zone;
    }
    TestSupport::ZoneGuard zone("UTC0");
    // A fixed expectation that does not depend on the `date` tool.
    EXPECT_EQ(Utils::Timestamp(1393923903000000ULL).toRFC2822(), "Tue, 4 Mar 2014 09:05:03 +0000");
}

}  // namespace

}  // namespace TimestampTestUnit
