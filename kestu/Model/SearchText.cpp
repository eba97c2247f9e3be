#include "kestu/Model/SearchText.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <set>

namespace kestu {

namespace {

constexpr char afterLabel = '\xFE';
constexpr char afterText = '\xFF';

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// ASCII text has no marks and folds to lower case byte by byte, which keeps the common case free
// of ICU calls.
void foldForSearchInto(std::string_view text, std::string& out) {
    out.clear();
    if (isASCII(text)) {
        out.resize(text.size());
        std::transform(text.begin(), text.end(), out.begin(), [](char c) {
            return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
        });
        return;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    const icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::UnicodeString decomposed = U_SUCCESS(status) ? nfd->normalize(source, status) : source;
    if (U_FAILURE(status)) decomposed = source;
    icu::UnicodeString stripped;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        if (u_charType(c) != U_NON_SPACING_MARK) stripped.append(c);
        i += U16_LENGTH(c);
    }
    stripped.foldCase();
    // Decomposition also splits what has no marks to remove: a Hangul syllable becomes its
    // letters, so "가" would be found inside "각". Composing again gives those back whole.
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_SUCCESS(status) && nfc->quickCheck(stripped, status) != UNORM_YES && U_SUCCESS(status)) {
        icu::UnicodeString composed = nfc->normalize(stripped, status);
        if (U_SUCCESS(status)) stripped = std::move(composed);
    }
    stripped.toUTF8String(out);
}

std::string foldedForSearch(std::string_view text) {
    std::string out;
    foldForSearchInto(text, out);
    return out;
}

std::string speakerSearchLabel(const std::optional<SpeakerID>& speaker) {
    return speaker ? "Speaker " + std::to_string(speaker->rawValue) : std::string("Unknown Speaker");
}

std::string transcriptSearchText(const Transcript& transcript) {
    std::string result(1, afterText);
    std::string buffer;
    std::set<std::optional<SpeakerID>> labelled;
    for (const TranscriptTurn& turn : transcript.turns) {
        // A label is searched once however many turns carry it: finding it once is enough.
        if (labelled.insert(turn.speakerID).second) {
            foldForSearchInto(speakerSearchLabel(turn.speakerID), buffer);
            result += buffer;
            result += afterLabel;
        }
        foldForSearchInto(turn.text(), buffer);
        result += buffer;
        result += afterText;
    }
    return result;
}

bool searchTextContains(std::string_view searchText, std::string_view foldedQuery) {
    return !foldedQuery.empty() && searchText.find(foldedQuery) != std::string_view::npos;
}

bool searchTextHasSpeaker(std::string_view searchText, SpeakerID speaker) {
    std::string label(1, afterText);
    label += foldedForSearch(speakerSearchLabel(speaker));
    label += afterLabel;
    return searchText.find(label) != std::string_view::npos;
}

}  // namespace kestu
