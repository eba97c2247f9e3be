/*
 * Maps the seven speech models to their raw names, families, catalogue entries and accepted
 * languages, and gives language identifiers their picker names and order. Raw names are looked up
 * in modelRawNames by enum index, while descriptors are found by searching the catalogue by
 * identifier, so the two tables keep separate orders. resolveLanguageID repeats the per-model
 * rules of supportedLanguageIDs without building a set. The equality operators compare only the
 * data each value carries, with text compared under canonical equivalence.
 */
#include "kestu/Model/TranscriptionModel.h"

#include "kestu/Model/ValueEquality.h"

#include <unicode/locid.h>
#include <unicode/uloc.h>
#include <unicode/unistr.h>

#include <array>

namespace kestu {

namespace {

// Indexed by TranscriptionModelID::Value, so entry i must be the raw name of enumerator i;
// rawValue and fromRawValue both rely on this order.
constexpr std::array<std::string_view, 7> modelRawNames = {
    "parakeetTDT110M", "parakeetTDTv2", "parakeetTDTv3", "parakeetTDTJapanese",
    "whisperSmall",    "whisperLargeV3Turbo", "whisperLargeV3",
};

constexpr std::array<std::string_view, 100> whisperCodes = {
    "af", "am", "ar", "as", "az", "ba", "be", "bg", "bn", "bo", "br", "bs", "ca", "cs", "cy", "da", "de",
    "el", "en", "es", "et", "eu", "fa", "fi", "fo", "fr", "gl", "gu", "ha", "haw", "he", "hi", "hr", "ht",
    "hu", "hy", "id", "is", "it", "ja", "jw", "ka", "kk", "km", "kn", "ko", "la", "lb", "ln", "lo", "lt",
    "lv", "mg", "mi", "mk", "ml", "mn", "mr", "ms", "mt", "my", "ne", "nl", "nn", "no", "oc", "pa", "pl",
    "ps", "pt", "ro", "ru", "sa", "sd", "si", "sk", "sl", "sn", "so", "sq", "sr", "su", "sv", "sw", "ta",
    "te", "tg", "th", "tk", "tl", "tr", "tt", "uk", "ur", "uz", "vi", "yi", "yo", "yue", "zh",
};

} // namespace

// --- TranscriptionModelFamily ------------------------------------------------------------

const std::vector<TranscriptionModelFamily>& TranscriptionModelFamily::allCases() {
    // A function-local static, built once on the first call and then shared by every caller.
    static const std::vector<TranscriptionModelFamily> all = {parakeet, whisper};
    return all;
}

std::optional<TranscriptionModelFamily> TranscriptionModelFamily::fromRawValue(std::string_view text) {
    if (text == "parakeet") return parakeet;
    if (text == "whisper") return whisper;
    return std::nullopt;
}

std::string_view TranscriptionModelFamily::rawValue() const { return value_ == parakeet ? "parakeet" : "whisper"; }

// --- TranscriptionModelID ----------------------------------------------------------------

const std::vector<TranscriptionModelID>& TranscriptionModelID::allCases() {
    static const std::vector<TranscriptionModelID> all = {
        parakeetTDT110M, parakeetTDTv2, parakeetTDTv3, parakeetTDTJapanese, whisperSmall, whisperLargeV3Turbo,
        whisperLargeV3,
    };
    return all;
}

std::optional<TranscriptionModelID> TranscriptionModelID::fromRawValue(std::string_view text) {
    // Linear scan; the index of the matching name is cast back to the enumerator, so
    // "whisperSmall" is found at index 4 and gives whisperSmall.
    for (std::size_t i = 0; i < modelRawNames.size(); ++i) {
        if (modelRawNames[i] == text) return TranscriptionModelID(static_cast<Value>(i));
    }
    return std::nullopt;
}

std::string_view TranscriptionModelID::rawValue() const { return modelRawNames[static_cast<std::size_t>(value_)]; }

TranscriptionModelFamily TranscriptionModelID::family() const {
    switch (value_) {
    case parakeetTDT110M:
    case parakeetTDTv2:
    case parakeetTDTv3:
    case parakeetTDTJapanese: return TranscriptionModelFamily::parakeet;
    case whisperSmall:
    case whisperLargeV3Turbo:
    case whisperLargeV3: return TranscriptionModelFamily::whisper;
    }
    // Reached only for a value outside the declared enumerators, since every enumerator returns
    // inside the switch.
    return TranscriptionModelFamily::parakeet;
}

const TranscriptionModelDescriptor& TranscriptionModelID::descriptor() const {
    // Searches by identifier, so the catalogue's display order does not matter here.
    for (const TranscriptionModelDescriptor& entry : TranscriptionModelDescriptor::catalogue()) {
        if (entry.id == *this) return entry;
    }
    return TranscriptionModelDescriptor::catalogue().front(); // every model has an entry
}

std::unordered_set<TranscriptionLanguageID> TranscriptionModelID::supportedLanguageIDs() const {
    switch (value_) {
    case parakeetTDT110M:
    case parakeetTDTv2: return {TranscriptionLanguageID("en")};
    case parakeetTDTv3: return {TranscriptionLanguageID::automatic()};
    case parakeetTDTJapanese: return {TranscriptionLanguageID("ja")};
    case whisperSmall:
    case whisperLargeV3Turbo:
    case whisperLargeV3: {
        // Copies the shared Whisper set before adding "automatic", leaving the static set without
        // it.
        std::unordered_set<TranscriptionLanguageID> languages = TranscriptionLanguageID::whisperLanguageIDs();
        languages.insert(TranscriptionLanguageID::automatic());
        return languages;
    }
    }
    return {};
}

TranscriptionLanguageID TranscriptionModelID::fallbackLanguageID() const {
    switch (value_) {
    case parakeetTDT110M:
    case parakeetTDTv2: return TranscriptionLanguageID("en");
    case parakeetTDTJapanese: return TranscriptionLanguageID("ja");
    // parakeetTDTv3 and the three Whisper models fall back to automatic detection.
    default: return TranscriptionLanguageID::automatic();
    }
}

TranscriptionLanguageID TranscriptionModelID::resolveLanguageID(const TranscriptionLanguageID& language) const {
    bool accepted;
    // Mirrors supportedLanguageIDs case by case. Example: parakeetTDTv2 given "ja" returns "en",
    // whisperSmall given "de" keeps "de", and parakeetTDTv3 given "de" becomes "automatic".
    switch (value_) {
    case parakeetTDT110M:
    case parakeetTDTv2: accepted = language == TranscriptionLanguageID("en"); break;
    case parakeetTDTv3: accepted = language.isAutomatic(); break;
    case parakeetTDTJapanese: accepted = language == TranscriptionLanguageID("ja"); break;
    default:
        accepted = language.isAutomatic() || TranscriptionLanguageID::whisperLanguageIDs().contains(language);
        break;
    }
    return accepted ? language : fallbackLanguageID();
}

// --- TranscriptionLanguageID -------------------------------------------------------------

const std::vector<TranscriptionLanguageID>& TranscriptionLanguageID::whisperLanguageIDsInOrder() {
    // An immediately invoked lambda fills the static vector, so it is initialised once with every
    // code in order.
    static const std::vector<TranscriptionLanguageID> ordered = [] {
        std::vector<TranscriptionLanguageID> ids;
        ids.reserve(whisperCodes.size());
        for (std::string_view code : whisperCodes) ids.emplace_back(std::string(code));
        return ids;
    }();
    return ordered;
}

const std::unordered_set<TranscriptionLanguageID>& TranscriptionLanguageID::whisperLanguageIDs() {
    // Filled from the ordered vector, which is built here on first use if needed; membership tests
    // use canonical equality and hashing.
    static const std::unordered_set<TranscriptionLanguageID> set(whisperLanguageIDsInOrder().begin(),
                                                                 whisperLanguageIDsInOrder().end());
    return set;
}

std::string TranscriptionLanguageID::displayName(const Locale& locale) const {
    // The user-interface text of the "Automatic" key; the interface has no other table yet,
    // so the key is its own English text whatever the process's language.
    if (isAutomatic()) return "Automatic";
    if (rawValue.empty()) return rawValue;
    UErrorCode status = U_ZERO_ERROR;
    std::array<UChar, 256> buffer{};
    // ICU writes the locale's name for the language into a 256-unit buffer; a longer name sets an
    // error status and falls through to the upper-cased code.
    const int32_t length = uloc_getDisplayLanguage(rawValue.c_str(), locale.identifier().c_str(), buffer.data(),
                                                   static_cast<int32_t>(buffer.size()), &status);
    std::string name;
    // A default-data warning is treated like failure, so a name produced from fallback data is not
    // used.
    if (U_SUCCESS(status) && status != U_USING_DEFAULT_WARNING && length > 0) {
        icu::UnicodeString(buffer.data(), length).toUTF8String(name);
    }
    // A missing name, or one equal to the code, gives the code upper-cased: "xx" shows as "XX".
    if (name.empty() || name == rawValue) return uppercased(rawValue);
    return name;
}

bool TranscriptionLanguageID::sortsBefore(const TranscriptionLanguageID& other, const Locale& locale) const {
    // "automatic" sorts before every other language; two other languages compare by their display
    // names in the same locale.
    if (isAutomatic()) return true;
    if (other.isAutomatic()) return false;
    return localizedStandardCompare(displayName(locale), other.displayName(locale)) < 0;
}

// --- Descriptors, states, snapshots --------------------------------------------------------

const std::vector<TranscriptionModelDescriptor>& TranscriptionModelDescriptor::catalogue() {
    // Catalogue order differs from enum order: Parakeet TDT v3 comes first here although it is the
    // third enumerator.
    static const std::vector<TranscriptionModelDescriptor> entries = {
        {TranscriptionModelID::parakeetTDTv3, "Parakeet TDT v3", "Multilingual transcription for 25 European languages"},
        {TranscriptionModelID::parakeetTDT110M, "Parakeet TDT 110M", "Fast, compact English transcription"},
        {TranscriptionModelID::parakeetTDTv2, "Parakeet TDT v2", "Highest-quality English transcription"},
        {TranscriptionModelID::parakeetTDTJapanese, "Parakeet TDT Japanese", "Japanese transcription"},
        {TranscriptionModelID::whisperSmall, "Whisper Small", "Fast multilingual transcription"},
        {TranscriptionModelID::whisperLargeV3Turbo, "Whisper Large v3 Turbo", "Higher-quality multilingual transcription"},
        {TranscriptionModelID::whisperLargeV3, "Whisper Large v3", "Maximum-accuracy multilingual transcription"},
    };
    return entries;
}

std::vector<TranscriptionModelDescriptor> TranscriptionModelDescriptor::modelsInFamily(TranscriptionModelFamily family) {
    std::vector<TranscriptionModelDescriptor> result;
    for (const TranscriptionModelDescriptor& entry : catalogue()) {
        // Keeps catalogue order, so the Parakeet list starts with Parakeet TDT v3.
        if (entry.id.family() == family) result.push_back(entry);
    }
    return result;
}

bool operator==(const TranscriptionModelDescriptor& a, const TranscriptionModelDescriptor& b) {
    return a.id == b.id && valueEqual(a.name, b.name) && valueEqual(a.summary, b.summary);
}

bool operator==(const TranscriptionModelState& a, const TranscriptionModelState& b) {
    if (a.kind_ != b.kind_) return false;
    // The kinds already match here; only downloading and failed carry data, and the other kinds
    // are equal on kind alone. Progress compares as an exact double.
    switch (a.kind_) {
    case TranscriptionModelState::Kind::downloading: return a.progress_ == b.progress_;
    case TranscriptionModelState::Kind::failed: return canonicallyEqual(a.message_, b.message_);
    default: return true;
    }
}

bool operator==(const TranscriptionModelSnapshot& a, const TranscriptionModelSnapshot& b) {
    // The states maps compare key by key, using the state equality above.
    return a.selectedModelID == b.selectedModelID && a.selectedLanguageID == b.selectedLanguageID &&
           a.states == b.states;
}

std::string transcriptionFailureTextInSettings(std::string text) {
    // Example: "Download failed. Check the network connection, or download a model in Settings."
    // loses that ending and gains a full stop, giving "Download failed. Check the network
    // connection."
    if (text.ends_with(downloadAnotherModelInSettings)) {
        text.resize(text.size() - downloadAnotherModelInSettings.size());
        text += '.';
    }
    return text;
}

} // namespace kestu
