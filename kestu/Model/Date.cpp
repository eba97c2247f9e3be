/*
 * Converts between a Date's seconds since 1970 and its whole-second ISO-8601 text. Two calendar
 * helpers map a year, month and day to a day count and back. iso8601String splits the seconds into
 * a day number and a second of the day, then turns the day number into a date. fromISO8601 reads
 * fixed-width fields with readDigits and expect, checks their ranges, then rebuilds the seconds
 * from the day count, the time of day and the zone offset. The two range bounds are computed once,
 * at static initialisation, from daysFromCivil.
 */
#include "kestu/Model/Date.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace kestu {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian civil date, and back (H. Hinnant's algorithms).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the last months of the previous year, so a leap day falls at
    // the end of a counted year; 2024-02-10 is handled as year 2023.
    y -= m <= 2;
    // Subtracting 399 makes the division round down for negative years: y = -1 gives -400 / 400 =
    // -1 rather than 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // This is the day of a year that starts on 1 March. March gives (0 + 2) / 5 + d - 1 = d - 1,
    // and January 1 gives (153 * 10 + 2) / 5 + 0 = 306.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil; it fills y, m and d for day number z, which may be negative for dates
// before 1970.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // The year is moved back to January-based counting, so dates in January and February land in
    // the following year.
    y += m <= 2;
}

bool isLeapYear(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(std::int64_t y, unsigned m) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeapYear(y) ? 29 : days[m - 1];
}

// Seconds of 0000-01-01T00:00:00Z and of 10000-01-01T00:00:00Z.
const double firstRepresentable = static_cast<double>(daysFromCivil(0, 1, 1)) * 86400;
// Exclusive bound. It keeps the year at four digits for the "%04d" format in iso8601String.
const double pastLastRepresentable = static_cast<double>(daysFromCivil(10000, 1, 1)) * 86400;

// Reads exactly `count` decimal digits and advances pos only on success. On failure, `value` may
// hold a partial number. Four digits at most 9999 fit in an int.
bool readDigits(std::string_view text, std::size_t& pos, std::size_t count, int& value) {
    if (pos + count > text.size()) return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    pos += count;
    return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

} // namespace

// duration<double> keeps the fraction of a second, so two calls within one second still differ.
Date Date::now() {
    using namespace std::chrono;
    const auto since = system_clock::now().time_since_epoch();
    return Date(duration<double>(since).count());
}

std::optional<std::string> Date::iso8601String() const {
    // NaN or infinity cannot be cast to an integer, and a year outside 0000–9999 would not print
    // as four digits, so both give nothing.
    if (!std::isfinite(seconds_) || seconds_ < firstRepresentable || seconds_ >= pastLastRepresentable) {
        return std::nullopt;
    }
    // floor drops the fraction downwards even before 1970: -0.5 becomes -1, which is printed as
    // 1969-12-31T23:59:59Z.
    const auto whole = static_cast<std::int64_t>(std::floor(seconds_));
    std::int64_t days = whole / 86400;
    std::int64_t secondOfDay = whole % 86400;
    // Integer % keeps the sign of the dividend, so whole = -1 first gives days 0 and second -1;
    // this turns them into days -1 and second 86399.
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        days -= 1;
    }
    std::int64_t year;
    unsigned month;
    unsigned day;
    civilFromDays(days, year, month, day);
    // The longest result, "9999-12-31T23:59:59Z", has 20 characters plus the terminator.
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(year), month, day,
                  static_cast<int>(secondOfDay / 3600), static_cast<int>(secondOfDay / 60 % 60),
                  static_cast<int>(secondOfDay % 60));
    return std::string(buffer);
}

std::optional<Date> Date::fromISO8601(std::string_view text) {
    std::size_t pos = 0;
    int year, month, day, hour, minute, second;
    // Every field has a fixed width and there is no fractional part, so "2026-3-01T…" or "…:00.5Z"
    // gives nothing.
    if (!readDigits(text, pos, 4, year) || !expect(text, pos, '-') || !readDigits(text, pos, 2, month) ||
        !expect(text, pos, '-') || !readDigits(text, pos, 2, day) || !expect(text, pos, 'T') ||
        !readDigits(text, pos, 2, hour) || !expect(text, pos, ':') || !readDigits(text, pos, 2, minute) ||
        !expect(text, pos, ':') || !readDigits(text, pos, 2, second)) {
        return std::nullopt;
    }
    // The day is checked against the month's length in that year, so 2023-02-29 is refused and
    // 2024-02-29 is accepted. A second of 60 is refused.
    if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysInMonth(year, month) ||
        hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    int offsetSeconds = 0;
    // A zone is required; text that ends right after the seconds is refused by the last branch.
    if (pos < text.size() && text[pos] == 'Z') {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const int sign = text[pos] == '+' ? 1 : -1;
        ++pos;
        int offsetHours, offsetMinutes;
        if (!readDigits(text, pos, 2, offsetHours) || !expect(text, pos, ':') ||
            !readDigits(text, pos, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59) {
            return std::nullopt;
        }
        // The offset is subtracted later, so "10:00:00+02:00" becomes 08:00:00 UTC and "-05:30"
        // adds 19800 seconds.
        offsetSeconds = sign * (offsetHours * 3600 + offsetMinutes * 60);
    } else {
        return std::nullopt;
    }
    // Any text after the zone is refused.
    if (pos != text.size()) return std::nullopt;
    const std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
    return Date(static_cast<double>(seconds));
}

} // namespace kestu
