// The view model's people, summaries, operations, rename, delete, playback and lifetime.
#include "kestu/LibraryViewModel/MeetingLibraryViewModel.h"

#include "kestu/Model/AIFailure.h"
#include "kestu/Model/PersonFailure.h"
#include "LibraryViewModelFixture.h"

#include <QPointer>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace kestu {
namespace {

using namespace testing;
using Stage = MeetingLibraryViewModel::Stage;

// --- People ----------------------------------------------------------------------------------------------

TEST_F(LibraryViewModelTest, PeopleInAMeetingFollowTheLowestSpeakerAndSkipUnknownPeople) {
    // Gone is assigned below, but it is never delivered in the people list.
    const Person ann = person("Ann"), ben = person("Ben"), gone = person("Gone");
    const Meeting meeting = makeMeeting(MeetingStatus::completed, "M", 1772350000, [&](auto& f) {
        // Ann holds speakers 3 and 1, Ben speaker 2, Gone speaker 4.
        f.speakerAssignments = {{SpeakerID{3}, ann.id()}, {SpeakerID{1}, ann.id()},
                                {SpeakerID{2}, ben.id()}, {SpeakerID{4}, gone.id()}};
    });
    loadWith({meeting});
    // Delivered out of name order.
    library.peopleList.deliver({ben, ann});
    // People arrive through the stream, so the test waits for the list.
    ASSERT_TRUE(processUntil([&] { return viewModel->people().size() == 2; }));
    // Ordered by each person's lowest speaker: Ann at 1, then Ben at 2. Gone is left out because
    // it is not in the people list.
    EXPECT_EQ(viewModel->peopleInMeeting(meeting), (std::vector{ann, ben}));
    // Counts meetings, not speakers: Ann's two speakers in one meeting count 1.
    EXPECT_EQ(viewModel->assignedMeetingCount(ann.id()), 1);
    // Counts go by assignments alone, so a person missing from the list still counts.
    EXPECT_EQ(viewModel->assignedMeetingCount(gone.id()), 1);
    EXPECT_EQ(viewModel->assignedMeetingCount(PersonID::random()), 0);
    // The load selected this meeting, so the property shows the same two people.
    EXPECT_EQ(viewModel->property("peopleInSelectedMeeting").toList().size(), 2);
}

TEST_F(LibraryViewModelTest, PeopleSortStablyInLocalizedStandardOrder) {
    // Checks case ("anna", "Anna") and numbers inside names ("Item 9", "Item 10").
    const Person first = person("anna"), second = person("Anna"), tenth = person("Item 10"), ninth = person("Item 9");
    std::vector<Person> people{tenth, first, ninth, second};
    MeetingLibraryViewModel::sortPeopleByName(people);
    // "Item 9" comes before "Item 10", so numbers compare by value. "anna" stays before "Anna", as
    // in the input.
    EXPECT_EQ(people, (std::vector{first, second, ninth, tenth}));
}

TEST_F(LibraryViewModelTest, InsertAndUpsertKeepPeopleInNameOrder) {
    loadWith({});
    const Person ben = person("Ben"), ann = person("Ann");
    // The first insert happens before the spy, so only later signals are counted.
    viewModel->insertPerson(ben);
    QSignalSpy changed(viewModel.get(), &MeetingLibraryViewModel::peopleChanged);
    // Inserting a person equal to one listed already changes nothing and emits nothing.
    viewModel->insertPerson(ben);
    EXPECT_EQ(changed.count(), 0) << "an equal person listed already";
    viewModel->insertPerson(ann);
    // Ann emits two signals: one when appended at the end and one when the list is sorted.
    EXPECT_EQ(changed.count(), 2) << "append, then sort";
    EXPECT_EQ(viewModel->people(), (std::vector{ann, ben}));
    const Person renamed = Person::create(ann.id(), "Zoe");
    // Upsert replaces the person with the same id and sorts again: Zoe moves after Ben.
    viewModel->upsertPerson(renamed);
    EXPECT_EQ(viewModel->people(), (std::vector{ben, renamed}));
}

TEST_F(LibraryViewModelTest, AssignmentsApplyToTheMeetingOfTheRequestAndAlertTheirFailures) {
    const Meeting a = makeMeeting(MeetingStatus::completed, "A", 1772350000);
    const Meeting b = makeMeeting(MeetingStatus::completed, "B", 1772340000);
    loadWith({a, b});
    const Person ann = person("Ann");
    // The closed gate holds the assignment while the selection changes.
    library.assignPerson.gate.close();
    library.assignPerson.body = [&](const MeetingID& id, SpeakerID speaker, const std::optional<PersonID>& p) {
        // The use case must get meeting a, the one selected when the request was made, even though
        // b is selected before it runs.
        EXPECT_EQ(id, a.id());
        return a.withSpeakerAssignments(p ? std::vector{SpeakerAssignment{speaker, *p}} : std::vector<SpeakerAssignment>{});
    };
    WatchedOperation assigning = viewModel->assignPerson(ann.id(), SpeakerID{2});
    // Changes the selection while the assignment is blocked.
    select(b);
    library.assignPerson.gate.open();
    ASSERT_TRUE(finished(assigning));
    // Meetings list newest first, so index 0 is a. The result lands on a, not on the now selected
    // b.
    EXPECT_EQ(viewModel->meetings()[0].assignedPersonID(SpeakerID{2}), ann.id());

    // The assignment use case fails, and the failure must reach the view model's alert.
    library.assignPersonToUnknownTurn.body = [](auto&, auto&, auto&) -> Meeting {
        throw PersonFailure::invalidAssignment();
    };
    ASSERT_TRUE(finished(viewModel->assignPersonToUnknownTurn(ann.id(), UUID::random())));
    // The invalid-assignment failure is shown with its user-facing text.
    EXPECT_EQ(error(), "The selected speaker or person is no longer available");
}

TEST_F(LibraryViewModelTest, AddingAndAssigningThrowsToTheSheetInsteadOfAlerting) {
    const Meeting a = makeMeeting(MeetingStatus::completed, "A", 1772350000);
    loadWith({a});
    // The name is refused inside the use case.
    library.addPersonAndAssign.body = [](const std::string&, const MeetingID&, SpeakerID) -> std::pair<Person, Meeting> {
        throw PersonFailure::invalidName();
    };
    WatchedOperation refused = viewModel->addPersonAndAssign("  ", SpeakerID{1});
    ASSERT_TRUE(finished(refused));
    ASSERT_TRUE(refused->failed());
    // The add-and-assign sheet gets the exception through the operation, to show next to its
    // field.
    EXPECT_THROW(std::rethrow_exception(refused->exception()), PersonFailure);
    EXPECT_EQ(refused->error(), "Enter a name");
    // No view-model alert is raised for this failure.
    EXPECT_FALSE(viewModel->hasError());

    const Person zoe = person("Zoe"), ann = person("Ann");
    // Zoe is listed first so the test can check where Ann is inserted.
    viewModel->insertPerson(zoe);
    library.addPersonAndAssignToUnknownTurn.body = [&](const std::string&, const MeetingID&, const UUID&) {
        return std::pair{ann, a.withSpeakerAssignments({{SpeakerID{1}, ann.id()}})};
    };
    ASSERT_TRUE(finished(viewModel->addPersonAndAssignToUnknownTurn("Ann", UUID::random())));
    // The new person is inserted in name order: Ann before Zoe.
    EXPECT_EQ(viewModel->people(), (std::vector{ann, zoe}));
    EXPECT_EQ(viewModel->meetings()[0].assignedPersonID(SpeakerID{1}), ann.id());

    // With no meeting selected, the request is refused before the use case.
    viewModel->setSelectedMeetingID(std::nullopt);
    WatchedOperation unselected = viewModel->addPersonAndAssign("Ben", SpeakerID{1});
    ASSERT_TRUE(finished(unselected));
    EXPECT_EQ(unselected->error(), "The selected speaker or person is no longer available");
    // Only the first, refused-by-name call reached the use case. The call without a selection did
    // not.
    EXPECT_EQ(library.addPersonAndAssign.calls(), 1);
}

TEST_F(LibraryViewModelTest, DeletingAPersonRemovesItsAssignmentsOrChangesNothing) {
    const Person ann = person("Ann"), ben = person("Ben");
    const Meeting a = makeMeeting(MeetingStatus::completed, "A", 1772350000, [&](auto& f) {
        f.speakerAssignments = {{SpeakerID{1}, ann.id()}, {SpeakerID{2}, ben.id()}};
    });
    const Meeting b = makeMeeting(MeetingStatus::completed, "B", 1772340000);
    loadWith({a, b});
    library.peopleList.deliver({ann, ben});
    ASSERT_TRUE(processUntil([&] { return viewModel->people().size() == 2; }));

    // A failing delete must leave both the people list and the meetings untouched.
    library.deletePerson.body = [](const PersonID&) { throw MeetingFailure::storage("locked"); };
    WatchedOperation refused = viewModel->deletePerson(ann);
    ASSERT_TRUE(finished(refused));
    EXPECT_TRUE(refused->failed());
    EXPECT_EQ(viewModel->people().size(), 2u);
    EXPECT_EQ(viewModel->meetings()[0], a);

    // Removes the throwing body from the fake.
    library.deletePerson.body = nullptr;
    QSignalSpy changed(viewModel.get(), &MeetingLibraryViewModel::meetingsChanged);
    ASSERT_TRUE(finished(viewModel->deletePerson(ann)));
    EXPECT_EQ(viewModel->people(), std::vector{ben});
    // Ann's assignment is removed from meeting a; Ben's stays.
    EXPECT_EQ(viewModel->meetings()[0].speakerAssignments(), (std::vector{SpeakerAssignment{SpeakerID{2}, ben.id()}}));
    // Two signals: a and b each get one, though b had no assignment.
    EXPECT_EQ(changed.count(), 2) << "one change per meeting, also without an assignment";
    EXPECT_FALSE(viewModel->hasError());
}

// --- Summaries -------------------------------------------------------------------------------------------

TEST_F(LibraryViewModelTest, SummariesRunOncePerMeetingAndKeepTheirFailures) {
    const Meeting a = makeMeeting(MeetingStatus::completed, "A", 1772350000);
    const Meeting b = makeMeeting(MeetingStatus::completed, "B", 1772340000);
    loadWith({a, b});
    // The closed gate keeps the first summary running while more requests are made.
    library.generateSummary.gate.close();
    library.generateSummary.body = [](const MeetingID&) -> Meeting { throw AIFailure::noModelSelected(); };
    WatchedOperation first = viewModel->generateSummary();
    // A second request for the same meeting finishes at once, and the use case is called only once
    // (checked below).
    WatchedOperation second = viewModel->generateSummary();
    ASSERT_TRUE(finished(second));
    // A summary model may be chosen meanwhile, and the result lands on the meeting of the request.
    library.selectSummaryModel.gate.close();
    // Chosen while the summary is blocked, to show that model choice is not held up by it.
    const AIModelSelection selection{AIProviderID("ollama"), AIModelID("llama3")};
    WatchedOperation choosing = viewModel->selectSummaryModel(selection);
    // Changed before either use case runs, to check that results land on meeting a.
    select(b);
    library.selectSummaryModel.gate.open();
    library.generateSummary.gate.open();
    ASSERT_TRUE(finished(first));
    ASSERT_TRUE(finished(choosing));
    EXPECT_EQ(library.generateSummary.calls(), 1);
    // The failure is kept per meeting, under a's id, not shown as an alert.
    EXPECT_EQ(viewModel->summaryErrors().at(a.id()), "Choose an AI model in Settings before generating a summary");
    // No meeting is left marked as summarizing after the failure.
    EXPECT_TRUE(viewModel->summarizingMeetingIDs().empty());
    // The model choice went to a, the meeting of the request. b, now selected, has none.
    EXPECT_EQ(viewModel->meetings()[0].summaryModelSelection(), selection);
    EXPECT_EQ(viewModel->meetings()[1].summaryModelSelection(), std::nullopt);
    EXPECT_FALSE(viewModel->hasError());

    select(a);
    // A successful summary replaces the kept failure and sends one analytics event.
    library.generateSummary.body = [&](const MeetingID&) { return a.withSummary(DiscussionSummary{"We agreed."}); };
    ASSERT_TRUE(finished(viewModel->generateSummary()));
    EXPECT_FALSE(viewModel->summaryErrors().contains(a.id()));
    EXPECT_EQ(viewModel->meetings()[0].summary()->overview, "We agreed.");
    EXPECT_EQ(analytics->count("meeting_summary_generated"), 1);
}

TEST_F(LibraryViewModelTest, NoSummaryWorkOnAMeetingBeingRetranscribedOrReconfigured) {
    const Meeting a = makeMeeting(MeetingStatus::completed, "A", 1772350000);
    loadWith({a});
    // Blocks a language change so the meeting stays under reconfiguration.
    library.selectTranscriptionLanguage.gate.close();
    WatchedOperation reconfiguring = viewModel->selectTranscriptionLanguage(TranscriptionLanguageID("fr"));
    // Each of these three requests finishes without reaching its use case while the language
    // change runs; the sum of calls below must be 0.
    ASSERT_TRUE(finished(viewModel->generateSummary()));
    ASSERT_TRUE(finished(viewModel->selectSummaryModel({AIProviderID("ollama"), AIModelID("llama3")})));
    ASSERT_TRUE(finished(viewModel->retranscribeSelectedMeeting()));
    library.selectTranscriptionLanguage.gate.open();
    ASSERT_TRUE(finished(reconfiguring));
    EXPECT_EQ(library.generateSummary.calls() + library.selectSummaryModel.calls() + library.retranscribe.calls(), 0);
}

// --- Operations ------------------------------------------------------------------------------------------------

// Every operation means one thing: it succeeds when what was asked was done, and fails when the
// request was refused or its use case failed, whatever else shows the failure.
TEST_F(LibraryViewModelTest, RefusedAndFailedRequestsFailTheirOperations) {
    const Meeting a = makeMeeting(MeetingStatus::completed, "A", 1772350000);
    loadWith({a});
    // A raw pointer, copied into the request lambdas so they do not capture the fixture's smart
    // pointer.
    auto* vm = viewModel.get();
    const std::string refusedMeeting = MeetingFailure::invalidState().description();
    const std::string refusedPerson = PersonFailure::invalidAssignment().description();
    const MeetingFailure storage = MeetingFailure::storage("disk full");
    const AIModelSelection llama{AIProviderID("ollama"), AIModelID("llama3")};
    struct Case {
        const char* name;
        bool selected;
        // When set, each case puts a throwing body into one fake, then makes the request.
        std::function<void()> failUseCase;  // null: the request is refused before any use case
        std::function<PendingOperation*()> request;
        std::string error;
    };
    const Case cases[] = {
        // Refused.
        {"summary, nothing selected", false, nullptr, [=] { return vm->generateSummary(); }, refusedMeeting},
        {"summary model, nothing selected", false, nullptr, [=] { return vm->selectSummaryModel(llama); }, refusedMeeting},
        {"speech model, nothing selected", false, nullptr,
         [=] { return vm->selectTranscriptionModel(TranscriptionModelID::whisperSmall); }, refusedMeeting},
        {"language, nothing selected", false, nullptr,
         [=] { return vm->selectTranscriptionLanguage(TranscriptionLanguageID("fr")); }, refusedMeeting},
        {"rename, nothing selected", false, nullptr, [=] { return vm->renameSelectedMeeting(); }, refusedMeeting},
        {"delete, nothing selected", false, nullptr, [=] { return vm->deleteSelectedMeeting(); }, refusedMeeting},
        {"retry of a completed meeting", true, nullptr, [=] { return vm->retryTranscription(); }, refusedMeeting},
        {"assignment, nothing selected", false, nullptr, [=] { return vm->assignPerson(std::nullopt, SpeakerID{1}); },
         refusedPerson},
        {"unassigned turn, nothing selected", false, nullptr,
         [=] { return vm->assignPersonToUnknownTurn(PersonID::random(), UUID::random()); }, refusedPerson},
        {"unassigned turn named by no id", true, nullptr,
         [=] { return vm->assignPersonToUnknownTurn(QString("someone"), QString("somewhere")); }, refusedPerson},
        // Failed.
        {"summary", true, [&] { library.generateSummary.body = [&](const MeetingID&) -> Meeting { throw storage; }; },
         [=] { return vm->generateSummary(); }, storage.description()},
        {"summary model", true,
         [&] { library.selectSummaryModel.body = [&](const MeetingID&, const AIModelSelection&) { throw storage; }; },
         [=] { return vm->selectSummaryModel(llama); }, storage.description()},
        {"speech model", true,
         [&] { library.selectTranscriptionModel.body = [&](const MeetingID&, TranscriptionModelID) { throw storage; }; },
         [=] { return vm->selectTranscriptionModel(TranscriptionModelID::whisperLargeV3); }, storage.description()},
        {"language", true,
         [&] {
             library.selectTranscriptionLanguage.body = [&](const MeetingID&, const TranscriptionLanguageID&) {
                 throw storage;
             };
         },
         [=] { return vm->selectTranscriptionLanguage(TranscriptionLanguageID("fr")); }, storage.description()},
        {"retranscription", true,
         [&] {
             library.retranscribe.body = [&](const MeetingID&, const TranscriptionProgressHandler&) -> Meeting {
                 throw storage;
             };
         },
         [=] { return vm->retranscribeSelectedMeeting(); }, storage.description()},
        {"assignment", true,
         [&] {
             library.assignPerson.body = [&](const MeetingID&, SpeakerID, const std::optional<PersonID>&) -> Meeting {
                 throw storage;
             };
         },
         [=] { return vm->assignPerson(std::nullopt, SpeakerID{1}); }, storage.description()},
        {"rename", true, [&] { library.rename.body = [&](const MeetingID&, const std::string&) { throw storage; }; },
         [=] { return vm->renameSelectedMeeting(); }, storage.description()},
        {"delete", true, [&] { library.remove.body = [&](const MeetingID&) { throw storage; }; },
         [=] { return vm->deleteSelectedMeeting(); }, storage.description()},
        {"start", true, [&] { library.start.body = [&](Date) -> Meeting { throw storage; }; },
         [=] { return vm->startMeeting(); }, storage.description()},
        {"model list", true, [&] { library.loadTranscriptionModels.body = [&]() -> TranscriptionModelSnapshot { throw storage; }; },
         [=] { return vm->reloadTranscriptionModels(); }, storage.description()},
    };
    // Each case sets its own selection. A case does not depend on the one before it, except
    // through the bodies left in the fakes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.selected) {
            select(a);
        } else {
            viewModel->setSelectedMeetingID(std::nullopt);
        }
        // The throwing body stays installed for later cases. No later case calls the same use
        // case, so it never affects them.
        if (c.failUseCase) c.failUseCase();
        WatchedOperation operation = c.request();
        ASSERT_TRUE(finished(operation));
        EXPECT_TRUE(operation->failed());
        // An operation's error text matches the description of the failure that refused or failed
        // it.
        EXPECT_EQ(operation->error().toStdString(), c.error);
    }
    // Only the five failing cases among these use cases reach them: summary, summary model,
    // assignment, rename and delete. The retry and both unknown-turn requests are refused, so
    // 1+1+1+1+1 = 5.
    EXPECT_EQ(library.generateSummary.calls() + library.selectSummaryModel.calls() + library.rename.calls() +
                  library.remove.calls() + library.retry.calls() + library.assignPerson.calls() +
                  library.assignPersonToUnknownTurn.calls(),
              5)
        << "no refusal reaches its use case";
}

// The view model frees each operation once the listeners of its finished signal have run, queued
// ones included: many actions leave none behind.
TEST_F(LibraryViewModelTest, OperationsAreFreedOnceTheirListenersHaveRun) {
    loadWith({makeMeeting(MeetingStatus::completed, "A", 1772350000)});
    // An empty body makes every rename succeed.
    library.rename.body = [](const MeetingID&, const std::string&) {};
    viewModel->setRenameTitle("B");
    // Counts the PendingOperation objects still parented to the view model.
    const auto operations = [&] { return viewModel->findChildren<PendingOperation*>().size(); };

    // Enough repeated actions for leftover operations to show in the count.
    constexpr int actions = 500;
    QObject listener;
    int heard = 0, heardLaterWhileAlive = 0;
    for (int i = 0; i < actions; ++i) {
        // Finished at once: a completed meeting has nothing to retry.
        ASSERT_TRUE(viewModel->retryTranscription()->isFinished());
        PendingOperation* renaming = viewModel->renameSelectedMeeting();
        QObject::connect(renaming, &PendingOperation::finished, [&] { ++heard; });
        // Queued to a separate receiver. QPointer turns null if the operation is deleted first, so
        // the count rises only while it is still alive when the queued call runs.
        QObject::connect(
            renaming, &PendingOperation::finished, &listener,
            [&, alive = QPointer<PendingOperation>(renaming)] { heardLaterWhileAlive += alive && alive->isFinished(); },
            Qt::QueuedConnection);
    }
    // Both the direct and the queued listener must have run for all 500 renames.
    ASSERT_TRUE(processUntil([&] { return heard == actions && heardLaterWhileAlive == actions; }))
        << heard << " " << heardLaterWhileAlive;
    // The loading's operation is long finished too.
    processUntil([&] { return operations() == 0; });
    // Delivers pending deleteLater deletions, so the count includes only operations that were
    // never freed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(operations(), 0);
}

// --- Rename and delete ---------------------------------------------------------------------------------------

TEST_F(LibraryViewModelTest, AFailedRenameAlertsAndPutsTheStoredTitleBack) {
    const Meeting a = makeMeeting(MeetingStatus::completed, "A", 1772350000);
    loadWith({a});
    viewModel->setRenameTitle("  Budget  ");
    // Receives the title the view model passes to the use case.
    std::string stored;
    library.rename.body = [&](const MeetingID&, const std::string& title) { stored = title; };
    ASSERT_TRUE(finished(viewModel->renameSelectedMeeting()));
    // The title is passed as typed, spaces included.
    EXPECT_EQ(stored, "  Budget  ");
    EXPECT_EQ(viewModel->renameTitle(), "  Budget  ") << "the field keeps the typed text";
    // The rename changes the list only through the repository stream, which this fake does not
    // send here.
    EXPECT_EQ(viewModel->meetings()[0].title(), "A") << "the list learns it from the stream";

    // A blank title is refused by the use case.
    viewModel->setRenameTitle("   ");
    library.rename.body = [](const MeetingID&, const std::string&) { throw MeetingFailure::invalidState(); };
    ASSERT_TRUE(finished(viewModel->renameSelectedMeeting()));
    EXPECT_EQ(error(), MeetingFailure::invalidState().description());
    // After the failure the field shows the stored title again, "A".
    EXPECT_EQ(viewModel->renameTitle(), "A");
}

TEST_F(LibraryViewModelTest, DeletingSelectsTheFirstMeetingLeftOrKeepsTheRefusedOne) {
    const Meeting a = makeMeeting(MeetingStatus::completed, "A", 1772350000);
    const Meeting b = makeMeeting(MeetingStatus::completed, "B", 1772340000);
    loadWith({a, b});
    select(b);
    // Selecting a meeting loads its recording into the player.
    ASSERT_EQ(library.player->loaded(), b.id());

    library.remove.body = [](const MeetingID&) { throw MeetingFailure::invalidState(); };
    // Deleting unloads the recording before the use case runs, and a refusal does not load it
    // again.
    ASSERT_TRUE(finished(viewModel->deleteSelectedMeeting()));
    EXPECT_EQ(viewModel->selectedMeetingID(), b.id());
    EXPECT_FALSE(library.player->loaded()) << "the recording stays unloaded";
    // An unloaded player gives the empty playback snapshot.
    EXPECT_EQ(viewModel->playback(), MeetingPlaybackSnapshot{});
    EXPECT_EQ(analytics->count("meeting_deleted"), 0);

    library.remove.body = nullptr;
    QSignalSpy selection(viewModel.get(), &MeetingLibraryViewModel::selectedMeetingIDChanged);
    // A successful delete clears the selection, then selects the first meeting left and loads its
    // audio.
    ASSERT_TRUE(finished(viewModel->deleteSelectedMeeting()));
    EXPECT_EQ(viewModel->meetings(), std::vector{a});
    EXPECT_EQ(viewModel->selectedMeetingID(), a.id());
    // Two signals: cleared, then set to a.
    EXPECT_EQ(selection.count(), 2) << "none, then the first meeting left";
    EXPECT_EQ(library.player->loaded(), a.id());

    ASSERT_TRUE(finished(viewModel->deleteSelectedMeeting()));
    EXPECT_TRUE(viewModel->meetings().empty());
    // Deleting the last meeting leaves nothing selected.
    EXPECT_FALSE(viewModel->selectedMeetingID());
    // Only the two successful deletes are counted, not the refused one.
    EXPECT_EQ(analytics->count("meeting_deleted"), 2);
}

TEST_F(LibraryViewModelTest, CanDeleteAndIsBusyFollowTheFlags) {
    const Meeting completed = makeMeeting(MeetingStatus::completed, "C", 1772350000);
    const Meeting interrupted = makeMeeting(MeetingStatus::interrupted, "I", 1772340000);
    const Meeting processing = makeMeeting(MeetingStatus::processing, "P", 1772330000);
    loadWith({completed, interrupted});
    EXPECT_TRUE(viewModel->canDeleteMeeting(completed));
    EXPECT_TRUE(viewModel->canDeleteMeeting(interrupted));
    // Only completed and interrupted meetings can be deleted here; a processing one cannot.
    EXPECT_FALSE(viewModel->canDeleteMeeting(processing));
    EXPECT_FALSE(viewModel->isBusy());

    library.generateSummary.gate.close();
    library.generateSummary.body = [&](const MeetingID&) { return completed; };
    // Keeps a summary running on the selected meeting.
    WatchedOperation summary = viewModel->generateSummary();
    // A meeting whose summary is being made cannot be deleted.
    EXPECT_FALSE(viewModel->canDeleteMeeting(completed));
    EXPECT_FALSE(viewModel->isBusy()) << "a summary does not make the library busy";
    // The delete finishes as a refusal: the use case is never called and the player keeps the
    // meeting's audio.
    ASSERT_TRUE(finished(viewModel->deleteSelectedMeeting()));
    EXPECT_EQ(library.remove.calls(), 0);
    EXPECT_EQ(library.player->loaded(), completed.id()) << "its recording stays loaded";
    library.generateSummary.gate.open();
    ASSERT_TRUE(finished(summary));
}

// --- Playback ------------------------------------------------------------------------------------------------

TEST_F(LibraryViewModelTest, PlaybackTogglesSeeksAndEndsItsTimerAtTheEnd) {
    const Meeting a = makeMeeting(MeetingStatus::completed, "A", 1772350000);
    loadWith({a});
    FakePlayer& player = *library.player;

    // Seeks are clamped: -5 gives 0, and 1000 gives the recording's length, 120 here.
    viewModel->seek(-5);
    EXPECT_EQ(viewModel->playback().currentTime, 0);
    viewModel->seek(1000);
    EXPECT_EQ(viewModel->playback().currentTime, 120);
    viewModel->seek(100);

    // Playing sends one analytics event.
    viewModel->togglePlayback();
    EXPECT_TRUE(viewModel->playback().isPlaying);
    EXPECT_EQ(analytics->count("meeting_audio_played"), 1);
    player.advance(5);
    // A quarter second on the clock fires the playback timer, which reads the player's time: 100 +
    // 5 = 105.
    clock->advance(0.25);
    EXPECT_EQ(viewModel->playback().currentTime, 105);

    viewModel->togglePlayback();
    EXPECT_FALSE(viewModel->playback().isPlaying);
    // Pausing cancels the timer.
    EXPECT_EQ(clock->pending(), 0);
    viewModel->togglePlayback();
    EXPECT_EQ(analytics->count("meeting_audio_played"), 2) << "a resume counts again";

    // 105 + 20 = 125 passes the end. The next tick finds the player stopped, shows 120 and ends
    // its own timer.
    player.advance(20);
    clock->advance(0.25);
    EXPECT_FALSE(viewModel->playback().isPlaying);
    EXPECT_EQ(viewModel->playback().currentTime, 120);
    EXPECT_EQ(clock->pending(), 0) << "the timer ended by itself";

    // Pausing when the snapshot says not playing is ignored.
    viewModel->pausePlayback();  // the record says not playing: nothing happens
    EXPECT_EQ(viewModel->playback().currentTime, 120);
}

TEST_F(LibraryViewModelTest, PlaybackWithNothingLoadedAndAFailingLoad) {
    const Meeting live = makeMeeting(MeetingStatus::recording, "Live", 1772350000);
    const Meeting a = makeMeeting(MeetingStatus::completed, "A", 1772340000);
    loadWith({live, a});
    // The load selected the first meeting, the live recording, so playback does nothing and
    // records no event.
    viewModel->togglePlayback();
    EXPECT_EQ(viewModel->playback(), MeetingPlaybackSnapshot{});
    EXPECT_EQ(analytics->count("meeting_audio_played"), 0);
    viewModel->seek(10);
    EXPECT_EQ(viewModel->playback(), MeetingPlaybackSnapshot{});

    // Makes every later load of the player fail with this text.
    library.player->loadFailure = "The file could not be opened";
    select(a);
    // A failed load on selection stays silent.
    EXPECT_EQ(error(), "<none>") << "selecting a meeting whose recording does not open says nothing yet";
    EXPECT_EQ(viewModel->playback(), MeetingPlaybackSnapshot{});
    // Play asks for it: the load is tried again and its failure shown.
    viewModel->togglePlayback();
    EXPECT_EQ(error(), "The file could not be opened");
    EXPECT_EQ(viewModel->playback(), MeetingPlaybackSnapshot{});
    EXPECT_EQ(analytics->count("meeting_audio_played"), 0);
    // Once the file opens, Play plays it.
    viewModel->dismissError();
    // Clears the failure so the next load succeeds.
    library.player->loadFailure.reset();
    viewModel->togglePlayback();
    EXPECT_EQ(error(), "<none>");
    EXPECT_TRUE(viewModel->playback().isPlaying);
    EXPECT_EQ(analytics->count("meeting_audio_played"), 1);
}

// A library whose recordings are gone opens without an alert: the first meeting is selected and
// its audio tried at start, and nobody has asked to hear it.
TEST_F(LibraryViewModelTest, AStartWithoutRecordingFilesShowsNoAlert) {
    // Set before loading, so the load's automatic selection already meets the failure.
    library.player->loadFailure = "The audio file “recording.m4a” could not be found";
    loadWith({makeMeeting(MeetingStatus::completed, "A", 1772350000),
              makeMeeting(MeetingStatus::completed, "B", 1772340000)});
    ASSERT_TRUE(viewModel->selectedMeetingID().has_value());
    // At least one load was tried, yet no alert was raised.
    EXPECT_GE(library.player->loads, 1) << "the selected meeting's audio was tried";
    EXPECT_EQ(error(), "<none>");
}

TEST_F(LibraryViewModelTest, ReselectingThePlayingMeetingKeepsItPlaying) {
    const Meeting a = makeMeeting(MeetingStatus::completed, "A", 1772350000);
    loadWith({a});
    // Starts playback of a, selected by the load.
    viewModel->togglePlayback();
    library.player->advance(3);
    // Selecting the same meeting again must not reload or stop the player.
    viewModel->refreshSelection();
    EXPECT_TRUE(library.player->isPlaying());
    EXPECT_TRUE(viewModel->playback().isPlaying);
    // No timer is pending on the clock after the reselection.
    EXPECT_EQ(clock->pending(), 0) << "the timer is not restarted";
}

// --- Lifetime ------------------------------------------------------------------------------------------------

TEST_F(LibraryViewModelTest, DestroyingTheViewModelDuringAUseCaseDropsItsResult) {
    const Meeting live = makeMeeting(MeetingStatus::recording, "Live", 1772350000);
    loadWith({live});
    library.stop.gate.close();
    // The stop sends progress too, so a callback arrives after the view model is gone.
    library.stop.body = [&](const TranscriptionProgressHandler& progress) {
        progress(TranscriptionProgress::processing);
        return live.withStatus(MeetingStatus::completed);
    };
    library.generateSummary.gate.close();
    library.generateSummary.body = [&](const MeetingID&) { return live; };
    // Starts two use cases that block at their gates.
    viewModel->stopMeeting();
    viewModel->generateSummary();
    // Waits until the stop is inside its use case before destroying the view model.
    ASSERT_TRUE(processUntil([&] { return library.stop.gate.arrivals() == 1; }));

    // Destroys the view model while both use cases are still blocked.
    viewModel.reset();
    library.stop.gate.open();
    library.generateSummary.gate.open();
    // Both use cases return after the view model is gone.
    ASSERT_TRUE(processUntil([&] { return library.stop.returns() == 1 && library.generateSummary.returns() == 1; }));
    // Gives any queued results a chance to arrive.
    processBriefly();
    // No result reached the destroyed view model, as no analytics event was sent.
    EXPECT_EQ(analytics->events().size(), 0u);
}

} // namespace
} // namespace kestu
