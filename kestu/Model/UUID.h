// UUID: a 128-bit universally unique identifier, written in the canonical upper-case
// 8-4-4-4-12 form, with random generation and parsing.
#pragma once

#include <iosfwd>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestu {

class UUID {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // The all-zero UUID.
    constexpr UUID() = default;
    constexpr explicit UUID(const Bytes& bytes) : bytes_(bytes) {}

    // A new random (version 4) UUID.
    static UUID random();

    // Parses the 8-4-4-4-12 hexadecimal form; digits of either case are accepted.
    // Anything else (braces, missing hyphens, extra characters) gives nothing.
    static std::optional<UUID> parse(std::string_view text);

    // The canonical form: 36 characters, upper-case hexadecimal digits and four hyphens.
    std::string uuidString() const;

    const Bytes& bytes() const { return bytes_; }

    friend constexpr bool operator==(const UUID&, const UUID&) = default;
    friend constexpr auto operator<=>(const UUID&, const UUID&) = default;

private:
    Bytes bytes_{};
};

std::size_t hashValue(const UUID& uuid);

// Readable forms for test output and diagnostics.
std::ostream& operator<<(std::ostream& out, const UUID& value);

} // namespace kestu

template <>
struct std::hash<kestu::UUID> {
    std::size_t operator()(const kestu::UUID& uuid) const noexcept { return kestu::hashValue(uuid); }
};
