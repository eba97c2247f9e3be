/*
 * Checks URL parsing, path appending, percent-encoding and loopback detection. Parsing keeps
 * scheme and host case as written. It uses optionals to tell an empty query or fragment from an
 * absent one. Appending and encoding are checked against fixed expected strings.
 */
#include "platform/http/Url.h"

#include <gtest/gtest.h>

using platform::http::Url;
using platform::http::isLoopbackHost;
using platform::http::percentEncoded;

TEST(Url, SplitsComponentsAndTellsEmptyFromAbsent) {
    // Scheme and host keep their written case, so any comparison of them must fold case itself.
    const auto url = Url::parse("HTTP://user@LocalHost:11434/a/b?q=1#top");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "HTTP");
    EXPECT_EQ(url->userInfo, "user");
    EXPECT_EQ(url->host, "LocalHost");
    EXPECT_EQ(url->port, 11434);
    EXPECT_EQ(url->path, "/a/b");
    EXPECT_EQ(url->query, "q=1");
    EXPECT_EQ(url->fragment, "top");

    // A missing path gives an empty string, while a missing query or fragment is an empty
    // optional.
    const auto bare = Url::parse("http://localhost:11434");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->path, "");
    EXPECT_FALSE(bare->query);
    EXPECT_FALSE(bare->fragment);

    const auto empties = Url::parse("http://localhost:11434/?#");
    ASSERT_TRUE(empties);
    EXPECT_EQ(empties->query, "");
    EXPECT_EQ(empties->fragment, "");

    const auto noPort = Url::parse("http://localhost/");
    ASSERT_TRUE(noPort);
    EXPECT_FALSE(noPort->port);

    // The brackets stay part of an IPv6 host.
    const auto ipv6 = Url::parse("http://[::1]:8080/");
    ASSERT_TRUE(ipv6);
    EXPECT_EQ(ipv6->host, "[::1]");
    EXPECT_EQ(ipv6->port, 8080);

    // A port above 65535, or one with non-digits, makes the whole parse fail instead of dropping
    // the port.
    EXPECT_FALSE(Url::parse("http://localhost:99999/"));
    EXPECT_FALSE(Url::parse("http://localhost:12ab/"));
}

// Appending joins with exactly one slash and keeps any prefix path such as /x. The fourth row
// shows that the base's query and fragment are dropped.
TEST(Url, AppendsPathsKeepingThePrefix) {
    const struct {
        const char* base;
        const char* relative;
        const char* expected;
    } cases[] = {
        {"http://localhost:11434", "api/version", "http://localhost:11434/api/version"},
        {"http://localhost:11434/", "api/version", "http://localhost:11434/api/version"},
        {"http://h/x/", "api/tags", "http://h/x/api/tags"},
        {"http://h/x?q#f", "api/tags", "http://h/x/api/tags"},
        {"http://h/x", "api/tags", "http://h/x/api/tags"},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(Url::parse(testCase.base)->appendingPath(testCase.relative).toString(), testCase.expected)
            << testCase.base;
    }
}

TEST(Url, PercentEncodesAllButUnreservedCharacters) {
    EXPECT_EQ(percentEncoded("Az09-._~"), "Az09-._~");
    // Reserved characters, slash and percent sign included, are encoded, so one segment cannot add
    // path levels. Hex digits are uppercase.
    EXPECT_EQ(percentEncoded("sub dir/a?b#c%d+e"), "sub%20dir%2Fa%3Fb%23c%25d%2Be");
    EXPECT_EQ(percentEncoded("\xc3\xa9"), "%C3%A9");  // UTF-8 bytes one by one
    EXPECT_EQ(percentEncoded(""), "");
}

// Only localhost, in any case, and literal loopback addresses count: any 127.x.y.z in dotted form,
// and ::1 with or without brackets, short or full. Names that merely start with 127 or localhost
// are refused, as are shorthand IPv4, leading zeros and bracketed IPv4.
TEST(Url, TellsLoopbackHostsByAddressNotByName) {
    for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.255.255.254", "127.0.0.0", "::1", "[::1]",
                             "[0:0:0:0:0:0:0:1]"}) {
        EXPECT_TRUE(isLoopbackHost(host)) << host;
    }
    for (const char* host : {"127.example.com", "127.0.0.1.example.com", "127.", "127.1", "0127.0.0.1",
                             "localhost.example.com", "128.0.0.1", "::2", "[::2]", "[127.0.0.1]", "", "10.0.0.1"}) {
        EXPECT_FALSE(isLoopbackHost(host)) << host;
    }
}
