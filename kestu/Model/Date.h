// Date: a point in time as seconds since 1970-01-01 00:00:00 UTC (fraction kept), with the
// whole-second ISO-8601 text form that the JSON coder writes and reads.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace kestu {

class Date {
public:
    constexpr Date() = default;
    constexpr explicit Date(double secondsSince1970) : seconds_(secondsSince1970) {}

    static Date now();

    constexpr double timeIntervalSince1970() const { return seconds_; }
    // Seconds from `other` to this date (negative when this date is earlier).
    constexpr double timeIntervalSince(Date other) const { return seconds_ - other.seconds_; }
    constexpr Date addingTimeInterval(double seconds) const { return Date(seconds_ + seconds); }

    // "2026-03-01T09:30:00Z": UTC, whole seconds (a fraction is dropped, rounding down).
    // Nothing for a date that is not finite or lies outside the years 0000 to 9999.
    std::optional<std::string> iso8601String() const;

    // Reads "YYYY-MM-DDTHH:MM:SS" followed by the zone "Z" or "+hh:mm" / "-hh:mm".
    // Nothing for any other text.
    static std::optional<Date> fromISO8601(std::string_view text);

    // Points in time compare as floating-point numbers.
    friend constexpr bool operator==(Date a, Date b) { return a.seconds_ == b.seconds_; }
    friend constexpr auto operator<=>(Date a, Date b) { return a.seconds_ <=> b.seconds_; }

private:
    double seconds_ = 0;
};

// Readable forms for test output and diagnostics.
std::ostream& operator<<(std::ostream& out, Date value);

} // namespace kestu
