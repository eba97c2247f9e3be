// Rows of the "meeting" and "person" tables as another build may have written them, read through
// an in-memory database the way the repository reads them: fromRow, then the meeting with its JSON
// columns (and written back again, as the next save would).
//
// Input: the column values separated by 0x1f, each led by its storage class: 'n' NULL,
// 'i' integer, 'r' real (both as decimal text), 't' text, 'b' blob. The meeting's columns come
// first in the order of kMeetingColumns, then the person's two.
#include <cstdlib>

#include "fuzz/FuzzSupport.h"
#include "kestu/Model/JSONCoder.h"
#include "kestu/Model/MeetingFailure.h"
#include "kestu/Model/PersonFailure.h"
#include "kestu/Storage/MeetingRecord.h"
#include "kestu/Storage/SQLite/Connection.h"

using namespace kestu;
using namespace kestu::sqlite;

namespace {

const char* const kMeetingColumns[] = {
    "id", "title", "startedAt", "endedAt", "duration", "status", "recordingAssetName", "transcriptData",
    "summaryData", "speakerAssignmentsData", "failureMessage", "transcriptionModelID", "transcriptionLanguageID",
    "transcriptModelID", "transcriptLanguageID", "summaryProviderID", "summaryModelID"};
constexpr size_t kMeetingColumnCount = sizeof(kMeetingColumns) / sizeof(kMeetingColumns[0]);

Connection& database() {
    static Connection& db = *[] {
        auto* c = new Connection(":memory:", Connection::Mode::readWrite, 0);
        std::string columns;
        for (const char* name : kMeetingColumns) columns += std::string(columns.empty() ? "" : ", ") + name;
        c->executeScript("CREATE TABLE meeting (" + columns + "); CREATE TABLE person (id, fullName);");
        return c;
    }();
    return db;
}

Argument argumentOf(std::string_view field, std::vector<std::string>& keep) {
    if (field.empty()) return Argument(nullptr);
    keep.emplace_back(field.substr(1));
    const std::string& value = keep.back();
    switch (field[0]) {
        case 'i': return Argument(static_cast<std::int64_t>(std::strtoll(value.c_str(), nullptr, 10)));
        case 'r': return Argument(std::strtod(value.c_str(), nullptr));
        case 't': return Argument(std::string_view(value));
        case 'b': return Argument::blob(std::string_view(value));
        default: return Argument(nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = kestu::fuzz::text(data, size);
    std::vector<std::string> keep;
    keep.reserve(kMeetingColumnCount + 2);
    Arguments meeting, person;
    for (size_t i = 0; i < kMeetingColumnCount + 2; ++i) {
        const size_t end = std::min(input.find('\x1f'), input.size());
        (i < kMeetingColumnCount ? meeting : person).push_back(argumentOf(input.substr(0, end), keep));
        input.remove_prefix(std::min(end + 1, input.size()));
    }
    Connection& db = database();
    db.executeScript("DELETE FROM meeting; DELETE FROM person;");
    db.execute("INSERT INTO meeting VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", meeting);
    db.execute("INSERT INTO person VALUES (?, ?)", person);

    db.forEachRow("SELECT * FROM meeting", {}, [](const Row& row) {
        try {
            const Meeting decoded = MeetingRecord::fromRow(row).toMeeting();
            // What was read must be writable again: the next save of this meeting encodes it.
            (void)MeetingRecord::fromMeeting(decoded);
        } catch (const RowDecodingError&) {
        } catch (const MeetingFailure&) {
        } catch (const JSONDecodingError&) {
        }
    });
    db.forEachRow("SELECT * FROM person ORDER BY fullName", {}, [](const Row& row) {
        try {
            const PersonRecord record = PersonRecord::fromRow(row);
            const auto id = UUID::parse(record.id);
            if (!id) return;
            const Person decoded = Person::create(PersonID{*id}, record.fullName);
            (void)PersonRecord::fromPerson(decoded);
        } catch (const RowDecodingError&) {
        } catch (const PersonFailure&) {
        }
    });
    return 0;
}
