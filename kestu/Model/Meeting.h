// The meeting: its identifier and status, the meeting value with its eligibility tests and
// assigned speakers, the recorder's and player's small results, and the default title.
#pragma once

#include "kestu/Model/AIValues.h"
#include "kestu/Model/Date.h"
#include "kestu/Model/DiscussionSummary.h"
#include "kestu/Model/Locale.h"
#include "kestu/Model/Person.h"
#include "kestu/Model/SharedTranscript.h"
#include "kestu/Model/Transcript.h"
#include "kestu/Model/TranscriptionModel.h"
#include "kestu/Model/UUID.h"

#include <iosfwd>
#include <compare>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestu {

struct MeetingID {
    UUID rawValue;

    static MeetingID random() { return MeetingID{UUID::random()}; }

    friend constexpr bool operator==(const MeetingID&, const MeetingID&) = default;
    friend constexpr auto operator<=>(const MeetingID&, const MeetingID&) = default;
};

// Where a meeting stands. Usable like an enum: MeetingStatus::completed, switch, ==.
//
//   (start) -> recording --stop--> processing --transcribed--> completed
//                 |                    |                          |  retranscription keeps it
//                 | stop fails         | transcription fails      |  completed (a failure is not
//                 v                    v                          |  stored in the status)
//               failed <-------------- +                          v
//   recording or processing when the program (re)starts -> interrupted
//   failed or interrupted --retry (needs the recording)--> processing
//
// A recording the recorder interrupts (device lost) ends as interrupted too. The workflow state
// (MeetingWorkflowState) admits one recording or transcription at a time; the statuses are what
// the library stores, so a crash leaves recording or processing behind for recovery to find.
class MeetingStatus {
public:
    enum Value { recording, processing, completed, failed, interrupted };

    constexpr MeetingStatus(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // The status whose raw name equals the text exactly (case-sensitive).
    static std::optional<MeetingStatus> fromRawValue(std::string_view text);
    std::string_view rawValue() const;
    // recording and processing.
    bool isInProgress() const { return value_ == recording || value_ == processing; }

private:
    Value value_;
};

class Meeting {
public:
    // The sixteen fields, for building a meeting with designated initialisers:
    //   Meeting({.id = MeetingID::random(), .title = ..., .startedAt = Date::now(), ...})
    struct Fields {
        MeetingID id{};
        std::string title{};
        Date startedAt{};
        std::optional<Date> endedAt{};
        double duration = 0;
        MeetingStatus status = MeetingStatus::recording;
        std::optional<std::string> recordingAssetName{};
        std::optional<Transcript> transcript{};
        std::optional<DiscussionSummary> summary{};
        std::optional<std::string> failureMessage{};
        TranscriptionModelID transcriptionModelID = TranscriptionModelID::parakeetTDTv3;
        TranscriptionLanguageID transcriptionLanguageID = TranscriptionLanguageID::automatic();
        std::optional<TranscriptionModelID> transcriptModelID{};
        std::optional<TranscriptionLanguageID> transcriptLanguageID{};
        std::optional<AIModelSelection> summaryModelSelection{};
        std::vector<SpeakerAssignment> speakerAssignments{};
    };

    // Keeps every field as given, except that the speaker assignments pass through
    // normalizedSpeakerAssignments.
    explicit Meeting(Fields fields);
    // The same with a shared transcript in place of `fields.transcript` (which is not used).
    Meeting(Fields fields, SharedTranscript transcript);

    // Keeps the speaker assignments exactly as given (used when reading the JSON form).
    static Meeting fromFieldsAsGiven(Fields fields);

    // Every field, the transcript read when it has not been read yet.
    Fields fields() const;
    const MeetingID& id() const { return fields_.id; }
    const std::string& title() const { return fields_.title; }
    Date startedAt() const { return fields_.startedAt; }
    const std::optional<Date>& endedAt() const { return fields_.endedAt; }
    double duration() const { return fields_.duration; }
    MeetingStatus status() const { return fields_.status; }
    const std::optional<std::string>& recordingAssetName() const { return fields_.recordingAssetName; }
    // The transcript, read when it has not been read yet (a stored one that cannot be read
    // throws MeetingFailure).
    const std::optional<Transcript>& transcript() const { return transcript_.value(); }
    // The transcript as the meeting's copies share it, read or not.
    const SharedTranscript& sharedTranscript() const { return transcript_; }
    const std::optional<DiscussionSummary>& summary() const;
    const std::optional<std::string>& failureMessage() const { return fields_.failureMessage; }
    TranscriptionModelID transcriptionModelID() const { return fields_.transcriptionModelID; }
    const TranscriptionLanguageID& transcriptionLanguageID() const { return fields_.transcriptionLanguageID; }
    const std::optional<TranscriptionModelID>& transcriptModelID() const { return fields_.transcriptModelID; }
    const std::optional<TranscriptionLanguageID>& transcriptLanguageID() const { return fields_.transcriptLanguageID; }
    const std::optional<AIModelSelection>& summaryModelSelection() const { return fields_.summaryModelSelection; }
    const std::vector<SpeakerAssignment>& speakerAssignments() const { return fields_.speakerAssignments; }

    // A copy with one field changed (assignments are normalised as in the constructor).
    Meeting withTitle(std::string value) const;
    Meeting withStartedAt(Date value) const;
    Meeting withEndedAt(std::optional<Date> value) const;
    Meeting withDuration(double value) const;
    Meeting withStatus(MeetingStatus value) const;
    Meeting withRecordingAssetName(std::optional<std::string> value) const;
    Meeting withTranscript(std::optional<Transcript> value) const;
    Meeting withSummary(std::optional<DiscussionSummary> value) const;
    Meeting withFailureMessage(std::optional<std::string> value) const;
    Meeting withTranscriptionModelID(TranscriptionModelID value) const;
    Meeting withTranscriptionLanguageID(TranscriptionLanguageID value) const;
    Meeting withTranscriptModelID(std::optional<TranscriptionModelID> value) const;
    Meeting withTranscriptLanguageID(std::optional<TranscriptionLanguageID> value) const;
    Meeting withSummaryModelSelection(std::optional<AIModelSelection> value) const;
    Meeting withSpeakerAssignments(std::vector<SpeakerAssignment> value) const;

    // The person of the first assignment of that speaker.
    std::optional<PersonID> assignedPersonID(SpeakerID speaker) const;
    // A failed or interrupted meeting with a recording.
    bool canRetryTranscription() const;
    // A completed meeting with a recording whose chosen model or language is not the one
    // that produced its transcript.
    bool canRetranscribe() const;

    friend bool operator==(const Meeting& a, const Meeting& b);

private:
    struct KeepAssignments {};
    Meeting(Fields fields, KeepAssignments);

    // Its transcript and summary are always empty: the meeting's are `transcript_` and `summary_`,
    // which the meeting's copies share (a list of meetings is copied often and changed seldom).
    Fields fields_;
    SharedTranscript transcript_;
    std::shared_ptr<const std::optional<DiscussionSummary>> summary_;  // null: none
};

// What the recorder hands back when a recording is finalised.
struct MeetingRecordingResult {
    double duration = 0;
    std::string assetName;

    friend bool operator==(const MeetingRecordingResult& a, const MeetingRecordingResult& b);
};

// The state of the player at one moment.
struct MeetingPlaybackSnapshot {
    bool isPlaying = false;
    double currentTime = 0;
    double duration = 0;

    friend bool operator==(const MeetingPlaybackSnapshot&, const MeetingPlaybackSnapshot&) = default;
};

// "Meeting " followed by the date in the locale's medium date style and short time style.
// The time zone is the system's unless an ICU zone id ("Europe/Paris", "UTC") is given.
std::string defaultMeetingTitle(Date date, const Locale& locale, std::string_view timeZoneID = {});

// Readable forms for test output and diagnostics.
std::ostream& operator<<(std::ostream& out, const MeetingID& value);
std::ostream& operator<<(std::ostream& out, MeetingStatus value);

} // namespace kestu

template <>
struct std::hash<kestu::MeetingStatus> {
    std::size_t operator()(kestu::MeetingStatus status) const noexcept {
        return static_cast<std::size_t>(static_cast<kestu::MeetingStatus::Value>(status));
    }
};

template <>
struct std::hash<kestu::MeetingID> {
    std::size_t operator()(const kestu::MeetingID& id) const noexcept { return kestu::hashValue(id.rawValue); }
};
