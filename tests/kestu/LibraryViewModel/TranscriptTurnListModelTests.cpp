/*
 * Tests TranscriptTurnListModel, which turns a meeting's transcript into rows exposing a speaker
 * label, a person, a speaker menu and the turn's data as roles. The fixture has four one-word
 * turns. Speaker 1 is assigned to Ana and speaker 3 to a person the first tests never pass to
 * setPeople. Speaker 2 is unassigned, and the last turn has no speaker. Tests set people and a
 * meeting, then read roles through index and data. They spy on QAbstractItemModel signals to check
 * that people or assignment changes update rows in place, and that a new transcript or no meeting
 * replaces the rows without a model reset.
 */
#include "kestu/LibraryViewModel/TranscriptTurnListModel.h"

#include "kestu/LibraryViewModel/LibraryValues.h"
#include "LibraryViewModelFakes.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace kestu {
namespace {

using namespace testing;

// Builds a one-second turn with a random id and a single word. Example: turn(2, "Two", 5) spans 5
// to 6 seconds for speaker 2. A nullopt speaker leaves speakerID unset.
TranscriptTurn turn(std::optional<std::int64_t> speaker, const std::string& text, double start = 0) {
    TranscriptTurn result;
    result.id = UUID::random();
    if (speaker) result.speakerID = SpeakerID{*speaker};
    result.startTime = start;
    result.endTime = start + 1;
    AttributedWord word;
    word.word = TimedWord{text, start, start + 1};
    result.words.push_back(std::move(word));
    return result;
}

// Only the transcript and the speaker assignments vary. The id is random, and the title, start,
// 600-second duration and completed status are fixed.
Meeting meetingWith(std::vector<TranscriptTurn> turns, std::vector<SpeakerAssignment> assignments = {}) {
    Meeting::Fields fields;
    fields.id = MeetingID::random();
    fields.title = "Sync";
    fields.startedAt = Date(1772350000);
    fields.duration = 600;
    fields.status = MeetingStatus::completed;
    fields.transcript = Transcript{std::move(turns)};
    fields.speakerAssignments = std::move(assignments);
    return Meeting(std::move(fields));
}

// Reads one role of one row through index and data, the same path a view uses.
QVariant role(const TranscriptTurnListModel& model, int row, TranscriptTurnListModel::Role role) {
    return model.data(model.index(row), role);
}

QString personName(const QVariant& value) {
    return value.isValid() ? qvariant_cast<PersonValue>(value).fullName() : QStringLiteral("<none>");
}

// A speaker menu as a line: "unassign", "-" for a separator, a person's name with "*" when checked, "add".
QString menuLine(const QVariantList& entries) {
    QStringList items;
    for (const QVariant& entry : entries) {
        const QVariantMap map = entry.toMap();
        const QString kind = map.value("kind").toString();
        if (kind == "person") {
            items << qvariant_cast<PersonValue>(map.value("person")).fullName() + (map.value("checked").toBool() ? "*" : "");
        } else {
            // Non-person entries show their kind: "unassign" and "add" appear as themselves, and a
            // separator appears as "-".
            items << (kind == "separator" ? QStringLiteral("-") : kind);
        }
    }
    return items.join(" | ");
}

class TranscriptTurnListModelTest : public ::testing::Test {
protected:
    TranscriptTurnListModelTest() { testApplication(); }

    const Person ana = Person::create(PersonID::random(), "Ana Lima");
    const Person bo = Person::create(PersonID::random(), "Bo Chen");
    // The first tests leave this person out of setPeople, so speaker 3's assignment points to an
    // id the model cannot resolve.
    const Person gone = Person::create(PersonID::random(), "Zed Gone");
    // Speaker 1 is Ana, speaker 3 someone no longer in the library; speaker 2 and the last turn
    // have nobody.
    const std::vector<TranscriptTurn> turns{turn(1, "One"), turn(2, "Two", 5), turn(3, "Three", 9), turn(std::nullopt, "Who", 12)};
    const Meeting meeting = meetingWith(turns, {{SpeakerID{1}, ana.id()}, {SpeakerID{3}, gone.id()}});
    TranscriptTurnListModel model;
};

TEST_F(TranscriptTurnListModelTest, EachRowShowsItsSpeakerPersonAndMenu) {
    model.setPeople({ana, bo});
    model.setMeeting(meeting);
    struct Row {
        const char* label;
        const char* person;
        const char* menu;
    };
    // Only row 0 resolves a person, so only its menu offers "unassign" plus a separator and has a
    // checked name. Speaker 3 falls back to its number because its person is absent. A turn
    // without a speaker is "Unknown Speaker".
    const Row rows[] = {
        {"Ana Lima", "Ana Lima", "unassign | - | Ana Lima* | Bo Chen | - | add"},
        {"Speaker 2", "<none>", "Ana Lima | Bo Chen | - | add"},
        {"Speaker 3", "<none>", "Ana Lima | Bo Chen | - | add"},
        {"Unknown Speaker", "<none>", "Ana Lima | Bo Chen | - | add"},
    };
    ASSERT_EQ(model.rowCount(), 4);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(role(model, i, TranscriptTurnListModel::SpeakerLabelRole).toString(), rows[i].label);
        EXPECT_EQ(personName(role(model, i, TranscriptTurnListModel::PersonRole)), rows[i].person);
        EXPECT_EQ(menuLine(role(model, i, TranscriptTurnListModel::MenuEntriesRole).toList()), rows[i].menu);
        // Looking up a menu by turn id must give the same entries as the row's MenuEntriesRole.
        EXPECT_EQ(menuLine(model.menuEntries(toQString(turns[i].id))), rows[i].menu);
        EXPECT_EQ(role(model, i, TranscriptTurnListModel::TurnIDRole).toString(), toQString(turns[i].id));
        EXPECT_EQ(role(model, i, TranscriptTurnListModel::TurnRole).toMap(), turnMap(turns[i]));
    }
    // A turn without a speaker yields an invalid QVariant rather than a number.
    EXPECT_EQ(role(model, 3, TranscriptTurnListModel::SpeakerIDRole), QVariant());
    EXPECT_EQ(role(model, 1, TranscriptTurnListModel::TextRole).toString(), "Two");

    // Without people a turn with a speaker still has its separator; one without has only "add".
    model.setPeople({});
    EXPECT_EQ(menuLine(model.menuEntries(toQString(turns[0].id))), "- | add");
    EXPECT_EQ(menuLine(model.menuEntries(toQString(turns[3].id))), "add");
    // An id that matches no turn yields an empty menu.
    EXPECT_TRUE(model.menuEntries("not a turn").isEmpty());
}

// Changes of people or assignments change rows in place: no reset, no rows removed or inserted,
// and only the rows whose speaker shows differently are signalled for their label.
TEST_F(TranscriptTurnListModelTest, PeopleAndAssignmentsChangeRowsInPlace) {
    model.setPeople({ana, bo});
    model.setMeeting(meeting);
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // The rows signalled for `role` (a signal without roles is for every role).
    auto signalledRows = [&](int role) {
        std::set<int> rows;
        for (const QList<QVariant>& signal : changed) {
            // dataChanged carries the top-left index, the bottom-right index and the role list.
            // Every row in that range counts.
            const auto roles = signal[2].value<QList<int>>();
            if (!roles.isEmpty() && !roles.contains(role)) continue;
            for (int row = signal[0].toModelIndex().row(); row <= signal[1].toModelIndex().row(); ++row) rows.insert(row);
        }
        return rows;
    };
    // Same id with a new name, so this is a rename of Ana rather than a different person.
    const Person renamed = Person::create(ana.id(), "Ana Costa");
    Transcript numbered{turns};
    // Giving the last turn speaker 4 lets the final step assign it.
    numbered.turns[3].speakerID = SpeakerID{4};
    struct Step {
        const char* name;
        std::function<void()> apply;
        std::vector<QString> labels;
        std::set<int> labelRows;
        bool everyMenu;
    };
    // labelRows lists the rows whose label signal is expected. everyMenu says whether all four
    // rows' menus are signalled. Changing people alters the person list in every menu, while a
    // single assignment does not. Example: after "Ana removed", row 0's assignment still names
    // Ana's id, so its label falls back to "Speaker 1".
    const Step steps[] = {
        {"Ana renamed", [&] { model.setPeople({renamed, bo}); },
         {"Ana Costa", "Speaker 2", "Speaker 3", "Unknown Speaker"}, {0}, true},
        {"Bo assigned to speaker 2",
         [&] { model.setMeeting(meeting.withSpeakerAssignments({{SpeakerID{1}, ana.id()}, {SpeakerID{2}, bo.id()},
                                                                {SpeakerID{3}, gone.id()}})); },
         {"Ana Costa", "Bo Chen", "Speaker 3", "Unknown Speaker"}, {1}, false},
        {"speaker 3's person back in the library", [&] { model.setPeople({renamed, bo, gone}); },
         {"Ana Costa", "Bo Chen", "Zed Gone", "Unknown Speaker"}, {2}, true},
        {"Ana removed", [&] { model.setPeople({bo, gone}); },
         {"Speaker 1", "Bo Chen", "Zed Gone", "Unknown Speaker"}, {0}, true},
        {"the unknown turn numbered and assigned",
         [&] { model.setMeeting(meeting.withTranscript(numbered).withSpeakerAssignments(
                   {{SpeakerID{2}, bo.id()}, {SpeakerID{3}, gone.id()}, {SpeakerID{4}, bo.id()}})); },
         {"Speaker 1", "Bo Chen", "Zed Gone", "Bo Chen"}, {3}, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Clearing the spy makes each step count only its own signals.
        changed.clear();
        step.apply();
        std::vector<QString> labels;
        for (int row = 0; row < model.rowCount(); ++row)
            labels.push_back(role(model, row, TranscriptTurnListModel::SpeakerLabelRole).toString());
        EXPECT_EQ(labels, step.labels);
        EXPECT_EQ(signalledRows(TranscriptTurnListModel::SpeakerLabelRole), step.labelRows);
        EXPECT_EQ(signalledRows(TranscriptTurnListModel::MenuEntriesRole).size() == 4, step.everyMenu);
        changed.clear();
        // Applying the identical value a second time must emit no dataChanged at all.
        step.apply();
        EXPECT_EQ(changed.count(), 0) << "the same value again changes nothing";
    }
    // Across all five steps, rows were only changed, never reset, inserted or removed.
    EXPECT_EQ(resets.count() + inserted.count() + removed.count(), 0);
}

TEST_F(TranscriptTurnListModelTest, ANewTranscriptOrNoMeetingReplacesTheRows) {
    model.setPeople({ana});
    model.setMeeting(meeting);
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    // The new first turn has a fresh id but is still speaker 1, so the existing assignment labels
    // it Ana Lima.
    model.setMeeting(meeting.withTranscript(Transcript{{turn(1, "Again"), turns[1]}}));
    ASSERT_EQ(model.rowCount(), 2);
    EXPECT_EQ(role(model, 0, TranscriptTurnListModel::TextRole).toString(), "Again");
    EXPECT_EQ(role(model, 0, TranscriptTurnListModel::SpeakerLabelRole).toString(), "Ana Lima");
    EXPECT_EQ(role(model, 1, TranscriptTurnListModel::TurnIDRole).toString(), toQString(turns[1].id));
    // A meeting without a transcript has no rows, and so does no meeting at all.
    model.setMeeting(meeting.withTranscript(std::nullopt));
    EXPECT_EQ(model.rowCount(), 0);
    model.setMeeting(meeting);
    model.setMeeting(std::nullopt);
    EXPECT_EQ(model.rowCount(), 0);
    // Neither replacement is signalled as a model reset.
    EXPECT_EQ(resets.count(), 0);
}

} // namespace
} // namespace kestu
