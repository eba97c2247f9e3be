/*
 * Converts bytes to and from Base64 text with the standard alphabet and "=" padding. Encoding
 * packs each three bytes into a 24-bit value and writes four 6-bit indexes into the alphabet,
 * padding the one or two bytes left over. Decoding inverts the alphabet with a lambda and rejects
 * text whose length is not a multiple of four, or that holds a character outside the alphabet
 * other than padding in the final group.
 */
#include "platform/http/Base64.h"

namespace platform::http {

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64Encoded(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    // Four characters for every started group of three bytes: 5 bytes reserve (5+2)/3*4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Only whole groups of three are taken here; the one or two bytes left over are handled below
    // with padding.
    for (; i + 2 < bytes.size(); i += 3) {
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += kBase64Alphabet[v & 63];
    }
    // One byte left: two characters carry its 8 bits plus four zero bits, then "==", so {0xFF}
    // gives "/w==".
    if (i + 1 == bytes.size()) {
        std::uint32_t v = bytes[i] << 16;
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Padding is recognised only in the last group; "=" anywhere else maps to -1 and fails the decode.
// "QQ==" gives the single byte 0x41.
std::optional<std::vector<std::uint8_t>> base64Decoded(const std::string& text) {
    if (text.size() % 4 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int a = value(text[i]), b = value(text[i + 1]);
        if (a < 0 || b < 0) return std::nullopt;
        bool last = i + 4 == text.size();
        bool pad2 = last && text[i + 2] == '=' && text[i + 3] == '=';
        bool pad1 = last && !pad2 && text[i + 3] == '=';
        // With "==" the third and fourth characters count as zero, and with one "=" only the
        // fourth does, so a padded group yields one or two bytes.
        int c = pad2 ? 0 : value(text[i + 2]);
        int d = (pad1 || pad2) ? 0 : value(text[i + 3]);
        if (c < 0 || d < 0) return std::nullopt;
        std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (!pad2) out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
        if (!pad1 && !pad2) out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    }
    return out;
}

}  // namespace platform::http
