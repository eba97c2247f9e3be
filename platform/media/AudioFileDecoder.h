#pragma once

// Reading audio files with FFmpeg: one decoding path for every caller that wants a file's audio
// as one channel of 32-bit floats, at the stream's own rate or resampled. FFmpeg's headers stay in
// the .cpp file.

#include "platform/media/MediaError.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace platform::media {

// What a file's first audio stream holds, decoded.
struct DecodedAudio {
    std::string codecName;     // FFmpeg's codec name, "aac" for AAC
    std::string profileName;   // "LC" for AAC-LC; empty when the codec names none
    std::string containerName; // FFmpeg's demuxer names, "mov,mp4,m4a,3gp,3g2,mj2" for MPEG-4
    int sampleRate = 0;        // of `samples`: the rate asked for, else the stream's own
    int channels = 0;          // the stream's
    double durationSeconds = 0;  // the stream's declared duration (0 when it declares none)
    // One channel (the mean of the stream's channels, so it never exceeds full scale), at
    // sampleRate, in file order. The decoder's padding at the end is cut off at the declared
    // duration, unless FFmpeg only estimated that duration from the bit rate.
    std::vector<float> samples;
    // The same as 16-bit integers (full scale 32768), filled instead of `samples` by
    // decodeAudioFileTo16Bit.
    std::vector<std::int16_t> pcm16;
};

// A file that opens but holds no audio stream (a container with video only, say).
class NoAudioStreamError : public MediaError {
public:
    using MediaError::MediaError;
};

// Decodes the first audio stream of a file, resampled to `sampleRate` samples per second (0 keeps
// the stream's own rate). Damaged packets are skipped; a file cut short (a recording whose writer
// died) decodes up to where it ends. The decoder's and demuxer's diagnostics are not printed.
// Throws NoAudioStreamError for a file without audio, and MediaError when the file cannot be read
// or decoded; what() reads "The file “NAME” could not be read: REASON".
DecodedAudio decodeAudioFile(const std::filesystem::path& path, int sampleRate = 0);
// The same, with the samples in `pcm16` (rounded, clipped at full scale): a long recording in half
// the memory.
DecodedAudio decodeAudioFileTo16Bit(const std::filesystem::path& path, int sampleRate = 0);

// The declared duration of a file's first audio stream in seconds, read from the container
// without decoding; every fragment of a fragmented MPEG-4 file counts, also when the file was
// never completed. 0 when the file declares none. Throws MediaError (NoAudioStreamError for a file
// without audio).
double probeAudioDuration(const std::filesystem::path& path);

// How long a file's first audio stream really plays: its packets, every one read without decoding
// up to the end of the file (a file cut short ends after its last whole packet), times the samples
// the first of them decodes to, whatever the container declares; the packets' own times refine
// that only where they agree with it. 0 when the stream holds no packet. Throws MediaError when the
// file cannot be read, holds no audio (NoAudioStreamError) or its first packets do not decode.
double playableAudioDuration(const std::filesystem::path& path);

}  // namespace platform::media
