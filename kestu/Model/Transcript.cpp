/*
 * Holds the out-of-line parts of the transcript value types. It converts float audio into 16-bit
 * samples and joins a turn's words into one line of text, spacing around punctuation. The equality
 * operators compare member by member: times compare exactly, and text and nested vectors go
 * through valueEqual.
 */
#include "kestu/Model/Transcript.h"

#include "kestu/Model/UnicodeText.h"
#include "kestu/Model/ValueEquality.h"
#include "platform/inference/AudioSamples.h"

#include <algorithm>

namespace kestu {

namespace {

// Compares one user-perceived character with a set of ASCII characters under canonical
// equivalence (so U+037E GREEK QUESTION MARK counts as a semicolon).
bool characterIsOneOf(std::string_view character, std::string_view set) {
    if (character.empty()) return false;
    // Single-byte characters are looked up directly. A longer character is normalized first and
    // counts only when its NFC form collapses to one byte.
    if (character.size() == 1) return set.find(character[0]) != std::string_view::npos;
    const std::string normalized = toNFC(character);
    return normalized.size() == 1 && set.find(normalized[0]) != std::string_view::npos;
}

constexpr std::string_view noSpaceBefore = ".,?!:;%)]}";
constexpr std::string_view noSpaceAfter = "([{";

} // namespace

NormalizedAudio::NormalizedAudio(std::span<const float> floatSamples, int sampleRate)
    : samples(floatSamples.size()), sampleRate(sampleRate) {
    // samples was sized in the initializer list, so std::transform writes each converted value
    // into an existing element.
    std::transform(floatSamples.begin(), floatSamples.end(), samples.begin(), platform::inference::toPcm16);
}

std::string TranscriptTurn::text() const {
    std::string result;
    for (const AttributedWord& attributed : words) {
        const std::string_view word = trimmingWhitespaceAndNewlines(attributed.word.text);
        // Words that are empty after trimming are skipped, so they never add doubled spaces.
        if (word.empty()) continue;
        // Example: the words "Hello", ",", "(", "see", "it", ")" give "Hello, (see it)". The comma
        // and ")" start with a no-space-before mark, and "see" follows "(", so only "(" and "it"
        // get a space before them.
        if (!result.empty() && !characterIsOneOf(firstCharacter(word), noSpaceBefore) &&
            !characterIsOneOf(lastCharacter(result), noSpaceAfter)) {
            result.push_back(' ');
        }
        result.append(word);
    }
    return result;
}

bool operator==(const TimedWord& a, const TimedWord& b) {
    return a.startTime == b.startTime && a.endTime == b.endTime && valueEqual(a.text, b.text);
}

bool operator==(const SpeakerInterval& a, const SpeakerInterval& b) {
    return a.speakerID == b.speakerID && a.startTime == b.startTime && a.endTime == b.endTime;
}

bool operator==(const SpeakerAttribution& a, const SpeakerAttribution& b) {
    return a.speakerID == b.speakerID && a.overlapDuration == b.overlapDuration;
}

bool operator==(const AttributedWord& a, const AttributedWord& b) {
    return a.word == b.word && valueEqual(a.attributions, b.attributions);
}

bool operator==(const TranscriptTurn& a, const TranscriptTurn& b) {
    return a.id == b.id && a.speakerID == b.speakerID && a.startTime == b.startTime && a.endTime == b.endTime &&
           valueEqual(a.words, b.words);
}

bool operator==(const Transcript& a, const Transcript& b) { return valueEqual(a.turns, b.turns); }

} // namespace kestu
