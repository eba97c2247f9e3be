/*
 * Implements the meeting value and its status names. Both public constructors go through a private
 * one that moves the transcript and summary out of the given fields into storage that copies of
 * the meeting share. The with-methods copy the meeting and change one field, so the copies keep
 * sharing that storage. The eligibility tests read only the plain fields. defaultMeetingTitle
 * builds a title from a date with an ICU date formatter. Speaker assignments are normalised by the
 * public constructor and withSpeakerAssignments, but kept as given by fromFieldsAsGiven.
 */
#include "kestu/Model/Meeting.h"

#include "kestu/Model/ValueEquality.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>

namespace kestu {

// Matches exactly and case-sensitively on the five raw names. "Completed" or " completed" gives
// nullopt, which decodeRawName in the JSON reader turns into a decoding failure.
std::optional<MeetingStatus> MeetingStatus::fromRawValue(std::string_view text) {
    if (text == "recording") return recording;
    if (text == "processing") return processing;
    if (text == "completed") return completed;
    if (text == "failed") return failed;
    if (text == "interrupted") return interrupted;
    return std::nullopt;
}

// The inverse of fromRawValue: for each of the five statuses, fromRawValue(s.rawValue()) gives s
// back.
std::string_view MeetingStatus::rawValue() const {
    switch (value_) {
    case recording: return "recording";
    case processing: return "processing";
    case completed: return "completed";
    case failed: return "failed";
    case interrupted: return "interrupted";
    }
    // Reached only when value_ holds none of the five enumerators; such a value is named "failed".
    return "failed";
}

// Delegates to the private constructor first, so the transcript and summary have already been
// moved out before the assignments are normalised in place.
Meeting::Meeting(Fields fields) : Meeting(std::move(fields), KeepAssignments{}) {
    fields_.speakerAssignments = normalizedSpeakerAssignments(fields_.speakerAssignments);
}

// The delegated constructor has already filled transcript_ from fields.transcript. Assigning here
// replaces it, which is why that field is not used.
Meeting::Meeting(Fields fields, SharedTranscript transcript) : Meeting(std::move(fields)) {
    transcript_ = std::move(transcript);
}

namespace {

// A missing summary becomes a null pointer, not a pointer to an empty optional. This lets
// summary() and operator== treat null as the one form of "none".
std::shared_ptr<const std::optional<DiscussionSummary>> sharedSummary(std::optional<DiscussionSummary> summary) {
    if (!summary) return nullptr;
    return std::make_shared<const std::optional<DiscussionSummary>>(std::move(summary));
}

}  // namespace

// The member initialisers rely on fields_ being declared before transcript_ and summary_. fields_
// is built first, then its transcript and summary are moved out of it; reordering those members
// would read from a fields_ not yet constructed.
Meeting::Meeting(Fields fields, KeepAssignments)
    : fields_(std::move(fields)),
      transcript_(std::move(fields_.transcript)),
      summary_(sharedSummary(std::move(fields_.summary))) {
    // A moved-from optional still holds a (moved-from) value. The resets keep the transcript and
    // summary inside fields_ empty, as the class requires.
    fields_.transcript.reset();
    fields_.summary.reset();
}

const std::optional<DiscussionSummary>& Meeting::summary() const {
    // A function-local static gives a lasting reference to return when summary_ is null; nothing
    // changes it.
    static const std::optional<DiscussionSummary> none;
    return summary_ ? *summary_ : none;
}

// Skips the normalisation that the public constructor applies, so assignments read from JSON keep
// their stored order and entries.
Meeting Meeting::fromFieldsAsGiven(Fields fields) { return Meeting(std::move(fields), KeepAssignments{}); }

// The copy's empty transcript and summary are filled from the shared storage. transcript_.value()
// may therefore read the transcript here if that has not happened yet.
Meeting::Fields Meeting::fields() const {
    Fields copy = fields_;
    copy.transcript = transcript_.value();
    copy.summary = summary();
    return copy;
}

// Each generated method copies the whole meeting, so the copy still shares transcript_ and
// summary_ with the original and differs only in the one plain field. None of these methods
// normalises anything.
#define KESTU_MEETING_WITH(Name, field, Type)                                                                        \
    Meeting Meeting::with##Name(Type value) const {                                                                  \
        Meeting copy = *this;                                                                                        \
        copy.fields_.field = std::move(value);                                                                       \
        return copy;                                                                                                 \
    }

KESTU_MEETING_WITH(Title, title, std::string)
KESTU_MEETING_WITH(StartedAt, startedAt, Date)
KESTU_MEETING_WITH(EndedAt, endedAt, std::optional<Date>)
KESTU_MEETING_WITH(Duration, duration, double)
KESTU_MEETING_WITH(Status, status, MeetingStatus)
KESTU_MEETING_WITH(RecordingAssetName, recordingAssetName, std::optional<std::string>)
KESTU_MEETING_WITH(FailureMessage, failureMessage, std::optional<std::string>)
KESTU_MEETING_WITH(TranscriptionModelID, transcriptionModelID, TranscriptionModelID)
KESTU_MEETING_WITH(TranscriptionLanguageID, transcriptionLanguageID, TranscriptionLanguageID)
KESTU_MEETING_WITH(TranscriptModelID, transcriptModelID, std::optional<TranscriptionModelID>)
KESTU_MEETING_WITH(TranscriptLanguageID, transcriptLanguageID, std::optional<TranscriptionLanguageID>)
KESTU_MEETING_WITH(SummaryModelSelection, summaryModelSelection, std::optional<AIModelSelection>)

#undef KESTU_MEETING_WITH

Meeting Meeting::withTranscript(std::optional<Transcript> value) const {
    // Only the copy gets a new SharedTranscript; the original and its other copies keep the old
    // one.
    Meeting copy = *this;
    copy.transcript_ = SharedTranscript(std::move(value));
    return copy;
}

Meeting Meeting::withSummary(std::optional<DiscussionSummary> value) const {
    Meeting copy = *this;
    copy.summary_ = sharedSummary(std::move(value));
    return copy;
}

// Unlike the macro-made methods, this one normalises the assignments, matching the public
// constructor.
Meeting Meeting::withSpeakerAssignments(std::vector<SpeakerAssignment> value) const {
    Meeting copy = *this;
    copy.fields_.speakerAssignments = normalizedSpeakerAssignments(value);
    return copy;
}

// Scans the assignments in stored order and returns the first match; a speaker with no assignment
// gives nullopt.
std::optional<PersonID> Meeting::assignedPersonID(SpeakerID speaker) const {
    for (const SpeakerAssignment& assignment : fields_.speakerAssignments) {
        if (assignment.speakerID == speaker) return assignment.personID;
    }
    return std::nullopt;
}

// Example: a failed meeting without a recording asset name gives false; the same meeting with one
// gives true.
bool Meeting::canRetryTranscription() const {
    return fields_.recordingAssetName.has_value() &&
           (fields_.status == MeetingStatus::failed || fields_.status == MeetingStatus::interrupted);
}

// Example trace: a completed meeting with a recording, whose transcriptModelID equals
// transcriptionModelID and whose transcriptLanguageID is absent, returns true at the language
// test. If both recorded ids equal the chosen ones, it returns false.
bool Meeting::canRetranscribe() const {
    if (!fields_.recordingAssetName) return false;
    if (fields_.status != MeetingStatus::completed) return false;
    if (!fields_.transcriptModelID || *fields_.transcriptModelID != fields_.transcriptionModelID) return true;
    if (!fields_.transcriptLanguageID) return true;
    return *fields_.transcriptLanguageID != fields_.transcriptionLanguageID;
}

// The transcript is compared through SharedTranscript's own ==. The summary is compared first by
// pointer, so shared or both-null summaries match without reading their contents; otherwise it is
// compared by value. String fields go through valueEqual.
bool operator==(const Meeting& a, const Meeting& b) {
    const Meeting::Fields& x = a.fields_;
    const Meeting::Fields& y = b.fields_;
    return x.id == y.id && valueEqual(x.title, y.title) && x.startedAt == y.startedAt && x.endedAt == y.endedAt &&
           x.duration == y.duration && x.status == y.status && valueEqual(x.recordingAssetName, y.recordingAssetName) &&
           a.transcript_ == b.transcript_ && (a.summary_ == b.summary_ || a.summary() == b.summary()) &&
           valueEqual(x.failureMessage, y.failureMessage) &&
           x.transcriptionModelID == y.transcriptionModelID && x.transcriptionLanguageID == y.transcriptionLanguageID &&
           x.transcriptModelID == y.transcriptModelID && x.transcriptLanguageID == y.transcriptLanguageID &&
           x.summaryModelSelection == y.summaryModelSelection && x.speakerAssignments == y.speakerAssignments;
}

bool operator==(const MeetingRecordingResult& a, const MeetingRecordingResult& b) {
    return a.duration == b.duration && valueEqual(a.assetName, b.assetName);
}

bool operator==(const DiscussionActionItem& a, const DiscussionActionItem& b) {
    return a.id == b.id && valueEqual(a.task, b.task) && valueEqual(a.assignee, b.assignee) &&
           valueEqual(a.dueDate, b.dueDate);
}

bool operator==(const DiscussionSummary& a, const DiscussionSummary& b) {
    return valueEqual(a.overview, b.overview) && valueEqual(a.keyPoints, b.keyPoints) &&
           valueEqual(a.decisions, b.decisions) && valueEqual(a.actionItems, b.actionItems) &&
           a.generatedAt == b.generatedAt && valueEqual(a.providerID, b.providerID) && valueEqual(a.modelID, b.modelID);
}

// If ICU returns no formatter, text stays empty and the result is "Meeting " with nothing after
// it.
std::string defaultMeetingTitle(Date date, const Locale& locale, std::string_view timeZoneID) {
    const icu::Locale icuLocale(locale.identifier().c_str());
    std::unique_ptr<icu::DateFormat> formatter(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, icuLocale));
    std::string text;
    if (formatter) {
        if (!timeZoneID.empty()) {
            // adoptTimeZone takes ownership of the created zone. With an empty id, the formatter
            // keeps the zone it was created with.
            formatter->adoptTimeZone(icu::TimeZone::createTimeZone(
                icu::UnicodeString::fromUTF8(icu::StringPiece(timeZoneID.data(), static_cast<int32_t>(timeZoneID.size())))));
        }
        icu::UnicodeString formatted;
        // ICU takes milliseconds since 1970, so a date 1.5 seconds after that instant is passed as
        // 1500.0.
        formatter->format(date.timeIntervalSince1970() * 1000.0, formatted);
        formatted.toUTF8String(text);
    }
    return "Meeting " + text;
}

} // namespace kestu
