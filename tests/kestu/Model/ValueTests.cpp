/*
 * Tests UUID parsing, formatting and random generation, and Date's ISO 8601 writing and reading in
 * whole seconds, its range limits, zone offsets and arithmetic.
 */
#include "kestu/Model/Date.h"
#include "kestu/Model/UUID.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

namespace kestu {
namespace {

TEST(UUIDTest, ParsesEitherCaseAndWritesUpperCase) {
    // Lower-case hex is accepted, upper case is written, and both spellings parse to equal values.
    const auto parsed = UUID::parse("0123abcd-ef01-4567-89ab-cdef01234567");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->uuidString(), "0123ABCD-EF01-4567-89AB-CDEF01234567");
    EXPECT_EQ(UUID::parse("0123ABCD-EF01-4567-89AB-CDEF01234567"), parsed);
}

TEST(UUIDTest, RejectsOtherForms) {
    // Rejected in turn: empty text, one digit short, one digit too many, hyphens in the wrong
    // places, braces, a non-hex "g", and a space instead of a hyphen.
    for (const char* text : {"", "0123abcd-ef01-4567-89ab-cdef0123456", "0123abcd-ef01-4567-89ab-cdef012345678",
                             "0123abcdef0145678-9ab-cdef01234567", "{0123abcd-ef01-4567-89ab-cdef012345}",
                             "0123abcd-ef01-4567-89ab-cdef0123456g", "0123abcd ef01-4567-89ab-cdef01234567"}) {
        EXPECT_FALSE(UUID::parse(text)) << text;
    }
}

TEST(UUIDTest, RandomValuesDifferAndRoundTrip) {
    std::unordered_set<UUID> seen;
    for (int i = 0; i < 100; ++i) {
        const UUID uuid = UUID::random();
        EXPECT_EQ(UUID::parse(uuid.uuidString()), uuid);
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_EQ(UUID().uuidString(), "00000000-0000-0000-0000-000000000000");
}

TEST(DateTest, WritesWholeSecondsInUTC) {
    struct Case {
        double seconds;
        const char* text;
    };
    // Seconds are floored, so 0.75 is dropped and -0.25 becomes -1, one second before 1970 begins.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1772357400.75, "2026-03-01T09:30:00Z"},   // a fraction is dropped, not rounded
        {-0.25, "1969-12-31T23:59:59Z"},           // and rounds down before 1970
        {951782400, "2000-02-29T00:00:00Z"},       // leap day
        {253402300799, "9999-12-31T23:59:59Z"},
        {-62167219200, "0000-01-01T00:00:00Z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Date(c.seconds).iso8601String(), c.text) << c.seconds;
        const auto back = Date::fromISO8601(c.text);
        ASSERT_TRUE(back) << c.text;
        // Reading back yields the floored value, since only whole seconds are written:
        // 1772357400.75 comes back as 1772357400.
        EXPECT_EQ(back->timeIntervalSince1970(), std::floor(c.seconds));
    }
}

TEST(DateTest, RefusesDatesItCannotWrite) {
    // Writing returns an empty optional for NaN, infinity, and for one second beyond either end of
    // the four-digit-year range.
    EXPECT_FALSE(Date(std::nan("")).iso8601String());
    EXPECT_FALSE(Date(std::numeric_limits<double>::infinity()).iso8601String());
    EXPECT_FALSE(Date(253402300800).iso8601String());
    EXPECT_FALSE(Date(-62167219201).iso8601String());
}

TEST(DateTest, ReadsZoneOffsetsAndRejectsOtherText) {
    // The offset is subtracted: 10:30 at +01:00 and 04:00 at -05:30 are the same instant, 09:30
    // UTC.
    EXPECT_EQ(Date::fromISO8601("2026-03-01T10:30:00+01:00"), Date(1772357400));
    EXPECT_EQ(Date::fromISO8601("2026-03-01T04:00:00-05:30"), Date(1772357400));
    // Rejected: no time, no zone, a space separator, a day past the month's end, month 13, hour
    // 24, trailing text, fractional seconds and a one-digit month.
    for (const char* text : {"", "2026-03-01", "2026-03-01T09:30:00", "2026-03-01 09:30:00Z", "2026-02-30T09:30:00Z",
                             "2026-13-01T09:30:00Z", "2026-03-01T24:00:00Z", "2026-03-01T09:30:00Zjunk",
                             "2026-03-01T09:30:00.5Z", "2026-3-01T09:30:00Z"}) {
        EXPECT_FALSE(Date::fromISO8601(text)) << text;
    }
}

TEST(DateTest, ComparesPointsInTime) {
    // Dates compare as numbers, so -0 equals +0 and NaN equals nothing, not even itself.
    EXPECT_EQ(Date(0.0), Date(-0.0));
    EXPECT_LT(Date(1), Date(2));
    EXPECT_NE(Date(std::nan("")), Date(std::nan("")));
    EXPECT_EQ(Date(10).addingTimeInterval(2.5), Date(12.5));
    EXPECT_EQ(Date(10).timeIntervalSince(Date(12.5)), -2.5);
}

} // namespace
} // namespace kestu
