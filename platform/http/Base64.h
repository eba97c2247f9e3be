#pragma once

// Base64 with the standard alphabet and padding (RFC 4648, section 4).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::http {

std::string base64Encoded(const std::vector<std::uint8_t>& bytes);
// Absent when the text is not padded Base64 of the standard alphabet.
std::optional<std::vector<std::uint8_t>> base64Decoded(const std::string& text);

}  // namespace platform::http
