#pragma once

#include "platform/media/MediaError.h"

#include <filesystem>
#include <string>
#include <vector>

namespace platform::media {

// What a file's first audio stream holds, decoded.
struct DecodedAudio {
    std::string codecName;     // FFmpeg's codec name, "aac" for AAC
    std::string profileName;   // "LC" for AAC-LC; empty when the codec names none
    std::string containerName; // FFmpeg's demuxer names, "mov,mp4,m4a,3gp,3g2,mj2" for MPEG-4
    int sampleRate = 0;
    int channels = 0;
    double durationSeconds = 0;  // the stream's declared duration (0 when it declares none)
    std::vector<float> samples;  // mono (channels averaged), at sampleRate, cut to the duration
};

// Decodes the first audio stream of a file. Throws MediaError when the file cannot be opened or
// holds no decodable audio.
DecodedAudio decodeAudioFile(const std::filesystem::path& path);

// The declared duration of a file's first audio stream in seconds, read from the container
// without decoding; every fragment of a fragmented MPEG-4 file counts, also when the file was
// never completed. 0 when the file declares none. Throws MediaError.
double probeAudioDuration(const std::filesystem::path& path);

}  // namespace platform::media
