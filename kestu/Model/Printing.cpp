// Readable forms of the model values for test output and diagnostics.
#include "kestu/Model/AIFailure.h"
#include "kestu/Model/AIValues.h"
#include "kestu/Model/Date.h"
#include "kestu/Model/Meeting.h"
#include "kestu/Model/MeetingFailure.h"
#include "kestu/Model/Person.h"
#include "kestu/Model/PersonFailure.h"
#include "kestu/Model/Transcript.h"
#include "kestu/Model/TranscriptionModel.h"
#include "kestu/Model/UUID.h"

#include <ostream>

namespace kestu {

std::ostream& operator<<(std::ostream& out, const UUID& value) { return out << value.uuidString(); }

std::ostream& operator<<(std::ostream& out, Date value) {
    // A date with no ISO text prints "date", and the seconds since 1970 always follow in
    // parentheses.
    out << value.iso8601String().value_or("date") << " (" << value.timeIntervalSince1970() << ")";
    return out;
}

// Each identifier is prefixed with its kind, so a speaker, person or meeting with the same raw
// value can be told apart in test output.
std::ostream& operator<<(std::ostream& out, SpeakerID value) { return out << "Speaker " << value.rawValue; }
std::ostream& operator<<(std::ostream& out, const PersonID& value) { return out << "PersonID " << value.rawValue; }
std::ostream& operator<<(std::ostream& out, const MeetingID& value) { return out << "MeetingID " << value.rawValue; }
// Enum-like values print their rawValue() text.
std::ostream& operator<<(std::ostream& out, MeetingStatus value) { return out << value.rawValue(); }

std::ostream& operator<<(std::ostream& out, const TranscriptionLanguageID& value) {
    // String identifiers are quoted, so empty or space-padded values stay visible.
    return out << '"' << value.rawValue << '"';
}
std::ostream& operator<<(std::ostream& out, TranscriptionModelFamily value) { return out << value.rawValue(); }
std::ostream& operator<<(std::ostream& out, TranscriptionModelID value) { return out << value.rawValue(); }

std::ostream& operator<<(std::ostream& out, const AIProviderID& value) { return out << '"' << value.rawValue << '"'; }
std::ostream& operator<<(std::ostream& out, const AIModelID& value) { return out << '"' << value.rawValue << '"'; }
std::ostream& operator<<(std::ostream& out, const AIModelSelection& value) {
    // Both parts print through the quoting operators above, giving "provider"/"model" with each
    // name in its own quotes.
    return out << value.providerID << "/" << value.modelID;
}
std::ostream& operator<<(std::ostream& out, AIMessageRole value) { return out << value.rawValue(); }

// Failures print what(), the same user-facing text the exception carries.
std::ostream& operator<<(std::ostream& out, const MeetingFailure& value) { return out << value.what(); }
std::ostream& operator<<(std::ostream& out, const PersonFailure& value) { return out << value.what(); }
std::ostream& operator<<(std::ostream& out, const AIFailure& value) { return out << value.what(); }

} // namespace kestu
