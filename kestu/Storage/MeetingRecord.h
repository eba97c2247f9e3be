#pragma once

#include "kestu/Model/Meeting.h"
#include "kestu/Model/Person.h"

#include <optional>
#include <string>

namespace kestu {

namespace sqlite {
class Connection;
class Row;
}  // namespace sqlite

/// One row of table "meeting". Each field is stored in the column of the same name; an absent
/// optional is NULL. The JSON columns hold the UTF-8 bytes of the model's JSON form, written and
/// read with the model's shared JSON coder (sorted keys, whole-second ISO-8601 dates).
struct MeetingRecord {
    std::string id;
    std::string title;
    double startedAt = 0;
    std::optional<double> endedAt;
    double duration = 0;
    std::string status;
    std::optional<std::string> recordingAssetName;
    std::optional<std::string> transcriptData;
    std::optional<std::string> summaryData;
    std::optional<std::string> speakerAssignmentsData;
    std::optional<std::string> failureMessage;
    std::string transcriptionModelID;
    std::string transcriptionLanguageID;
    std::optional<std::string> transcriptModelID;
    std::optional<std::string> transcriptLanguageID;
    std::optional<std::string> summaryProviderID;
    std::optional<std::string> summaryModelID;

    /// The transcript's search text (SearchText.h), when the record was made from a meeting with
    /// a transcript. Not a column of "meeting": save() keeps it in table "transcriptSearchText"
    /// (TranscriptSearchStore.h), in the same transaction. Records compare without it.
    std::optional<std::string> transcriptSearchText;

    /// The row of a meeting. Fails with the JSON encoder's error when the transcript or the
    /// summary cannot be encoded (a number that is not finite).
    static MeetingRecord fromMeeting(const Meeting& meeting);

    /// The meeting of a row, after checking it. Fails with MeetingFailure::storage
    /// ("The database contains ...") or with the JSON decoder's error.
    Meeting toMeeting() const;
    /// The same with `transcript` as the meeting's transcript; `transcriptData` is not used.
    Meeting toMeeting(SharedTranscript transcript) const;

    /// Reads a row by column name. A required column that is missing or NULL fails with the
    /// access layer's RowDecodingError.
    static MeetingRecord fromRow(const sqlite::Row& row);
    /// The same for a row read without its transcript: `transcriptData` stays empty.
    static MeetingRecord fromRowWithoutTranscript(const sqlite::Row& row);

    /// Inside a write: updates the row with this id, or inserts it when there is none, and
    /// stores its transcript's search text when the record holds one.
    void save(sqlite::Connection& db) const;

    /// The columns of "meeting" are equal.
    friend bool operator==(const MeetingRecord& a, const MeetingRecord& b);

private:
    Meeting toMeeting(std::optional<SharedTranscript> transcript) const;
};

/// One row of table "person".
struct PersonRecord {
    std::string id;
    std::string fullName;

    static PersonRecord fromPerson(const Person& person);
    static PersonRecord fromRow(const sqlite::Row& row);

    /// Inside a write: updates the row with this id, or inserts it when there is none.
    void save(sqlite::Connection& db) const;
    /// Inside a write: inserts a new row; an existing id fails with SQLite's constraint error.
    void insert(sqlite::Connection& db) const;

    friend bool operator==(const PersonRecord&, const PersonRecord&) = default;
};

}  // namespace kestu
