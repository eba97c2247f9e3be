// The shared JSON coder of the model values, as text: compact output with sorted keys,
// dates as whole-second ISO-8601 text in UTC, "/" written as "\/", and non-finite numbers
// refused. Reading is strict: a missing required key or a value of the wrong type fails
// the whole document; unknown keys are ignored and null reads as an absent optional.
// The nlohmann-based building blocks live in JSON.h.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace kestu {

// A value that cannot be written as JSON (a number that is not finite, a date out of range).
class JSONEncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A document that is not JSON or does not have the expected form.
class JSONDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Encodes a value as JSON text; throws JSONEncodingError. Available for the JSON forms of
// the model: Meeting, MeetingID, MeetingStatus, DiscussionSummary, DiscussionActionItem,
// Transcript, TranscriptTurn, AttributedWord, TimedWord, SpeakerAttribution,
// SpeakerInterval, SpeakerID, PersonID, SpeakerAssignment, std::vector<SpeakerAssignment>,
// TranscriptionModelID, TranscriptionLanguageID, AIProviderID, AIModelID,
// AIModelSelection, AIMessageRole, AIMessage, AIJSONValue.
template <class T>
std::string encodeJSON(const T& value);

// Decodes a value from JSON text; throws JSONDecodingError.
template <class T>
T decodeJSON(std::string_view text);

} // namespace kestu
