#pragma once

// URL components as RFC 3986 splits them. Absent and empty components are told apart: "http://a/?"
// has an empty query, "http://a/" has none.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

struct Url {
    std::optional<std::string> scheme;
    std::optional<std::string> userInfo;
    std::optional<std::string> host;  // present when the URL has an authority
    std::optional<std::uint16_t> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // Splits a URL into its components. Fails (absent) on a port that is not a number in range.
    static std::optional<Url> parse(std::string_view text);

    std::string toString() const;

    // Appends a relative path to this URL's path, with one "/" between them: "http://h:1" and
    // "http://h:1/" + "api/version" give "http://h:1/api/version", "http://h/x" + "a" gives
    // "http://h/x/a" (a server behind a path prefix keeps it). Query and fragment are dropped.
    Url appendingPath(std::string_view relativePath) const;
};

// Whether a URL's host names the loopback interface by itself: "localhost" (letters of either
// case), an IPv4 address in 127.0.0.0/8 written as four decimal numbers, or the IPv6 address ::1
// (with or without brackets). A host name that merely begins with "127." is not one.
bool isLoopbackHost(std::string_view host);

// Percent-encodes every byte of a URL component except the unreserved characters (letters,
// digits, "-", ".", "_", "~"), so that "/", "?", "#", spaces and UTF-8 stand in it as data.
std::string percentEncoded(std::string_view component);

}  // namespace platform::http
