// The prompt text of a transcript, shared by the summary services: one labelled, timed line per
// speaker turn, and a greedy chunker that joins texts into chunks of bounded length. Lengths are
// counted in user-perceived characters (extended grapheme clusters).
#pragma once

#include "kestu/Model/Transcript.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestu {

// The names of the people assigned to speakers; a speaker without an entry has no person.
using SpeakerNames = std::map<SpeakerID, std::string>;

// "[mm:ss] Label: text" for each turn whose trimmed text is not empty, in turn order.
std::vector<std::string> summaryTranscriptLines(const std::vector<TranscriptTurn>& turns, const SpeakerNames& speakerNames);
std::optional<std::string> summaryTranscriptLine(const TranscriptTurn& turn, const SpeakerNames& speakerNames);

// Whole minutes and seconds, "%02d:%02d", without an hours field: 3725 s gives "62:05". Negative
// and non-finite times give "00:00".
std::string summaryTimestamp(double seconds);

// Joins the texts in order into chunks of at most maxLength characters, separator included; a
// text longer than maxLength alone is cut into pieces of exactly maxLength characters (the last
// holds the rest). maxLength must be at least 1.
std::vector<std::string> chunkSummaryTexts(const std::vector<std::string>& texts, std::int64_t maxLength,
                                           std::string_view separator);

}  // namespace kestu
