// Transcript values: timed words from the speech engines, speaker numbers and intervals
// from the diarizer, attributed words, speaker turns with their one-line text, the whole
// transcript, and the normalised audio handed to the engines.
#pragma once

#include "kestu/Model/UUID.h"

#include <iosfwd>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestu {

// The number of a speaker found by diarization (1, 2, 3 ...). Any integer is valid.
struct SpeakerID {
    std::int64_t rawValue = 0;

    friend constexpr bool operator==(SpeakerID, SpeakerID) = default;
    friend constexpr auto operator<=>(SpeakerID, SpeakerID) = default;
};

// One word as a speech engine returned it; the text may carry white space or be empty.
struct TimedWord {
    std::string text;
    double startTime = 0;
    double endTime = 0;

    friend bool operator==(const TimedWord& a, const TimedWord& b);
};

// A stretch of time during which one speaker talks.
struct SpeakerInterval {
    SpeakerID speakerID;
    double startTime = 0;
    double endTime = 0;

    friend bool operator==(const SpeakerInterval& a, const SpeakerInterval& b);
};

// One speaker's share of one word.
struct SpeakerAttribution {
    SpeakerID speakerID;
    double overlapDuration = 0;

    friend bool operator==(const SpeakerAttribution& a, const SpeakerAttribution& b);
};

// A word with the speakers heard during it; the first attribution is the word's speaker.
struct AttributedWord {
    TimedWord word;
    std::vector<SpeakerAttribution> attributions;

    friend bool operator==(const AttributedWord& a, const AttributedWord& b);
};

// Consecutive words of one speaker; a turn without a speaker is "Unknown Speaker".
struct TranscriptTurn {
    UUID id;
    std::optional<SpeakerID> speakerID;
    double startTime = 0;
    double endTime = 0;
    std::vector<AttributedWord> words;

    // The words trimmed and joined into one line: one space between words, none before
    // . , ? ! : ; % ) ] } and none after ( [ {.
    std::string text() const;

    friend bool operator==(const TranscriptTurn& a, const TranscriptTurn& b);
};

struct Transcript {
    std::vector<TranscriptTurn> turns;

    friend bool operator==(const Transcript& a, const Transcript& b);
};

// Decoded mono audio ready for the speech engines (never stored or compared), in 16-bit samples
// (full scale 32768): it stays in memory for the whole of a meeting's transcription and
// diarization, an hour at 16 kHz in 115 MB.
struct NormalizedAudio {
    NormalizedAudio() = default;
    NormalizedAudio(std::vector<std::int16_t> samples, int sampleRate)
        : samples(std::move(samples)), sampleRate(sampleRate) {}
    // From float samples (full scale 1), rounded and clipped to 16 bits.
    NormalizedAudio(std::span<const float> floatSamples, int sampleRate);

    std::vector<std::int16_t> samples;
    int sampleRate = 0;
};

// Readable forms for test output and diagnostics.
std::ostream& operator<<(std::ostream& out, SpeakerID value);

} // namespace kestu

template <>
struct std::hash<kestu::SpeakerID> {
    std::size_t operator()(kestu::SpeakerID id) const noexcept { return std::hash<std::int64_t>{}(id.rawValue); }
};
