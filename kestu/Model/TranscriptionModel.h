// The speech-model catalogue and languages: the seven model identifiers and their families,
// the catalogue entries shown in pickers, language identifiers with the languages each
// model accepts, language names and picker order, and the per-model download states.
#pragma once

#include "kestu/Model/Locale.h"
#include "kestu/Model/UnicodeText.h"

#include <iosfwd>
#include <compare>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kestu {

// The language a transcription runs in: "automatic" or a lower-case language code. Any
// string is valid; equality and hashing are under canonical equivalence.
struct TranscriptionLanguageID {
    std::string rawValue;

    TranscriptionLanguageID() = default;
    explicit TranscriptionLanguageID(std::string value) : rawValue(std::move(value)) {}

    static TranscriptionLanguageID automatic() { return TranscriptionLanguageID("automatic"); }
    bool isAutomatic() const { return canonicallyEqual(rawValue, "automatic"); }

    // The 100 language codes of the Whisper models (without "automatic"), built once.
    static const std::unordered_set<TranscriptionLanguageID>& whisperLanguageIDs();
    // The same codes in their fixed order.
    static const std::vector<TranscriptionLanguageID>& whisperLanguageIDsInOrder();

    // The text a picker shows: "Automatic" for "automatic" (in the process's language),
    // else the locale's name of the language, else the code upper-cased.
    std::string displayName(const Locale& locale) const;
    // Picker order: "automatic" first, then by display name under localizedStandardCompare.
    bool sortsBefore(const TranscriptionLanguageID& other, const Locale& locale) const;

    friend bool operator==(const TranscriptionLanguageID& a, const TranscriptionLanguageID& b) {
        return canonicallyEqual(a.rawValue, b.rawValue);
    }
    friend std::weak_ordering operator<=>(const TranscriptionLanguageID& a, const TranscriptionLanguageID& b) {
        return canonicalCompare(a.rawValue, b.rawValue);
    }
};

// Readable forms for test output and diagnostics.
std::ostream& operator<<(std::ostream& out, const TranscriptionLanguageID& value);

} // namespace kestu

template <>
struct std::hash<kestu::TranscriptionLanguageID> {
    std::size_t operator()(const kestu::TranscriptionLanguageID& id) const noexcept {
        return kestu::canonicalHash(id.rawValue);
    }
};

namespace kestu {

struct TranscriptionModelDescriptor;

// A speech-model family. Usable like an enum: TranscriptionModelFamily::parakeet, switch.
class TranscriptionModelFamily {
public:
    enum Value { parakeet, whisper };

    constexpr TranscriptionModelFamily(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    static const std::vector<TranscriptionModelFamily>& allCases();
    static std::optional<TranscriptionModelFamily> fromRawValue(std::string_view text);
    std::string_view rawValue() const;

private:
    Value value_;
};

// One of the seven speech models, in the order the model manager goes through them.
// Usable like an enum: TranscriptionModelID::parakeetTDTv3, switch, ==, <.
class TranscriptionModelID {
public:
    enum Value {
        parakeetTDT110M,
        parakeetTDTv2,
        parakeetTDTv3,
        parakeetTDTJapanese,
        whisperSmall,
        whisperLargeV3Turbo,
        whisperLargeV3,
    };

    constexpr TranscriptionModelID(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // The seven models in declared order.
    static const std::vector<TranscriptionModelID>& allCases();
    // The model whose raw name equals the text exactly (case-sensitive).
    static std::optional<TranscriptionModelID> fromRawValue(std::string_view text);
    std::string_view rawValue() const;

    TranscriptionModelFamily family() const;
    const TranscriptionModelDescriptor& descriptor() const;
    // The languages the model accepts: {"en"}, {"automatic"}, {"ja"}, or the Whisper codes
    // plus "automatic".
    std::unordered_set<TranscriptionLanguageID> supportedLanguageIDs() const;
    // The language that replaces one the model does not accept.
    TranscriptionLanguageID fallbackLanguageID() const;
    // The language itself when the model accepts it, else the fallback language.
    TranscriptionLanguageID resolveLanguageID(const TranscriptionLanguageID& language) const;

private:
    Value value_;
};

// One catalogue entry.
struct TranscriptionModelDescriptor {
    TranscriptionModelID id;
    std::string name;
    std::string summary;

    // The seven entries in catalogue order (Parakeet TDT v3 first).
    static const std::vector<TranscriptionModelDescriptor>& catalogue();
    // A family's entries in catalogue order.
    static std::vector<TranscriptionModelDescriptor> modelsInFamily(TranscriptionModelFamily family);

    friend bool operator==(const TranscriptionModelDescriptor& a, const TranscriptionModelDescriptor& b);
};

// What the model manager knows of one model.
class TranscriptionModelState {
public:
    enum class Kind { downloading, failed, notDownloaded, downloaded, validating };

    static TranscriptionModelState downloading(double progress) { return {Kind::downloading, progress, {}}; }
    static TranscriptionModelState failed(std::string message) { return {Kind::failed, 0, std::move(message)}; }
    static TranscriptionModelState notDownloaded() { return {Kind::notDownloaded, 0, {}}; }
    static TranscriptionModelState downloaded() { return {Kind::downloaded, 0, {}}; }
    static TranscriptionModelState validating() { return {Kind::validating, 0, {}}; }

    Kind kind() const { return kind_; }
    // The fraction done of `downloading` (0 to 1); 0 for the other cases.
    double progress() const { return progress_; }
    // The failure text of `failed`; empty for the other cases.
    const std::string& message() const { return message_; }

    friend bool operator==(const TranscriptionModelState& a, const TranscriptionModelState& b);

private:
    TranscriptionModelState(Kind kind, double progress, std::string message)
        : kind_(kind), progress_(progress), message_(std::move(message)) {}

    Kind kind_;
    double progress_;
    std::string message_;
};

// The ending of a speech model's download failure that sends the user to the settings window for
// another model ("…. Check the network connection, or download a model in Settings.").
inline constexpr std::string_view downloadAnotherModelInSettings = ", or download a model in Settings.";
// A failure text as the settings window shows it: there the other models are at hand, so the
// ending above becomes a plain full stop. Any other text is returned unchanged.
std::string transcriptionFailureTextInSettings(std::string text);

// What the model manager reports to the settings window and the library.
struct TranscriptionModelSnapshot {
    TranscriptionModelID selectedModelID = TranscriptionModelID::parakeetTDTv3;
    TranscriptionLanguageID selectedLanguageID = TranscriptionLanguageID::automatic();
    std::map<TranscriptionModelID, TranscriptionModelState> states;

    friend bool operator==(const TranscriptionModelSnapshot& a, const TranscriptionModelSnapshot& b);
};

// Readable forms for test output and diagnostics.
std::ostream& operator<<(std::ostream& out, TranscriptionModelFamily value);
std::ostream& operator<<(std::ostream& out, TranscriptionModelID value);

} // namespace kestu

template <>
struct std::hash<kestu::TranscriptionModelID> {
    std::size_t operator()(kestu::TranscriptionModelID id) const noexcept {
        return static_cast<std::size_t>(static_cast<kestu::TranscriptionModelID::Value>(id));
    }
};

template <>
struct std::hash<kestu::TranscriptionModelFamily> {
    std::size_t operator()(kestu::TranscriptionModelFamily family) const noexcept {
        return static_cast<std::size_t>(static_cast<kestu::TranscriptionModelFamily::Value>(family));
    }
};
