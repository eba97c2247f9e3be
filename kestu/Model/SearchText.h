// The texts the library's search compares, folded so that case and accents do not matter, and
// the form in which a transcript's texts are kept for searching (in memory, or by a store beside
// the transcript so that a search reads no transcript).
#pragma once

#include "kestu/Model/Transcript.h"

#include <optional>
#include <string>
#include <string_view>

namespace kestu {

// Folds text for searching: NFD, combining marks removed, Unicode case folding, then NFC (so that
// what decomposes into letters, a Hangul syllable, is whole again). The result is valid UTF-8.
std::string foldedForSearch(std::string_view text);
// The same into `out`, which is cleared first (so that a caller folding many texts reuses one
// buffer).
void foldForSearchInto(std::string_view text, std::string& out);

// The label a turn of this speaker is searched by: "Speaker " and the number, or "Unknown Speaker".
std::string speakerSearchLabel(const std::optional<SpeakerID>& speaker);

// A transcript's searchable texts, folded, in one string: the label of each speaker at its first
// turn, and every turn's text. Each text is followed by a byte that never occurs in UTF-8 (0xFE
// after a label, 0xFF after a turn's text) and the whole begins with 0xFF, so a folded query,
// which is UTF-8, is found only inside one text, and a speaker's label can be told from a turn
// that says the same words.
std::string transcriptSearchText(const Transcript& transcript);

// Whether `searchText` (made by transcriptSearchText) holds the folded, non-empty `foldedQuery`
// inside one of its texts.
bool searchTextContains(std::string_view searchText, std::string_view foldedQuery);

// Whether the transcript of `searchText` has a turn of `speaker`.
bool searchTextHasSpeaker(std::string_view searchText, SpeakerID speaker);

}  // namespace kestu
