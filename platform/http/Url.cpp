/*
 * Splits URL text into optional components and joins them back, with helpers for loopback hosts
 * and percent-encoding. parse peels the text from the left: scheme, then an authority after "//"
 * with user info, host and port, then fragment, query and path from the right. toString writes the
 * components back in that order, leaving absent ones out, and appendingPath works on a copy.
 */
#include "platform/http/Url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <charconv>

namespace platform::http {

std::optional<Url> Url::parse(std::string_view text) {
    Url url;
    std::string_view rest = text;

    // scheme: letters, digits, "+", "-", "." before the first ":" that precedes any "/", "?", "#".
    const auto colon = rest.find(':');
    const auto firstDelimiter = rest.find_first_of("/?#");
    // A ":" ends the scheme only if it is not first and comes before any "/", "?" or "#": in
    // "/a:b" no scheme is taken and the whole text becomes the path.
    if (colon != std::string_view::npos && colon > 0 &&
        (firstDelimiter == std::string_view::npos || colon < firstDelimiter)) {
        url.scheme = std::string(rest.substr(0, colon));
        rest.remove_prefix(colon + 1);
    }

    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);

        // The last "@" ends the user info, so an "@" inside the user info stays there.
        const auto at = authority.rfind('@');
        if (at != std::string_view::npos) {
            url.userInfo = std::string(authority.substr(0, at));
            authority.remove_prefix(at + 1);
        }
        // A port follows the last ":" unless it lies inside an IPv6 literal.
        const auto bracket = authority.rfind(']');
        const auto portColon = authority.rfind(':');
        // For "[::1]:8080" the last ":" follows "]", giving host "[::1]" and port 8080; for
        // "[::1]" it lies inside the brackets and no port is taken. An empty port, as in "h:",
        // leaves the port absent.
        if (portColon != std::string_view::npos &&
            (bracket == std::string_view::npos || portColon > bracket)) {
            const std::string_view portText = authority.substr(portColon + 1);
            authority = authority.substr(0, portColon);
            if (!portText.empty()) {
                unsigned value = 0;
                const auto [ptr, ec] =
                    std::from_chars(portText.data(), portText.data() + portText.size(), value);
                // Fails on trailing non-digits or a value over 65535, as in "h:8080x" or
                // "h:70000".
                if (ec != std::errc{} || ptr != portText.data() + portText.size() || value > 65535) {
                    return std::nullopt;
                }
                url.port = static_cast<std::uint16_t>(value);
            }
        }
        url.host = std::string(authority);
    }

    // The fragment is split off first, so a "?" inside it stays there: "p?q#f?g" gives query "q"
    // and fragment "f?g".
    const auto hash = rest.find('#');
    if (hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    const auto question = rest.find('?');
    if (question != std::string_view::npos) {
        url.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    url.path = std::string(rest);
    return url;
}

std::string Url::toString() const {
    std::string text;
    // User info and port are written only together with a host.
    if (scheme) {
        text += *scheme;
        text += ':';
    }
    if (host) {
        text += "//";
        if (userInfo) {
            text += *userInfo;
            text += '@';
        }
        text += *host;
        if (port) {
            text += ':';
            text += std::to_string(*port);
        }
    }
    text += path;
    if (query) {
        text += '?';
        text += *query;
    }
    if (fragment) {
        text += '#';
        text += *fragment;
    }
    return text;
}

Url Url::appendingPath(std::string_view relativePath) const {
    Url result = *this;
    result.query.reset();
    result.fragment.reset();
    // No "/" is added to an empty path without a host, so a bare relative path stays relative.
    if (!result.path.ends_with('/') && (host || !result.path.empty())) result.path.push_back('/');
    result.path.append(relativePath.data(), relativePath.size());
    return result;
}

bool isLoopbackHost(std::string_view host) {
    std::string text(host);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (text == "localhost") return true;
    // A bracketed host is checked only as IPv6.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        in6_addr v6{};
        return ::inet_pton(AF_INET6, text.substr(1, text.size() - 2).c_str(), &v6) == 1 &&
               IN6_IS_ADDR_LOOPBACK(&v6);
    }
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string percentEncoded(std::string_view component) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(component.size());
    for (const char c : component) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            encoded.push_back(c);
        } else {
            // Upper-case hex per byte: a space gives "%20", and each byte of a UTF-8 character is
            // encoded on its own.
            encoded.push_back('%');
            encoded.push_back(hex[byte >> 4]);
            encoded.push_back(hex[byte & 15]);
        }
    }
    return encoded;
}

}  // namespace platform::http
