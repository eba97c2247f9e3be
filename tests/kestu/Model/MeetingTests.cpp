/*
 * Checks the Meeting value type and its companions. Covered are MeetingStatus raw names, hashing
 * and progress; when transcription may be retried or redone; normalization of speaker assignments;
 * value equality across all fields; a summary shared by copies; and SharedTranscript, which loads
 * its value only when asked. completedFields supplies a baseline that each test changes one field
 * at a time. Default titles by locale and time zone, and two small result types, close the file.
 */
#include "kestu/Model/Meeting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <unordered_set>

namespace kestu {
namespace {

// Three fixed, distinct person IDs, so assignment lists can be written out and compared.
const PersonID P{*UUID::parse("00000000-0000-0000-0000-00000000000A")};
const PersonID Q{*UUID::parse("00000000-0000-0000-0000-00000000000B")};
const PersonID R{*UUID::parse("00000000-0000-0000-0000-00000000000C")};

// A completed meeting with a recording asset, whose transcript model and language match the chosen
// transcription model and language. It therefore starts out not needing retranscription. Each call
// draws a new random id.
Meeting::Fields completedFields() {
    return {
        .id = MeetingID::random(),
        .title = "Weekly",
        .startedAt = Date(1772357400),
        .endedAt = Date(1772361000),
        .duration = 3600,
        .status = MeetingStatus::completed,
        .recordingAssetName = "recording.m4a",
        .transcriptionModelID = TranscriptionModelID::whisperSmall,
        .transcriptionLanguageID = TranscriptionLanguageID("en"),
        .transcriptModelID = TranscriptionModelID::whisperSmall,
        .transcriptLanguageID = TranscriptionLanguageID("en"),
    };
}

TEST(MeetingStatusTest, RawNamesAndProgress) {
    EXPECT_EQ(MeetingStatus::fromRawValue("completed"), MeetingStatus::completed);
    // Lookup is exact and case-sensitive; an empty or unknown name yields an empty optional.
    for (const char* text : {"Completed", "", "done"}) EXPECT_FALSE(MeetingStatus::fromRawValue(text)) << text;
    for (auto status : {MeetingStatus::recording, MeetingStatus::processing, MeetingStatus::completed,
                        MeetingStatus::failed, MeetingStatus::interrupted}) {
        // Each case survives rawValue followed by fromRawValue. Only recording and processing
        // count as in progress.
        EXPECT_EQ(MeetingStatus::fromRawValue(MeetingStatus(status).rawValue()), status);
        const bool inProgress = status == MeetingStatus::recording || status == MeetingStatus::processing;
        EXPECT_EQ(MeetingStatus(status).isInProgress(), inProgress);
    }
}

// Hashed by the case, so statuses key sets and maps.
TEST(MeetingStatusTest, HashingIsByTheCase) {
    std::unordered_set<MeetingStatus> statuses;
    for (auto status : {MeetingStatus::recording, MeetingStatus::processing, MeetingStatus::completed,
                        MeetingStatus::failed, MeetingStatus::interrupted, MeetingStatus::failed}) {
        statuses.insert(status);
    }
    // Six inserts with failed given twice leave five entries.
    EXPECT_EQ(statuses.size(), 5u);
    // A status read from its raw name hashes the same as the constant.
    EXPECT_EQ(std::hash<MeetingStatus>{}(*MeetingStatus::fromRawValue("failed")), std::hash<MeetingStatus>{}(MeetingStatus::failed));
}

TEST(MeetingTest, CanRetryTranscription) {
    struct Case {
        MeetingStatus status;
        bool hasAsset;
        bool expected;
    };
    // Retry is allowed only for failed or interrupted meetings that still have a recording asset.
    // Completed, processing and recording meetings are refused even with an asset.
    const Case cases[] = {
        {MeetingStatus::failed, true, true},       {MeetingStatus::interrupted, true, true},
        {MeetingStatus::failed, false, false},     {MeetingStatus::interrupted, false, false},
        {MeetingStatus::completed, true, false},   {MeetingStatus::processing, true, false},
        {MeetingStatus::recording, true, false},
    };
    for (const Case& c : cases) {
        Meeting::Fields fields = completedFields();
        fields.status = c.status;
        // Clearing the asset name is what makes a failed or interrupted meeting unable to retry.
        if (!c.hasAsset) fields.recordingAssetName.reset();
        EXPECT_EQ(Meeting(fields).canRetryTranscription(), c.expected) << c.status.rawValue() << " " << c.hasAsset;
    }
}

TEST(MeetingTest, CanRetranscribe) {
    const Meeting same(completedFields());
    // The baseline's transcript was made with the currently chosen model and language, so there is
    // nothing to redo.
    EXPECT_FALSE(same.canRetranscribe());
    // An unknown model or language for the existing transcript counts as a difference.
    EXPECT_TRUE(same.withTranscriptModelID(std::nullopt).canRetranscribe());
    EXPECT_TRUE(same.withTranscriptLanguageID(std::nullopt).canRetranscribe());
    EXPECT_TRUE(same.withTranscriptionModelID(TranscriptionModelID::whisperLargeV3).canRetranscribe());
    EXPECT_TRUE(same.withTranscriptionLanguageID(TranscriptionLanguageID::automatic()).canRetranscribe());
    // A changed model alone is not enough; the meeting must also be completed and still have its
    // asset.
    EXPECT_FALSE(same.withTranscriptionModelID(TranscriptionModelID::whisperLargeV3)
                     .withStatus(MeetingStatus::failed)
                     .canRetranscribe());
    EXPECT_FALSE(same.withTranscriptionModelID(TranscriptionModelID::whisperLargeV3)
                     .withRecordingAssetName(std::nullopt)
                     .canRetranscribe());
    // Recording "en" as the transcript language matches the chosen "en", so no change is seen.
    EXPECT_FALSE(same.withTranscriptLanguageID(TranscriptionLanguageID("en")).canRetranscribe());
}

TEST(MeetingTest, NormalizesAssignmentsWhenMade) {
    Meeting::Fields fields = completedFields();
    // The constructor normalizes the list. Speaker 2 appears twice and the later entry R wins, and
    // the result is sorted by speaker number, giving {1,Q},{2,R}.
    fields.speakerAssignments = {{SpeakerID{2}, P}, {SpeakerID{1}, Q}, {SpeakerID{2}, R}};
    const Meeting meeting(fields);
    EXPECT_EQ(meeting.speakerAssignments(),
              (std::vector<SpeakerAssignment>{{SpeakerID{1}, Q}, {SpeakerID{2}, R}}));
    EXPECT_EQ(meeting.assignedPersonID(SpeakerID{2}), R);
    EXPECT_EQ(meeting.assignedPersonID(SpeakerID{3}), std::nullopt);

    // Ordering is numeric, so speaker 10 sorts after speaker 2.
    const Meeting changed = meeting.withSpeakerAssignments({{SpeakerID{10}, P}, {SpeakerID{2}, Q}});
    EXPECT_EQ(changed.speakerAssignments(),
              (std::vector<SpeakerAssignment>{{SpeakerID{2}, Q}, {SpeakerID{10}, P}}));

    // Assignments kept as given are searched in order: the first match wins.
    Meeting::Fields raw = completedFields();
    raw.speakerAssignments = {{SpeakerID{2}, P}, {SpeakerID{2}, R}};
    // fromFieldsAsGiven skips normalization, and lookup then takes the first match, P, not the
    // last.
    EXPECT_EQ(Meeting::fromFieldsAsGiven(raw).assignedPersonID(SpeakerID{2}), P);
}

TEST(MeetingTest, EqualityComparesAllFieldsAsValues) {
    Meeting::Fields fields = completedFields();
    fields.transcript = Transcript{{TranscriptTurn{UUID::random(), SpeakerID{1}, 0, 1, {}}}};
    fields.speakerAssignments = {{SpeakerID{1}, P}};
    const Meeting meeting(fields);

    EXPECT_EQ(meeting, Meeting(fields));
    // Durations compare as doubles, so 0.0 and -0.0 are equal.
    EXPECT_EQ(meeting.withDuration(0.0), meeting.withDuration(-0.0));
    // A precomposed é and an e followed by a combining acute are equal, so titles are compared in
    // canonical form.
    EXPECT_EQ(meeting.withTitle("Caf\u00e9"), meeting.withTitle("Cafe\u0301"));
    EXPECT_NE(meeting, meeting.withSpeakerAssignments({{SpeakerID{1}, Q}}));
    Transcript otherIDs = *fields.transcript;
    otherIDs.turns[0].id = UUID::random();
    // Turn IDs take part in equality, so identical text with a new turn id differs.
    EXPECT_NE(meeting, meeting.withTranscript(otherIDs));
    EXPECT_NE(meeting, meeting.withEndedAt(std::nullopt));
    // An empty failure message is not the same as none.
    EXPECT_NE(meeting, meeting.withFailureMessage(""));
    // NaN is unequal to itself, so two meetings with NaN durations compare unequal.
    EXPECT_NE(meeting.withDuration(std::nan("")), meeting.withDuration(std::nan("")));
}

// The summary is shared by a meeting's copies, yet compared, replaced and handed back as a value.
TEST(MeetingTest, SummaryIsAValueThoughCopiesShareIt) {
    const DiscussionSummary summary{.overview = "Budget", .keyPoints = {"Cut travel"}, .generatedAt = Date(1772361000)};
    DiscussionSummary other = summary;
    other.keyPoints.push_back("Hire");
    Meeting::Fields fields = completedFields();
    const Meeting bare(fields);
    fields.summary = summary;
    const Meeting meeting(fields);

    EXPECT_EQ(meeting.summary(), summary);
    EXPECT_EQ(meeting.fields().summary, summary);
    // A changed copy hands back the very same summary object, at the same address.
    EXPECT_EQ(&meeting.withTitle("Copy").summary(), &meeting.summary());
    EXPECT_EQ(meeting, Meeting(fields));
    // Sharing is invisible to equality: a summary added later equals one given at construction.
    EXPECT_EQ(meeting, bare.withSummary(summary));
    EXPECT_NE(meeting, meeting.withSummary(other));
    EXPECT_NE(meeting, meeting.withSummary(std::nullopt));
    EXPECT_EQ(meeting.withSummary(std::nullopt), bare);

    const Meeting changed = meeting.withSummary(other);
    EXPECT_EQ(changed.summary(), other);
    EXPECT_EQ(meeting.summary(), summary);  // the copy it came from keeps its own
    EXPECT_FALSE(meeting.withSummary(std::nullopt).summary());
    EXPECT_FALSE(meeting.withSummary(std::nullopt).fields().summary);
}

// The loader counts its calls and throws once whenever failNext is set, so the test can see how
// many times the transcript is read and whether a read is cached.
TEST(SharedTranscriptTest, CopiesShareOneValueAndAnUnreadOneIsReadOnceWhenAskedFor) {
    const Transcript spoken{{TranscriptTurn{UUID::random(), SpeakerID{1}, 0, 1, {}}}};
    std::atomic<int> reads{0};
    std::atomic<bool> failNext{false};
    const SharedTranscript stored = SharedTranscript::unread([&]() -> std::optional<Transcript> {
        ++reads;
        if (failNext.exchange(false)) throw std::runtime_error("disk");
        return spoken;
    });
    const Meeting meeting(completedFields(), stored);
    const Meeting copy = meeting.withTitle("Copy");
    // Before any read, mayHaveValue is true because a loader exists. Copies share one identity,
    // and no read has happened.
    EXPECT_TRUE(copy.sharedTranscript().mayHaveValue());
    EXPECT_EQ(copy.sharedTranscript().identity(), meeting.sharedTranscript().identity());
    EXPECT_EQ(reads.load(), 0);

    // A pass over the transcript reads it for that pass only.
    int turns = 0;
    meeting.sharedTranscript().visit([&](const std::optional<Transcript>& t) { turns = static_cast<int>(t->turns.size()); });
    EXPECT_EQ(turns, 1);
    EXPECT_EQ(reads.load(), 1);
    // A visit reads for that pass only and does not cache, so isRead stays false.
    EXPECT_FALSE(meeting.sharedTranscript().isRead());

    // A failed read is tried again; the value read is kept for every copy.
    failNext = true;
    // The failed read throws and caches nothing. The next call reads again and keeps the value,
    // which the copy then sees without another read. That makes 3 reads: the visit, the failure
    // and the success.
    EXPECT_THROW(meeting.transcript(), std::runtime_error);
    EXPECT_EQ(meeting.transcript(), spoken);
    EXPECT_TRUE(copy.sharedTranscript().isRead());
    EXPECT_EQ(copy.transcript(), spoken);
    EXPECT_EQ(copy.fields().transcript, spoken);
    EXPECT_EQ(reads.load(), 3);

    // Equal to a transcript given as a value; copies are equal without reading.
    EXPECT_EQ(meeting, Meeting(meeting.fields()).withTranscript(spoken));
    const SharedTranscript never = SharedTranscript::unread([]() -> std::optional<Transcript> {
        ADD_FAILURE() << "read for a comparison of copies";
        return std::nullopt;
    });
    const Meeting unread(completedFields(), never);
    // Copies with the same identity compare equal without calling the loader; the loader reports a
    // failure if it is called.
    EXPECT_EQ(unread, unread.withTitle(unread.title()));
    EXPECT_FALSE(SharedTranscript().mayHaveValue());
    // A default SharedTranscript has no value and identity 0, and one made from nullopt equals it.
    EXPECT_EQ(SharedTranscript().identity(), 0u);
    EXPECT_EQ(SharedTranscript(std::nullopt), SharedTranscript());
}

TEST(DefaultMeetingTitleTest, PrefixesTheLocalesMediumDateAndShortTime) {
    const Date date(1772357400);  // 2026-03-01 09:30 UTC
    // The en_US short time puts a narrow no-break space (U+202F) before AM.
    EXPECT_EQ(defaultMeetingTitle(date, Locale("en_US"), "UTC"), "Meeting Mar 1, 2026, 9:30\u202fAM");
    EXPECT_EQ(defaultMeetingTitle(date, Locale("de_DE"), "UTC"), "Meeting 01.03.2026, 09:30");
    // The time-zone name shifts the same instant to Tokyo time, 18:30.
    EXPECT_EQ(defaultMeetingTitle(date, Locale("de_DE"), "Asia/Tokyo"), "Meeting 01.03.2026, 18:30");
    // The current locale's output cannot be fixed, so only the prefix is checked.
    EXPECT_EQ(defaultMeetingTitle(date, Locale::current()).rfind("Meeting ", 0), 0u);
}

TEST(MeetingValuesTest, RecorderAndPlayerResults) {
    EXPECT_EQ((MeetingRecordingResult{1.5, "recording.m4a"}), (MeetingRecordingResult{1.5, "recording.m4a"}));
    EXPECT_NE((MeetingRecordingResult{1.5, "recording.m4a"}), (MeetingRecordingResult{1.5, "recording.mov"}));
    // -0.0 equals 0.0 inside the playback snapshot.
    EXPECT_EQ((MeetingPlaybackSnapshot{true, 0.0, 3}), (MeetingPlaybackSnapshot{true, -0.0, 3}));
}

} // namespace
} // namespace kestu
