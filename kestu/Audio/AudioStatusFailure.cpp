/*
 * Formats a status code for messages and builds the failure's description once, at construction.
 */
#include "kestu/Audio/AudioStatusFailure.h"

namespace kestu {

std::string AudioStatusFailure::statusCode(std::int32_t status) {
    auto value = static_cast<std::uint32_t>(status);
    std::string code = "'";
    for (int shift = 24; shift >= 0; shift -= 8) {
        auto byte = static_cast<unsigned char>((value >> shift) & 0xFF);
        // Example: -5 is 0xFFFFFFFB, whose first byte 0xFF is not printable, so it prints as "-5";
        // 1 starts with 0x00 and prints as "1".
        if (byte < 0x20 || byte > 0x7E) return std::to_string(status);
        code += static_cast<char>(byte);
    }
    return code + "'";
}

// Example: "FFmpeg", -28 and "write meeting audio" read "Could not write meeting audio (FFmpeg
// -28)".
AudioStatusFailure::AudioStatusFailure(const char* technique, std::int32_t status, std::string operation,
                                       std::optional<DiskWriteError> diskWriteError)
    : status_(status), operation_(std::move(operation)),
      description_("Could not " + operation_ + " (" + technique + " " + statusCode(status) + ")"),
      diskWriteError_(diskWriteError) {}

} // namespace kestu
