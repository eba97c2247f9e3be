/*
 * Converts meetings and people between model objects and rows of the "meeting" and "person"
 * tables. fromMeeting turns the model into column values (JSON blobs, raw-value strings, seconds
 * since 1970), and toMeeting reverses it, checking each stored identifier and failing with a
 * storage error at the first bad one. fromRow and fromRowWithoutTranscript read a statement row by
 * column name. save writes a record by updating the row with its id or inserting one, then stores
 * the transcript's search text. Equality compares only the meeting columns and leaves the search
 * text out.
 */
#include "kestu/Storage/MeetingRecord.h"

#include "kestu/Model/JSONCoder.h"
#include "kestu/Model/MeetingFailure.h"
#include "kestu/Model/SearchText.h"
#include "kestu/Storage/SQLite/Connection.h"
#include "kestu/Storage/TranscriptSearchStore.h"

#include <algorithm>
#include <tuple>
#include <unordered_set>

namespace kestu {

namespace {

using sqlite::Argument;

// Both statements take the same seventeen arguments in the same order, id last, so save can bind
// one Arguments value to either: the UPDATE's WHERE id and the INSERT's id column both read the
// last argument.
const char* const updateMeeting =
    "UPDATE meeting SET title = ?, startedAt = ?, endedAt = ?, duration = ?, status = ?, recordingAssetName = ?, "
    "transcriptData = ?, summaryData = ?, speakerAssignmentsData = ?, failureMessage = ?, transcriptionModelID = ?, "
    "transcriptionLanguageID = ?, transcriptModelID = ?, transcriptLanguageID = ?, summaryProviderID = ?, "
    "summaryModelID = ? WHERE id = ?";
const char* const insertMeeting =
    "INSERT INTO meeting (title, startedAt, endedAt, duration, status, recordingAssetName, transcriptData, "
    "summaryData, speakerAssignmentsData, failureMessage, transcriptionModelID, transcriptionLanguageID, "
    "transcriptModelID, transcriptLanguageID, summaryProviderID, summaryModelID, id) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Every check in toMeeting ends here. Because it never returns, the code after a check can
// dereference the optional it just tested.
[[noreturn]] void invalid(const char* text) { throw MeetingFailure::storage(text); }

// Accepts "automatic" or any code in TranscriptionLanguageID::whisperLanguageIDs; every other code
// is treated as unknown.
bool isKnownLanguage(const std::string& code)
{
    return code == "automatic" || TranscriptionLanguageID::whisperLanguageIDs().count(TranscriptionLanguageID(code)) > 0;
}

// A NULL column gives no date; a stored number becomes Date(seconds).
std::optional<Date> dateFrom(const std::optional<double>& seconds)
{
    if (!seconds) return std::nullopt;
    return Date(*seconds);
}

}  // namespace

MeetingRecord MeetingRecord::fromMeeting(const Meeting& meeting)
{
    MeetingRecord record;
    // Stored as the UUID's string form, which toMeeting parses back with UUID::parse.
    record.id = meeting.id().rawValue.uuidString();
    record.title = meeting.title();
    record.startedAt = meeting.startedAt().timeIntervalSince1970();
    if (meeting.endedAt()) record.endedAt = meeting.endedAt()->timeIntervalSince1970();
    record.duration = meeting.duration();
    record.status = std::string(meeting.status().rawValue());
    record.recordingAssetName = meeting.recordingAssetName();
    // The transcript's JSON and its search text are set together, so save sees both or neither for
    // a record built here.
    if (meeting.transcript()) {
        record.transcriptData = encodeJSON(*meeting.transcript());
        record.transcriptSearchText = kestu::transcriptSearchText(*meeting.transcript());
    }
    if (meeting.summary()) record.summaryData = encodeJSON(*meeting.summary());
    std::vector<SpeakerAssignment> assignments = meeting.speakerAssignments();
    // Sorting by speaker ID makes the stored bytes independent of the order the meeting holds its
    // assignments in, so the same assignments in another order encode equal and compare equal
    // under operator==.
    std::stable_sort(assignments.begin(), assignments.end(),
                     [](const SpeakerAssignment& a, const SpeakerAssignment& b) { return a.speakerID < b.speakerID; });
    // Written even when the list is empty, so this column is never NULL for a record built here;
    // toMeeting still reads NULL as no assignments.
    record.speakerAssignmentsData = encodeJSON(assignments);
    record.failureMessage = meeting.failureMessage();
    record.transcriptionModelID = std::string(meeting.transcriptionModelID().rawValue());
    record.transcriptionLanguageID = meeting.transcriptionLanguageID().rawValue;
    if (meeting.transcriptModelID()) record.transcriptModelID = std::string(meeting.transcriptModelID()->rawValue());
    if (meeting.transcriptLanguageID()) record.transcriptLanguageID = meeting.transcriptLanguageID()->rawValue;
    // Provider and model are written together or not at all, which is exactly what toMeeting
    // demands when it reads them back.
    if (const auto& selection = meeting.summaryModelSelection()) {
        record.summaryProviderID = selection->providerID.rawValue;
        record.summaryModelID = selection->modelID.rawValue;
    }
    return record;
}

Meeting MeetingRecord::toMeeting() const
{
    // Both public overloads go through the private optional one: nullopt means decode
    // transcriptData, and a value means use the given transcript without reading the column.
    return toMeeting(std::nullopt);
}

Meeting MeetingRecord::toMeeting(SharedTranscript transcript) const
{
    // The explicit optional selects the private overload; passing the SharedTranscript directly
    // would select this overload again and recurse.
    return toMeeting(std::optional<SharedTranscript>(std::move(transcript)));
}

Meeting MeetingRecord::toMeeting(std::optional<SharedTranscript> transcript) const
{
    // Checks run in column order and stop at the first failure; the four required identifiers
    // share one message.
    const auto uuid = UUID::parse(id);
    if (!uuid) invalid("The database contains an invalid meeting");
    const auto parsedStatus = MeetingStatus::fromRawValue(status);
    if (!parsedStatus) invalid("The database contains an invalid meeting");
    const auto model = TranscriptionModelID::fromRawValue(transcriptionModelID);
    if (!model) invalid("The database contains an invalid meeting");
    // The raw code is checked before resolveLanguageID, so an unknown code fails instead of being
    // mapped to a fallback.
    if (!isKnownLanguage(transcriptionLanguageID)) invalid("The database contains an invalid meeting");
    // A known language that the chosen model cannot use reads as the model's fallback, and is
    // written back that way by the next save.
    const TranscriptionLanguageID language = model->resolveLanguageID(TranscriptionLanguageID(transcriptionLanguageID));

    // NULL leaves the optional absent, but a non-NULL value that does not parse fails instead of
    // being dropped.
    std::optional<TranscriptionModelID> transcriptModel;
    if (transcriptModelID) {
        transcriptModel = TranscriptionModelID::fromRawValue(*transcriptModelID);
        if (!transcriptModel) invalid("The database contains an invalid transcript model");
    }
    std::optional<TranscriptionLanguageID> transcriptLanguage;
    if (transcriptLanguageID) {
        if (!isKnownLanguage(*transcriptLanguageID)) invalid("The database contains an invalid transcript language");
        transcriptLanguage = TranscriptionLanguageID(*transcriptLanguageID);
    }
    // Provider and model must both be present or both absent; a provider without a model fails
    // here instead of producing half a selection.
    if (summaryProviderID.has_value() != summaryModelID.has_value()) {
        invalid("The database contains an invalid model selection");
    }
    std::optional<AIModelSelection> selection;
    if (summaryProviderID) selection = AIModelSelection{AIProviderID(*summaryProviderID), AIModelID(*summaryModelID)};

    std::vector<SpeakerAssignment> assignments;
    // NULL means no assignments. The set catches a repeated speaker: speakers 1, 2, 1 fail at the
    // third entry.
    if (speakerAssignmentsData) {
        assignments = decodeJSON<std::vector<SpeakerAssignment>>(*speakerAssignmentsData);
        std::unordered_set<std::int64_t> speakers;
        for (const auto& assignment : assignments) {
            if (!speakers.insert(assignment.speakerID.rawValue).second) {
                invalid("The database contains duplicate speaker assignments");
            }
        }
    }

    Meeting::Fields fields;
    fields.id = MeetingID{*uuid};
    fields.title = title;
    fields.startedAt = Date(startedAt);
    fields.endedAt = dateFrom(endedAt);
    fields.duration = duration;
    fields.status = *parsedStatus;
    fields.recordingAssetName = recordingAssetName;
    // With no transcript passed in, a default SharedTranscript is used when transcriptData is
    // NULL, and the decoded JSON otherwise. A transcript passed in wins even when transcriptData
    // is set.
    if (!transcript) {
        transcript.emplace();
        if (transcriptData) *transcript = SharedTranscript(decodeJSON<Transcript>(*transcriptData));
    }
    if (summaryData) fields.summary = decodeJSON<DiscussionSummary>(*summaryData);
    fields.failureMessage = failureMessage;
    fields.transcriptionModelID = *model;
    fields.transcriptionLanguageID = language;
    fields.transcriptModelID = transcriptModel;
    fields.transcriptLanguageID = transcriptLanguage;
    fields.summaryModelSelection = std::move(selection);
    fields.speakerAssignments = std::move(assignments);
    // The optional always holds a value by now, because it was either passed in or filled just
    // above.
    return Meeting(std::move(fields), std::move(*transcript));
}

MeetingRecord MeetingRecord::fromRow(const sqlite::Row& row)
{
    // Shares the column reading with fromRowWithoutTranscript, so both readers check every other
    // column the same way.
    MeetingRecord record = fromRowWithoutTranscript(row);
    record.transcriptData = row.optionalBlob("transcriptData");
    return record;
}

MeetingRecord MeetingRecord::fromRowWithoutTranscript(const sqlite::Row& row)
{
    MeetingRecord record;
    // Required columns use text and real, which fail on NULL; optional ones give nullopt for NULL.
    record.id = row.text("id");
    record.title = row.text("title");
    record.startedAt = row.real("startedAt");
    record.endedAt = row.optionalReal("endedAt");
    record.duration = row.real("duration");
    record.status = row.text("status");
    record.recordingAssetName = row.optionalText("recordingAssetName");
    record.summaryData = row.optionalBlob("summaryData");
    record.speakerAssignmentsData = row.optionalBlob("speakerAssignmentsData");
    record.failureMessage = row.optionalText("failureMessage");
    record.transcriptionModelID = row.text("transcriptionModelID");
    record.transcriptionLanguageID = row.text("transcriptionLanguageID");
    record.transcriptModelID = row.optionalText("transcriptModelID");
    record.transcriptLanguageID = row.optionalText("transcriptLanguageID");
    record.summaryProviderID = row.optionalText("summaryProviderID");
    record.summaryModelID = row.optionalText("summaryModelID");
    return record;
}

void MeetingRecord::save(sqlite::Connection& db) const
{
    // The order must match the placeholders of both statements. The three JSON columns are bound
    // as blobs.
    const sqlite::Arguments arguments{
        title,
        startedAt,
        endedAt,
        duration,
        status,
        recordingAssetName,
        Argument::blob(transcriptData),
        Argument::blob(summaryData),
        Argument::blob(speakerAssignmentsData),
        failureMessage,
        transcriptionModelID,
        transcriptionLanguageID,
        transcriptModelID,
        transcriptLanguageID,
        summaryProviderID,
        summaryModelID,
        id,
    };
    // changes() counts the rows the UPDATE matched, even when their values are unchanged, so 0
    // means no row has this id and only then is the row inserted.
    db.execute(updateMeeting, arguments);
    if (db.changes() == 0) db.execute(insertMeeting, arguments);
    // After the row: a changed transcript drops its old search text (TranscriptSearchStore.cpp).
    if (transcriptData && transcriptSearchText) saveTranscriptSearchText(db, id, *transcriptSearchText);
}

bool operator==(const MeetingRecord& a, const MeetingRecord& b)
{
    // std::tie builds tuples of references, so fields are compared one by one without copying;
    // transcriptSearchText is deliberately not in the list.
    const auto columns = [](const MeetingRecord& r) {
        return std::tie(r.id, r.title, r.startedAt, r.endedAt, r.duration, r.status, r.recordingAssetName,
                        r.transcriptData, r.summaryData, r.speakerAssignmentsData, r.failureMessage,
                        r.transcriptionModelID, r.transcriptionLanguageID, r.transcriptModelID, r.transcriptLanguageID,
                        r.summaryProviderID, r.summaryModelID);
    };
    // Tuple equality compares in order and stops at the first difference; two absent optionals
    // compare equal.
    return columns(a) == columns(b);
}

PersonRecord PersonRecord::fromPerson(const Person& person)
{
    // The id is stored in the same UUID string form that meeting ids use.
    return PersonRecord{person.id().rawValue.uuidString(), person.fullName()};
}

PersonRecord PersonRecord::fromRow(const sqlite::Row& row) { return PersonRecord{row.text("id"), row.text("fullName")}; }

void PersonRecord::save(sqlite::Connection& db) const
{
    // Same update-then-insert as MeetingRecord::save, with the id bound last in both statements.
    db.execute("UPDATE person SET fullName = ? WHERE id = ?", {fullName, id});
    if (db.changes() == 0) insert(db);
}

void PersonRecord::insert(sqlite::Connection& db) const
{
    db.execute("INSERT INTO person (fullName, id) VALUES (?, ?)", {fullName, id});
}

}  // namespace kestu
