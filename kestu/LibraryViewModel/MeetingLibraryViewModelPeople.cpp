// People and speaker assignment: assignments change only in a meeting that is not being
// retranscribed. The people list stays sorted by name, a person added or renamed takes its place
// in it at once, and deleting a person removes it from every meeting's speakers.
#include "kestu/LibraryViewModel/MeetingLibraryViewModel.h"

#include "kestu/LibraryViewModel/MeetingLibraryViewModelWork.h"
#include "kestu/Model/FailureWrapping.h"
#include "kestu/Model/PersonFailure.h"
#include "kestu/Model/UnicodeText.h"

#include <algorithm>

namespace kestu {

// The meeting is the one selected when the call is made: its id is copied into the task, so
// changing the selection while the task runs still assigns in that meeting. The operation is held
// through a QPointer, so if the operation is destroyed before the result arrives, it is skipped,
// but the meeting is still applied.
PendingOperation* MeetingLibraryViewModel::assignPersonToUnknownTurn(const PersonID& personID, const UUID& turnID) {
    QPointer<PendingOperation> operation = newOperation();
    const std::optional<MeetingID> id = selectedMeetingID_;
    // With no selection, or when the selected meeting is the one being retranscribed, the request
    // is refused at once with invalidAssignment and no use case runs.
    if (!id || retranscribingMeetingID_ == id) return refuse(operation, PersonFailure::invalidAssignment());
    run([assign = dependencies_.assignPersonToUnknownTurn, id = *id, turnID,
         personID] { return assign(id, turnID, personID); },
        [this, operation](const Meeting& meeting) {
            // upsertMeeting replaces the meeting where it stands, or inserts it at the front when
            // the list does not hold it yet.
            upsertMeeting(meeting);
            if (operation) operation->succeed();
        },
        [this, operation](std::exception_ptr error) {
            // A failure shows in the view model's error message as well as failing the operation.
            setErrorMessage(errorDescription(error));
            if (operation) operation->fail(error);
        });
    return operation;
}

// Same guard and flow as assignPersonToUnknownTurn, keyed by speaker; personID may be empty and is
// passed on to the use case as it is.
PendingOperation* MeetingLibraryViewModel::assignPerson(const std::optional<PersonID>& personID, SpeakerID speakerID) {
    QPointer<PendingOperation> operation = newOperation();
    const std::optional<MeetingID> id = selectedMeetingID_;
    if (!id || retranscribingMeetingID_ == id) return refuse(operation, PersonFailure::invalidAssignment());
    run([assign = dependencies_.assignPerson, id = *id, speakerID, personID] { return assign(id, speakerID, personID); },
        [this, operation](const Meeting& meeting) {
            upsertMeeting(meeting);
            if (operation) operation->succeed();
        },
        [this, operation](std::exception_ptr error) {
            setErrorMessage(errorDescription(error));
            if (operation) operation->fail(error);
        });
    return operation;
}

// Shared by both add-and-assign requests: add gets the selected meeting's id and returns the new
// person with the updated meeting. A failure here reaches only the operation; the error message is
// left as it was.
template <class Add>
PendingOperation* MeetingLibraryViewModel::addPersonAndAssignInSelectedMeeting(Add add) {
    QPointer<PendingOperation> operation = newOperation();
    const std::optional<MeetingID> id = selectedMeetingID_;
    if (!id || retranscribingMeetingID_ == id) return refuse(operation, PersonFailure::invalidAssignment());
    run([add = std::move(add), id = *id] { return add(id); },
        [this, operation](const std::pair<Person, Meeting>& result) {
            // The person goes into the sorted people list and the meeting is upserted; the
            // operation's result carries the new person as a PersonValue.
            insertPerson(result.first);
            upsertMeeting(result.second);
            if (operation) operation->succeed(QVariant::fromValue(PersonValue(result.first)));
        },
        [operation](std::exception_ptr error) {
            if (operation) operation->fail(error);
        });
    return operation;
}

PendingOperation* MeetingLibraryViewModel::addPersonAndAssign(const std::string& name, SpeakerID speakerID) {
    return addPersonAndAssignInSelectedMeeting(
        [add = dependencies_.addPersonAndAssign, name, speakerID](const MeetingID& id) { return add(name, id, speakerID); });
}

PendingOperation* MeetingLibraryViewModel::addPersonAndAssignToUnknownTurn(const std::string& name, const UUID& turnID) {
    return addPersonAndAssignInSelectedMeeting(
        [add = dependencies_.addPersonAndAssignToUnknownTurn, name, turnID](const MeetingID& id) { return add(name, id, turnID); });
}

PendingOperation* MeetingLibraryViewModel::addPerson(const QString& name) {
    QPointer<PendingOperation> operation = newOperation();
    // Needs no selection and has no refusal of its own; the name is converted to std::string
    // before the task runs.
    run([add = dependencies_.addPerson, name = name.toStdString()] { return add(name); },
        [this, operation](const Person& person) {
            insertPerson(person);
            if (operation) operation->succeed(QVariant::fromValue(PersonValue(person)));
        },
        [operation](std::exception_ptr error) {
            if (operation) operation->fail(error);
        });
    return operation;
}

PendingOperation* MeetingLibraryViewModel::renamePerson(const PersonID& id, const std::string& name) {
    QPointer<PendingOperation> operation = newOperation();
    run([rename = dependencies_.renamePerson, id, name] { return rename(id, name); },
        [this, operation](const Person& person) {
            // upsertPerson finds the person by id and sorts again, so a renamed person moves to
            // the place its new name takes.
            upsertPerson(person);
            if (operation) operation->succeed(QVariant::fromValue(PersonValue(person)));
        },
        [operation](std::exception_ptr error) {
            if (operation) operation->fail(error);
        });
    return operation;
}

PendingOperation* MeetingLibraryViewModel::deletePerson(const Person& person) {
    QPointer<PendingOperation> operation = newOperation();
    const PersonID id = person.id();
    run([remove = dependencies_.deletePerson, id] { remove(id); },
        [this, id, operation] {
            // The people list is filtered on a copy so that setPeople receives the whole new list
            // in one call.
            std::vector<Person> remaining = people_;
            std::erase_if(remaining, [&](const Person& candidate) { return candidate.id() == id; });
            setPeople(std::move(remaining));
            // Each meeting is its own change, also one without an assignment to the person.
            const std::size_t count = meetings_.size();
            // The bound is both the starting count and the current size, so the loop never reads
            // past the end if the list shrinks while meetings are replaced, and never reaches
            // meetings added meanwhile.
            for (std::size_t index = 0; index < count && index < meetings_.size(); ++index) {
                std::vector<SpeakerAssignment> assignments = meetings_[index].speakerAssignments();
                std::erase_if(assignments, [&](const SpeakerAssignment& assignment) { return assignment.personID == id; });
                replaceMeetingAt(index, meetings_[index].withSpeakerAssignments(std::move(assignments)));
            }
            if (operation) operation->succeed();
        },
        [operation](std::exception_ptr error) {
            if (operation) operation->fail(error);
        });
    return operation;
}

void MeetingLibraryViewModel::insertPerson(const Person& person) {
    // Duplicates are found with Person's equality, not by id; the same person with a changed name
    // passes this check, whereas upsertPerson matches by id.
    if (std::find(people_.begin(), people_.end(), person) != people_.end()) return;
    std::vector<Person> people = people_;
    // The person is first published appended at the end, then the sorted list is published, so
    // listeners see two changes. For example, with Ann and Cy present, adding Bo shows Ann, Cy, Bo
    // and then Ann, Bo, Cy.
    people.push_back(person);
    peopleModel_->sync(people);
    people_ = std::move(people);
    emit peopleChanged();
    updateQueries();
    std::vector<Person> sorted = people_;
    sortPeopleByName(sorted);
    peopleModel_->sync(sorted);
    people_ = std::move(sorted);
    emit peopleChanged();
    updateQueries();
}

void MeetingLibraryViewModel::upsertPerson(const Person& person) {
    const auto found = std::find_if(people_.begin(), people_.end(),
                                    [&](const Person& candidate) { return candidate.id() == person.id(); });
    if (found == people_.end()) {
        insertPerson(person);
        return;
    }
    // The found person is replaced in place in both the list and the model before the re-sort
    // moves it, again giving two published changes.
    const auto index = static_cast<std::size_t>(found - people_.begin());
    people_[index] = person;
    peopleModel_->replace(static_cast<int>(index), person);
    emit peopleChanged();
    updateQueries();
    std::vector<Person> sorted = people_;
    sortPeopleByName(sorted);
    peopleModel_->sync(sorted);
    people_ = std::move(sorted);
    emit peopleChanged();
    updateQueries();
}

void MeetingLibraryViewModel::sortPeopleByName(std::vector<Person>& people) {
    // A stable sort with a locale-aware comparison: people whose names compare equal keep their
    // previous relative order.
    std::stable_sort(people.begin(), people.end(), [](const Person& a, const Person& b) {
        return localizedStandardCompare(a.fullName(), b.fullName()) < 0;
    });
}

void MeetingLibraryViewModel::sortSpeakerAssignmentsBySpeaker(std::vector<SpeakerAssignment>& assignments) {
    // Orders assignments by ascending speaker id; equal ids keep their order.
    std::stable_sort(assignments.begin(), assignments.end(),
                     [](const SpeakerAssignment& a, const SpeakerAssignment& b) { return a.speakerID < b.speakerID; });
}

} // namespace kestu
