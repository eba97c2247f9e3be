// A meeting recording made for the benchmarks: four synthetic voices taking turns, two on the
// microphone and two on the system side, written by the recorder's own writer in 10-ms capture
// callbacks (AAC-LC, mono, 48 kHz, fragmented while written, then rewritten as a plain file).
//
// Each voice is a pulse train at its own pitch (with vibrato and jitter) through three formant
// resonators, one vowel per syllable after a short noise burst for the consonant; syllables make
// words, words make phrases with short pauses, and turns of 2 to 30 s alternate between the
// voices with pauses of up to a few seconds. Reproducible: the same length gives the same file.
#pragma once

#include <filesystem>
#include <vector>

namespace kestu::bench {

// Writes `seconds` of the meeting to `file` (replaced).
void writeMeetingRecording(const std::filesystem::path& file, double seconds);

// The first `seconds` of the meeting as one channel at 16 kHz (the two sides mixed as the recorder
// mixes them), without a file.
std::vector<float> meetingVoices(double seconds);

}  // namespace kestu::bench
