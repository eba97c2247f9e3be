/*
 * Turns decoded tokens into timed words. tokenTimings gives each token its piece text and a start
 * and end in seconds, and groupWords joins those timings into words, each decoded from its token
 * ids. A new word starts at a word-start marker or after a closing mark. A punctuation token joins
 * the word before it.
 */
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "platform/parakeet/ParakeetModel.h"

namespace platform::parakeet {

namespace {

const std::string kWordStart = "\xE2\x96\x81";  // ▁

// rfind from position 0 only matches at the start, so this is a prefix test.
bool startsWithWordMarker(const std::string& piece) { return piece.rfind(kWordStart, 0) == 0; }

}  // namespace

bool isPunctuationPiece(const std::string& piece) {
    // An empty piece, or one that opens a word, never counts as punctuation.
    if (piece.empty() || startsWithWordMarker(piece)) return false;
    const auto* s = reinterpret_cast<const uint8_t*>(piece.data());
    const int32_t n = static_cast<int32_t>(piece.size());
    int32_t i = 0;
    while (i < n) {
        UChar32 c;
        U8_NEXT(s, i, n, c);
        // U8_NEXT yields a negative code point on malformed UTF-8, which rejects the piece.
        if (c < 0) return false;
        switch (u_charType(c)) {
            case U_DASH_PUNCTUATION:
            case U_START_PUNCTUATION:
            case U_END_PUNCTUATION:
            case U_CONNECTOR_PUNCTUATION:
            case U_OTHER_PUNCTUATION:
            case U_INITIAL_PUNCTUATION:
            case U_FINAL_PUNCTUATION:
                break;
            default:
                return false;
        }
    }
    return true;
}

bool closesWord(const std::string& piece) {
    // A substring search: one of these marks anywhere in the piece closes the word.
    for (const char* mark : {"、", "。", "，", "！", "？"}) {
        if (piece.find(mark) != std::string::npos) return true;
    }
    return false;
}

std::vector<TokenTiming> tokenTimings(const std::vector<TdtToken>& tokens, const std::vector<std::string>& pieces,
                                      double secondsPerFrame, double durationSeconds) {
    // Times are kept within [0, duration]; a negative duration clamps everything to 0.
    auto clamp = [&](double t) { return std::min(std::max(t, 0.0), std::max(durationSeconds, 0.0)); };
    std::vector<TokenTiming> out;
    out.reserve(tokens.size());
    for (const TdtToken& t : tokens) {
        TokenTiming timing;
        timing.tokenID = t.id;
        // An id outside the piece table leaves the piece empty.
        if (t.id >= 0 && static_cast<size_t>(t.id) < pieces.size()) timing.piece = pieces[static_cast<size_t>(t.id)];
        timing.startTime = clamp(static_cast<double>(t.frame) * secondsPerFrame);
        // A token lasts at least one frame: frame 10, duration 0, 0.08 s per frame gives 0.80 to
        // 0.88 s.
        timing.endTime = clamp(static_cast<double>(t.frame + std::max(t.duration, 1)) * secondsPerFrame);
        out.push_back(std::move(timing));
    }
    return out;
}

std::vector<WordTiming> groupWords(const std::vector<TokenTiming>& tokens, const std::vector<char>& punctuation,
                                   const std::function<std::string(const std::vector<int>&)>& decode) {
    struct Pending {
        std::vector<int> ids;
        double start, end;
    };
    std::vector<Pending> words;
    bool closed = false;
    double previousEnd = 0;
    for (const TokenTiming& t : tokens) {
        const bool punct = t.tokenID >= 0 && static_cast<size_t>(t.tokenID) < punctuation.size() &&
                           punctuation[static_cast<size_t>(t.tokenID)];
        if (punct && !words.empty()) {
            // Punctuation sits at the end of the word it follows.
            words.back().ids.push_back(t.tokenID);
            // The word's end grows to the last non-punctuation token's end, not to the
            // punctuation's own time.
            words.back().end = std::max(words.back().end, previousEnd);
            closed = closesWord(t.piece);
            continue;
        }
        // Punctuation seen before any word starts the first word here.
        if (startsWithWordMarker(t.piece) || closed || words.empty()) {
            words.push_back({{t.tokenID}, t.startTime, t.endTime});
        } else {
            words.back().ids.push_back(t.tokenID);
            words.back().end = t.endTime;
        }
        // Only punctuation that starts the first word can close it here; later punctuation set
        // closed above.
        closed = punct && closesWord(t.piece);
        previousEnd = t.endTime;
    }
    std::vector<WordTiming> out;
    out.reserve(words.size());
    for (const Pending& w : words) out.push_back({decode(w.ids), w.start, w.end});
    return out;
}

}  // namespace platform::parakeet
