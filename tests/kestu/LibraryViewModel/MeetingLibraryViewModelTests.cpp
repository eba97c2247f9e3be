// The view model's observed fields, loading, recording and transcription; its people, summaries,
// operations, rename, delete and playback are in MeetingLibraryViewModelActionsTests.cpp.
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

// --- Observation ---------------------------------------------------------------------------------

TEST_F(LibraryViewModelTest, ANewViewModelStartsEmpty) {
    // A fresh fixture view model has loaded nothing: no meetings, no selection, an empty rename
    // title, zero elapsed time and a default playback snapshot, and recover has not run yet, since
    // recovering belongs to load().
    EXPECT_TRUE(viewModel->meetings().empty());
    EXPECT_FALSE(viewModel->selectedMeetingID());
    EXPECT_EQ(viewModel->renameTitle(), "");
    EXPECT_EQ(viewModel->recordingElapsed(), 0);
    EXPECT_EQ(viewModel->playback(), MeetingPlaybackSnapshot{});
    // Before any model list is loaded, the transcription snapshot already selects parakeetTDTv3
    // with the automatic language.
    EXPECT_EQ(viewModel->transcriptionModels().selectedModelID, TranscriptionModelID::parakeetTDTv3);
    EXPECT_EQ(viewModel->transcriptionModels().selectedLanguageID, TranscriptionLanguageID::automatic());
    EXPECT_FALSE(viewModel->hasError());
    EXPECT_EQ(library.recover.calls(), 0);
}

// Each observed field signals a new value once and an equal value not at all.
TEST_F(LibraryViewModelTest, EveryObservedFieldSignalsOnlyRealChanges) {
    const Meeting a = makeMeeting(MeetingStatus::completed, "A", 1772350000);
    const Meeting b = makeMeeting(MeetingStatus::failed, "B", 1772340000);
    loadWith({a, b});
    // Each case pairs a notify signal with one setter call that leaves the field as it is and one
    // that changes it. The changing call runs twice, and by the second run the value is already
    // equal, so the count must stay at one.
    struct Case {
        const char* name;
        void (MeetingLibraryViewModel::*signal)();
        std::function<void()> setEqual;
        std::function<void()> setDifferent;
    };
    auto* vm = viewModel.get();
    // Differs from the default snapshot in both model and language, so setting it after
    // setTranscriptionModels({}) is exactly one change.
    const TranscriptionModelSnapshot snapshot{TranscriptionModelID::whisperSmall, TranscriptionLanguageID("de"), {}};
    const Person ann = person("Ann");
    // Equal calls work because of the state select(a) leaves behind: the rename title is then "A",
    // no error exists for dismissError to clear, and refreshSelection recomputes the same elapsed
    // value. Raising a's duration to 601 and refreshing changes the elapsed value, since a
    // completed meeting reports its duration.
    const Case cases[] = {
        {"selectedMeetingID", &MeetingLibraryViewModel::selectedMeetingIDChanged,
         [&] { vm->setSelectedMeetingID(a.id()); }, [&] { vm->setSelectedMeetingID(b.id()); }},
        {"renameTitle", &MeetingLibraryViewModel::renameTitleChanged, [&] { vm->setRenameTitle("A"); },
         [&] { vm->setRenameTitle("A2"); }},
        {"errorMessage", &MeetingLibraryViewModel::errorMessageChanged, [&] { vm->dismissError(); },
         [&] { vm->setErrorMessage(""); }},
        {"transcriptionModels", &MeetingLibraryViewModel::transcriptionModelsChanged,
         [&] { vm->setTranscriptionModels({}); }, [&] { vm->setTranscriptionModels(snapshot); }},
        {"retranscriptionProgress", &MeetingLibraryViewModel::retranscriptionProgressChanged,
         [&] { vm->setRetranscriptionProgress(std::nullopt); },
         [&] { vm->setRetranscriptionProgress(TranscriptionProgress::processing); }},
        {"summaryErrors", &MeetingLibraryViewModel::summaryErrorsChanged, [&] { vm->setSummaryErrors({}); },
         [&] { vm->setSummaryErrors({{a.id(), "failed"}}); }},
        {"meetings", &MeetingLibraryViewModel::meetingsChanged, [&] { vm->applyMeetings({a, b}); },
         [&] { vm->applyMeetings({a, b.withTitle("B2")}); }},
        {"playback", &MeetingLibraryViewModel::playbackChanged, [&] { vm->seek(0); }, [&] { vm->seek(30); }},
        {"recordingElapsed", &MeetingLibraryViewModel::recordingElapsedChanged, [&] { vm->refreshSelection(); },
         [&] { vm->upsertMeeting(a.withDuration(601)); vm->refreshSelection(); }},
        {"people", &MeetingLibraryViewModel::peopleChanged,
         [&] {
             // An empty people list equals the initial state, so after the loop runs briefly no
             // signal may have been counted.
             library.peopleList.deliver({});
             processBriefly();
         },
         [&] {
             library.peopleList.deliver({ann});
             // People arrive through the stream asynchronously, so the loop is spun until Ann's
             // list has been applied before the count is checked.
             processUntil([&] { return vm->people().size() == 1; });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Re-selecting a before each case restores the base state, so selectedMeetingID switches
        // from a to b and renameTitle from "A" to "A2".
        select(a);
        // The spy is created after the selection, so signals caused by select(a) itself are not
        // counted.
        QSignalSpy spy(vm, c.signal);
        c.setEqual();
        EXPECT_EQ(spy.count(), 0);
        c.setDifferent();
        EXPECT_EQ(spy.count(), 1);
        c.setDifferent();
        EXPECT_EQ(spy.count(), 1);
    }
    // The errorMessage case set an empty text that no later case clears, so hasError goes by
    // whether a message is present, not by whether it has text.
    EXPECT_TRUE(vm->hasError()) << "an empty error text is still an error";
}

// Upserting a meeting equal to the stored one still emits meetingsChanged and one dataChanged,
// which names b's row: row 1, below the newer a.
TEST_F(LibraryViewModelTest, AnIdenticalUpsertStillSignalsItsRow) {
    const Meeting a = makeMeeting(MeetingStatus::completed, "A", 1772350000);
    const Meeting b = makeMeeting(MeetingStatus::completed, "B", 1772340000);
    loadWith({a, b});
    QSignalSpy changed(viewModel.get(), &MeetingLibraryViewModel::meetingsChanged);
    QSignalSpy rows(viewModel->meetingsModel(), &QAbstractItemModel::dataChanged);

    viewModel->upsertMeeting(b);

    EXPECT_EQ(changed.count(), 1);
    ASSERT_EQ(rows.count(), 1);
    EXPECT_EQ(rows.at(0).at(0).value<QModelIndex>().row(), 1);
}

// Rows follow meeting IDs rather than being rebuilt, and no step may reset the model.
TEST_F(LibraryViewModelTest, ListModelsChangeByIdKeyedDiffs) {
    const Meeting a = makeMeeting(MeetingStatus::completed, "A", 1772350000);
    const Meeting b = makeMeeting(MeetingStatus::completed, "B", 1772340000);
    const Meeting c = makeMeeting(MeetingStatus::completed, "C", 1772330000);
    const Meeting d = makeMeeting(MeetingStatus::completed, "D", 1772320000);
    loadWith({a, b, c});
    auto* model = viewModel->meetingsModel();
    QSignalSpy reset(model, &QAbstractItemModel::modelReset);
    QSignalSpy moved(model, &QAbstractItemModel::rowsMoved);
    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);

    // c moves from the end to the top while a and b keep their order, which is a single rowsMoved.
    deliver({c, a, b});  // a reorder
    EXPECT_EQ(moved.count(), 1);
    EXPECT_EQ(inserted.count() + removed.count(), 0);

    // a is gone and d is new, while c and b stay, so the list becomes D, C, B through one removal
    // and one insertion.
    deliver({d, c, b});  // one removed, one inserted
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(inserted.count(), 1);
    EXPECT_EQ(reset.count(), 0);
    ASSERT_EQ(model->rowCount(), 3);
    const char* titles[] = {"D", "C", "B"};
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(model->data(model->index(row), MeetingListModel::TitleRole).toString(), titles[row]);
    }
}

// The stream's lists are compared only where something can have changed: in the stream since its
// last list, or here by a local edit.
TEST_F(LibraryViewModelTest, StreamListsCatchChangesDeepInAMeetingAndUndoLocalEdits) {
    const Meeting a = makeMeeting(MeetingStatus::completed, "A", 1772350000);
    const Meeting b = makeMeeting(MeetingStatus::completed, "B", 1772340000);
    loadWith({a, b});
    QSignalSpy rows(viewModel->meetingsModel(), &QAbstractItemModel::dataChanged);

    // The retranscribed b differs only in a transcript turn nested deep in the meeting, and that
    // is still enough for one dataChanged on its row.
    Transcript longer;
    longer.turns.push_back(TranscriptTurn{UUID::random(), SpeakerID{2}, 0, 1, {}});
    const Meeting retranscribed = b.withTranscript(longer);
    deliver({a, retranscribed});
    EXPECT_EQ(rows.count(), 1);

    // The local edit makes the second dataChanged. The repeated list is unchanged in the stream,
    // but row a was edited here, so it is compared again, restored to "A", and signalled a third
    // time.
    viewModel->upsertMeeting(a.withTitle("Edited here"));
    deliver({a, retranscribed});  // the stored title comes back
    EXPECT_EQ(viewModel->meetings()[0].title(), "A");
    EXPECT_EQ(rows.count(), 3);
    EXPECT_EQ(viewModel->meetingsModel()->data(viewModel->meetingsModel()->index(0), MeetingListModel::TitleRole),
              "A");
}

// The queries a view reads are properties too, and tell when they change.
TEST_F(LibraryViewModelTest, QueriesNotifyWhenTheirValueChanges) {
    const Meeting a = makeMeeting(MeetingStatus::completed, "A", 1772350000);
    loadWith({a});
    QSignalSpy recording(viewModel.get(), &MeetingLibraryViewModel::hasRecordingMeetingChanged);
    QSignalSpy busy(viewModel.get(), &MeetingLibraryViewModel::isBusyChanged);
    QSignalSpy canDelete(viewModel.get(), &MeetingLibraryViewModel::canDeleteSelectedMeetingChanged);
    QSignalSpy rows(viewModel->meetingsModel(), &QAbstractItemModel::dataChanged);

    // A recording meeting appearing in the list turns both hasRecordingMeeting and isBusy on, each
    // signalling exactly once.
    const Meeting live = makeMeeting(MeetingStatus::recording, "Live", 1772360000);
    deliver({live, a});
    EXPECT_TRUE(viewModel->hasRecordingMeeting());
    EXPECT_TRUE(viewModel->isBusy());
    EXPECT_EQ(recording.count(), 1);
    EXPECT_EQ(busy.count(), 1);

    // With the gate closed, generateSummary stays in flight. Deletion of the selected meeting is
    // then refused once, both in the property and in the row's CanDeleteRole; a sits at row 1,
    // below the newer Live.
    library.generateSummary.gate.close();
    select(a);
    const int canDeleteBefore = canDelete.count();
    WatchedOperation summary = viewModel->generateSummary();
    EXPECT_EQ(canDelete.count(), canDeleteBefore + 1);
    EXPECT_FALSE(viewModel->canDeleteSelectedMeeting());
    EXPECT_FALSE(viewModel->meetingsModel()->data(viewModel->meetingsModel()->index(1),
                                                  MeetingListModel::CanDeleteRole).toBool());
    // The body is swapped before the gate opens, so the held call throws. Even though it failed,
    // deletion is allowed again once the operation ends.
    library.generateSummary.body = [](const MeetingID&) -> Meeting { throw AIFailure::noModelSelected(); };
    library.generateSummary.gate.open();
    ASSERT_TRUE(finished(summary));
    EXPECT_TRUE(viewModel->canDeleteSelectedMeeting());
}

// --- Loading ---------------------------------------------------------------------------------------

TEST_F(LibraryViewModelTest, TwoLoadsRecoverOnce) {
    // loadWith runs the first load. The second load finds the list already subscribed, so it
    // neither recovers nor subscribes again, and the first meeting stays selected.
    const Meeting a = makeMeeting(MeetingStatus::completed, "A", 1772350000);
    loadWith({a});
    ASSERT_TRUE(finished(viewModel->load()));
    EXPECT_EQ(library.recover.calls(), 1);
    EXPECT_EQ(library.meetingList.subscriptions(), 1);
    EXPECT_EQ(viewModel->selectedMeetingID(), a.id());
    // People observation and both model-list loads start only after a successful first list, and
    // they run asynchronously, so the loop is spun until each has happened.
    ASSERT_TRUE(processUntil([&] { return library.peopleList.isObserved(); }));
    EXPECT_TRUE(processUntil([&] { return library.loadAIModels.returns() + library.loadTranscriptionModels.returns() == 2; }));
}

TEST_F(LibraryViewModelTest, LoadingStoresTheModelListsButNotTheDefaultSelection) {
    // Two providers, where "apple" has an empty model list and an error text, plus a default
    // selection. The test checks only the lists and errors.
    AIModelsSnapshot snapshot;
    snapshot.providers = {AIProviderDescriptor{AIProviderID("ollama"), "Ollama", {}, {}, {}},
                          AIProviderDescriptor{AIProviderID("apple"), "Apple Intelligence", {}, {}, {}}};
    snapshot.models[AIProviderID("ollama")] = {AIModelDescriptor{AIModelID("qwen3:8b"), "qwen3:8b", {}, {}}};
    snapshot.models[AIProviderID("apple")] = {};
    snapshot.errors[AIProviderID("apple")] = "Unavailable";
    snapshot.defaultSelection = AIModelSelection{AIProviderID("ollama"), AIModelID("qwen3:8b")};
    library.loadAIModels.body = [&] { return snapshot; };
    const TranscriptionModelSnapshot speech{TranscriptionModelID::whisperSmall, TranscriptionLanguageID("de"), {}};
    library.loadTranscriptionModels.body = [&] { return speech; };
    QSignalSpy providers(viewModel.get(), &MeetingLibraryViewModel::aiProvidersChanged);
    QSignalSpy models(viewModel.get(), &MeetingLibraryViewModel::aiModelsChanged);
    QSignalSpy errors(viewModel.get(), &MeetingLibraryViewModel::aiModelErrorsChanged);

    // Loading with an empty meeting list still applies both model snapshots, and each of the three
    // AI fields signals exactly once.
    loadWith({});

    EXPECT_EQ(viewModel->aiProviders(), snapshot.providers);
    EXPECT_EQ(viewModel->aiModels(), snapshot.models);
    EXPECT_EQ(viewModel->aiModelErrors(), snapshot.errors);
    EXPECT_EQ(viewModel->transcriptionModels(), speech);
    EXPECT_EQ(providers.count() + models.count() + errors.count(), 3);
    // Through the Qt property system the errors map reads as a variant map keyed by the provider
    // ID's text.
    EXPECT_EQ(viewModel->property("aiModelErrors").toMap().value("apple").toString(), "Unavailable");
}

TEST_F(LibraryViewModelTest, AFailingFirstValueShowsItsTextAndTheNextLoadRetries) {
    // This load is started directly, without loadWith, so its first list can be made to fail.
    WatchedOperation first = viewModel->load();
    // A failure can be delivered only to an observed list, so the test waits for the subscription
    // first.
    ASSERT_TRUE(processUntil([&] { return library.meetingList.isObserved(); }));
    library.meetingList.fail(MeetingFailure::storage("disk gone"));
    ASSERT_TRUE(finished(first));
    EXPECT_EQ(error(), MeetingFailure::storage("disk gone").description());
    // A failed first value stops the load before people observation and AI model loading, which
    // follow only a successful first list.
    EXPECT_FALSE(library.peopleList.isObserved());
    EXPECT_EQ(library.loadAIModels.calls(), 0);

    // The next load starts over: recover runs a second time and a fresh subscription delivers the
    // meeting.
    loadWith({makeMeeting(MeetingStatus::completed, "A", 1772350000)});
    EXPECT_EQ(library.recover.calls(), 2);
    EXPECT_EQ(viewModel->meetings().size(), 1u);
}

TEST_F(LibraryViewModelTest, AFailingRecoveryShowsItsTextAndTheMeetingsStillLoad) {
    // A throwing recover reports its description, yet the list subscription still goes ahead and
    // delivers the meeting.
    library.recover.body = [] { throw MeetingFailure::storage("locked"); };
    loadWith({makeMeeting(MeetingStatus::completed, "A", 1772350000)});
    EXPECT_EQ(error(), MeetingFailure::storage("locked").description());
    EXPECT_EQ(viewModel->meetings().size(), 1u);
}

TEST_F(LibraryViewModelTest, ALaterListFailureShowsItsTextAndNothingRestarts) {
    loadWith({makeMeeting(MeetingStatus::completed, "A", 1772350000)});
    // A failure after a successful first list reports its text but leaves the subscription in
    // place, so the later load neither resubscribes nor recovers again.
    library.meetingList.fail(MeetingFailure::storage("corrupt"));
    ASSERT_TRUE(processUntil([&] { return viewModel->hasError(); }));
    EXPECT_EQ(error(), MeetingFailure::storage("corrupt").description());
    ASSERT_TRUE(finished(viewModel->load()));
    EXPECT_EQ(library.meetingList.subscriptions(), 1);
    EXPECT_EQ(library.recover.calls(), 1);
}

TEST_F(LibraryViewModelTest, TheRepositoryThreadsNewestListWins) {
    loadWith({});
    const Meeting a = makeMeeting(MeetingStatus::completed, "A", 1772350000);
    const Meeting b = makeMeeting(MeetingStatus::completed, "B", 1772340000);
    QSignalSpy changed(viewModel.get(), &MeetingLibraryViewModel::meetingsChanged);
    // Several lists before the GUI thread runs: only the newest is applied.
    std::thread([&] {
        library.meetingList.deliver({a});
        library.meetingList.deliver({a, b});
        library.meetingList.deliver({b});
    }).join();
    // Once {b} is shown, processBriefly gives any older list a chance to arrive late. A single
    // meetingsChanged proves the older lists were dropped rather than applied in turn.
    ASSERT_TRUE(processUntil([&] { return viewModel->meetings() == std::vector{b}; }));
    processBriefly();
    EXPECT_EQ(changed.count(), 1);
}

// --- Selection and the clock -------------------------------------------------------------------------

TEST_F(LibraryViewModelTest, SelectionIsKeptWhileItResolvesAndMovesOnWhenItDoesNot) {
    const Meeting a = makeMeeting(MeetingStatus::completed, "A", 1772350000);
    const Meeting b = makeMeeting(MeetingStatus::completed, "B", 1772340000);
    // c has no recording asset, so selecting it cannot load audio.
    const Meeting c = makeMeeting(MeetingStatus::completed, "C", 1772330000, [](auto& f) { f.recordingAssetName.reset(); });
    loadWith({a, b});
    EXPECT_EQ(viewModel->selectedMeetingID(), a.id());
    EXPECT_EQ(viewModel->renameTitle(), "A");
    EXPECT_EQ(library.player->loaded(), a.id());

    select(b);
    viewModel->setRenameTitle("typed");
    // A selection that only moved is kept without a refresh, so the rename title the user typed
    // survives.
    deliver({c, a, b});  // b moved: kept, not refreshed
    EXPECT_EQ(viewModel->selectedMeetingID(), b.id());
    EXPECT_EQ(viewModel->renameTitle(), "typed");

    // Once b is gone, the selection falls to the first meeting, c, and is refreshed. Because c has
    // no asset, the player ends up with nothing loaded, and the elapsed value shows c's stored
    // duration of 600.
    deliver({c, a});  // b gone: the first meeting, refreshed; c has no recording
    EXPECT_EQ(viewModel->selectedMeetingID(), c.id());
    EXPECT_EQ(viewModel->renameTitle(), "C");
    EXPECT_FALSE(library.player->loaded());
    EXPECT_EQ(viewModel->recordingElapsed(), 600);

    // With an empty list, both the selection and the rename title are cleared.
    deliver({});
    EXPECT_FALSE(viewModel->selectedMeetingID());
    EXPECT_EQ(viewModel->renameTitle(), "");
}

TEST_F(LibraryViewModelTest, ARecordingMeetingsClockTicksAndEndsAfterItsNextSleepOnceNotRecording) {
    // The meeting started five seconds before the manual clock's current time, so the first value
    // is 5, and each advance adds its seconds while the meeting records: 5, then 6, then 8.
    const Meeting live = makeMeeting(MeetingStatus::recording, "Live", 1772360000 - 5);
    loadWith({live});
    EXPECT_EQ(viewModel->recordingElapsed(), 5);
    EXPECT_FALSE(library.player->loaded());
    clock->advance(1);
    EXPECT_EQ(viewModel->recordingElapsed(), 6);
    clock->advance(2);
    EXPECT_EQ(viewModel->recordingElapsed(), 8);

    // Once the meeting is processing, one tick is still scheduled. When that tick runs it
    // schedules no other and leaves the value at 8.
    deliver({live.withStatus(MeetingStatus::processing)});
    EXPECT_EQ(clock->pending(), 1);
    clock->advance(1);
    EXPECT_EQ(clock->pending(), 0) << "the clock ended by itself";
    EXPECT_EQ(viewModel->recordingElapsed(), 8);
}

TEST_F(LibraryViewModelTest, AStartInTheFutureGivesZeroFromTheClockButANegativeRefresh) {
    // The start lies three seconds after the clock's time. The clock clamps its value at zero, but
    // a refresh computes the plain difference, so it shows -3 until the clock's next round sets 0
    // again.
    const Meeting early = makeMeeting(MeetingStatus::recording, "Early", 1772360000 + 3);
    loadWith({early});
    EXPECT_EQ(viewModel->recordingElapsed(), 0);
    std::vector<double> shown;
    QObject::connect(viewModel.get(), &MeetingLibraryViewModel::recordingElapsedChanged,
                     [&] { shown.push_back(viewModel->recordingElapsed()); });
    viewModel->refreshSelection();
    EXPECT_EQ(shown, (std::vector<double>{-3, 0})) << "the refresh, then the clock's first round";
}

// --- Start and stop ------------------------------------------------------------------------------------

TEST_F(LibraryViewModelTest, StartingSelectsTheNewMeetingAndClearsEveryTranscriptionError) {
    const Meeting a = makeMeeting(MeetingStatus::completed, "A", 1772350000);
    loadWith({a});
    // A failing language selection leaves one per-meeting transcription error, which starting a
    // meeting must clear.
    library.selectTranscriptionLanguage.body = [](auto&, auto&) { throw MeetingFailure::invalidState(); };
    ASSERT_TRUE(finished(viewModel->selectTranscriptionLanguage(TranscriptionLanguageID("fr"))));
    ASSERT_EQ(viewModel->transcriptionErrors().size(), 1u);
    std::optional<Date> startedAt;
    // The start body records the date it is given, so the test can check that it equals the
    // clock's now, and it returns a recording meeting that starts at that date.
    library.start.body = [&](Date date) {
        startedAt = date;
        return makeMeeting(MeetingStatus::recording, "New", date.timeIntervalSince1970());
    };

    ASSERT_TRUE(finished(viewModel->startMeeting()));

    EXPECT_EQ(startedAt, clock->now());
    EXPECT_EQ(viewModel->meetings().front().title(), "New");
    EXPECT_EQ(viewModel->selectedMeetingID(), viewModel->meetings().front().id());
    EXPECT_EQ(viewModel->renameTitle(), "New");
    EXPECT_TRUE(viewModel->transcriptionErrors().empty());
    EXPECT_FALSE(library.player->loaded());
    // Because the new meeting records, its elapsed clock is scheduled and no audio is loaded for
    // it.
    EXPECT_EQ(clock->pending(), 1) << "the clock runs";
    EXPECT_EQ(analytics->events(), std::vector<std::string>{"meeting_recording_started"});
}

TEST_F(LibraryViewModelTest, StoppingAsTheFourOutcomesSay) {
    // Fields: whether the applied meeting records, the repository's stop body, the operation's
    // boolean result, the stop calls the case adds, the error expected afterwards, and the
    // transcription-completed events the case adds.
    struct Case {
        const char* name;
        bool recording;
        std::function<Meeting(const Meeting&, const TranscriptionProgressHandler&)> stop;
        bool result;
        int stops;
        std::optional<std::string> alert;
        int events;
    };
    // With nothing recording, the stop succeeds without calling the repository. A completed stop
    // adds one event. A recorder failure returns a failed meeting, yet the stop succeeds with no
    // alert and no event. A thrown transcription failure fails the operation with a false result
    // and becomes the error.
    const Case cases[] = {
        {"nothing records", false, nullptr, true, 0, std::nullopt, 0},
        {"completed",
         true,
         [](const Meeting& m, const TranscriptionProgressHandler& progress) {
             progress(TranscriptionProgress::processing);
             return m.withStatus(MeetingStatus::completed);
         },
         true, 1, std::nullopt, 1},
        {"recorder failed", true,
         [](const Meeting& m, const TranscriptionProgressHandler&) {
             return m.withStatus(MeetingStatus::failed).withFailureMessage("No audio");
         },
         true, 1, std::nullopt, 0},
        {"transcription failed", true,
         [](const Meeting&, const TranscriptionProgressHandler&) -> Meeting {
             throw MeetingFailure::transcription("model missing");
         },
         false, 1, MeetingFailure::transcription("model missing").description(), 0},
    };
    // library.stop.calls() accumulates across cases, so the expected total is accumulated the same
    // way.
    int stops = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Meeting meeting = makeMeeting(c.recording ? MeetingStatus::recording : MeetingStatus::completed, c.name,
                                            1772350000);
        // applyMeetings sets the list directly, without going through the stream.
        viewModel->applyMeetings({meeting});
        // The stale "old" error shows that a stop that reaches the end clears the error and a
        // throwing one replaces it.
        viewModel->setErrorMessage("old");
        library.stop.body = [&](const TranscriptionProgressHandler& progress) { return c.stop(meeting, progress); };
        const int events = analytics->count("meeting_transcription_completed");

        WatchedOperation stopping = viewModel->stopMeeting();
        ASSERT_TRUE(finished(stopping));

        stops += c.stops;
        EXPECT_EQ(stopping->result().toBool(), c.result);
        EXPECT_EQ(stopping->failed(), !c.result) << "a stop that did not happen fails";
        EXPECT_EQ(library.stop.calls(), stops);
        EXPECT_EQ(analytics->count("meeting_transcription_completed") - events, c.events);
        if (c.recording) {
            EXPECT_EQ(viewModel->errorMessage(), c.alert);
            EXPECT_EQ(viewModel->transcriptionProgress(), std::nullopt) << "no stage left after the end";
        }
    }
}

TEST_F(LibraryViewModelTest, ConcurrentStopsShareOneRunAndAStartMeanwhileIsBusy) {
    const Meeting live = makeMeeting(MeetingStatus::recording, "Live", 1772350000);
    loadWith({live});
    library.stop.gate.close();
    library.stop.body = [&](const TranscriptionProgressHandler& progress) {
        progress(TranscriptionProgress::assembling);
        return live.withStatus(MeetingStatus::completed);
    };
    library.start.body = [](Date) -> Meeting { throw MeetingFailure::busy(); };

    // Both stops are issued while the gate holds the first repository call, and they share that
    // single run.
    WatchedOperation first = viewModel->stopMeeting();
    WatchedOperation second = viewModel->stopMeeting();
    // Waiting for the call to reach the gate ensures the start is attempted while the stop is
    // really running. The fake start then throws busy, which surfaces as the error.
    ASSERT_TRUE(processUntil([&] { return library.stop.gate.arrivals() == 1; }));
    ASSERT_TRUE(finished(viewModel->startMeeting()));
    EXPECT_EQ(error(), MeetingFailure::busy().description());
    library.stop.gate.open();

    ASSERT_TRUE(finished(first));
    ASSERT_TRUE(finished(second));
    EXPECT_TRUE(first->result().toBool());
    EXPECT_TRUE(second->result().toBool());
    // One repository call and one completion event serve both operations, and no stage remains
    // afterwards.
    EXPECT_EQ(library.stop.calls(), 1);
    EXPECT_EQ(analytics->count("meeting_transcription_completed"), 1);
    EXPECT_EQ(viewModel->transcriptionProgress(), std::nullopt);
}

TEST_F(LibraryViewModelTest, TranscriptionStagesArriveBeforeTheResult) {
    const Meeting live = makeMeeting(MeetingStatus::recording, "Live", 1772350000);
    loadWith({live});
    std::vector<Stage> stages;
    // The handler reads the stage through the Qt property, so it records what a view would see on
    // each change.
    QObject::connect(viewModel.get(), &MeetingLibraryViewModel::transcriptionProgressChanged, [&] {
        stages.push_back(viewModel->property("transcriptionProgress").value<Stage>());
    });
    library.stop.body = [&](const TranscriptionProgressHandler& progress) {
        progress(TranscriptionProgress::preparing);
        progress(TranscriptionProgress::processing);
        progress(TranscriptionProgress::assembling);
        return live.withStatus(MeetingStatus::completed);
    };
    ASSERT_TRUE(finished(viewModel->stopMeeting()));
    // The three reported stages arrive in order before the result, and None follows once the stop
    // has ended.
    EXPECT_EQ(stages, (std::vector{Stage::Preparing, Stage::Processing, Stage::Assembling, Stage::None}));
}

// --- Transcription configuration -----------------------------------------------------------------------

TEST_F(LibraryViewModelTest, AModelChangeFallsBackToALanguageTheModelAccepts) {
    struct Case {
        TranscriptionModelID model;
        const char* language;
    };
    // The fixture's meeting uses "de". whisperSmall keeps it, and each other model falls back to a
    // language it accepts: "en", "ja" or "automatic".
    const Case cases[] = {{TranscriptionModelID::parakeetTDT110M, "en"},
                          {TranscriptionModelID::whisperSmall, "de"},
                          {TranscriptionModelID::parakeetTDTJapanese, "ja"},
                          {TranscriptionModelID::parakeetTDTv3, "automatic"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        const Meeting meeting = makeMeeting(MeetingStatus::completed, "M", 1772350000);  // "de"
        viewModel->applyMeetings({meeting});
        const int reloads = library.loadTranscriptionModels.calls();
        QSignalSpy changed(viewModel.get(), &MeetingLibraryViewModel::meetingsChanged);
        ASSERT_TRUE(finished(viewModel->selectTranscriptionModel(c.model)));
        EXPECT_EQ(viewModel->meetings()[0].transcriptionModelID(), c.model);
        EXPECT_EQ(viewModel->meetings()[0].transcriptionLanguageID(), TranscriptionLanguageID(c.language));
        // Every case sees two meetingsChanged, even whisperSmall, where the language value stays
        // "de".
        EXPECT_EQ(changed.count(), 2) << "model first, then language";
        // Each model change reloads the transcription model list once, and no meeting is left
        // marked as mid-change.
        EXPECT_EQ(library.loadTranscriptionModels.calls(), reloads + 1);
        EXPECT_TRUE(viewModel->selectingTranscriptionConfigurationMeetingIDs().empty());
    }
}

TEST_F(LibraryViewModelTest, ConfigurationChangesAreGuardedAndFailuresStayWithTheMeeting) {
    const Meeting meeting = makeMeeting(MeetingStatus::completed, "M", 1772350000);
    loadWith({meeting});
    const int reloads = library.loadTranscriptionModels.calls();

    // A second change while the first waits does nothing.
    library.selectTranscriptionModel.gate.close();
    WatchedOperation first = viewModel->selectTranscriptionModel(TranscriptionModelID::whisperLargeV3);
    WatchedOperation second = viewModel->selectTranscriptionLanguage(TranscriptionLanguageID("fr"));
    ASSERT_TRUE(finished(second));
    EXPECT_EQ(library.selectTranscriptionLanguage.calls(), 0);
    // The held model call is made to throw. The meeting stays as it was, the failure is stored
    // under its ID, and the model list is still reloaded.
    library.selectTranscriptionModel.body = [](auto&, auto) { throw MeetingFailure::invalidState(); };
    library.selectTranscriptionModel.gate.open();
    ASSERT_TRUE(finished(first));
    EXPECT_EQ(viewModel->meetings()[0], meeting);
    EXPECT_EQ(viewModel->transcriptionErrors().at(meeting.id()), MeetingFailure::invalidState().description());
    EXPECT_EQ(library.loadTranscriptionModels.calls(), reloads + 1) << "reloaded after a failure too";

    // A language change clears the entry, sets only the language, and does not reload.
    ASSERT_TRUE(finished(viewModel->selectTranscriptionLanguage(TranscriptionLanguageID("fr"))));
    EXPECT_EQ(viewModel->meetings()[0], meeting.withTranscriptionLanguageID(TranscriptionLanguageID("fr")));
    EXPECT_TRUE(viewModel->transcriptionErrors().empty());
    EXPECT_EQ(library.loadTranscriptionModels.calls(), reloads + 1);

    // With no meeting selected, the model change makes no repository call, so the count stays at
    // the single call from the first change.
    viewModel->setSelectedMeetingID(std::nullopt);
    ASSERT_TRUE(finished(viewModel->selectTranscriptionModel(TranscriptionModelID::whisperSmall)));
    EXPECT_EQ(library.selectTranscriptionModel.calls(), 1);
}

TEST_F(LibraryViewModelTest, RetranscriptionShowsItsStagesAndClearsThemWhateverTheOutcome) {
    const Meeting meeting = makeMeeting(MeetingStatus::completed, "M", 1772350000);
    loadWith({meeting});
    library.player->play();
    viewModel->togglePlayback();  // the view model's record says paused: this plays
    ASSERT_TRUE(viewModel->playback().isPlaying);
    // Keeps the progress handler so it can be called after the run has ended.
    std::function<void(TranscriptionProgress)> lateReport;
    library.retranscribe.gate.close();
    library.retranscribe.body = [&](const MeetingID&, const TranscriptionProgressHandler& progress) {
        progress(TranscriptionProgress::processing);
        lateReport = progress;
        return meeting.withTranscriptModelID(TranscriptionModelID::whisperSmall);
    };

    // While the body is held at the gate, the meeting is already marked with the preparing stage,
    // playback is paused and the view model reports busy.
    WatchedOperation running = viewModel->retranscribeSelectedMeeting();
    EXPECT_EQ(viewModel->retranscribingMeetingID(), meeting.id());
    EXPECT_EQ(viewModel->retranscriptionProgress(), TranscriptionProgress::preparing);
    EXPECT_FALSE(viewModel->playback().isPlaying) << "paused first";
    EXPECT_TRUE(viewModel->isBusy());
    // Assigning a person finishes without a repository call while the retranscription runs.
    ASSERT_TRUE(finished(viewModel->assignPerson(PersonID::random(), SpeakerID{1})));
    EXPECT_EQ(library.assignPerson.calls(), 0) << "no assignment while retranscribing";
    library.retranscribe.gate.open();
    ASSERT_TRUE(finished(running));

    EXPECT_EQ(viewModel->retranscribingMeetingID(), std::nullopt);
    EXPECT_EQ(viewModel->retranscriptionProgress(), std::nullopt);
    EXPECT_EQ(viewModel->meetings()[0].transcriptModelID(), TranscriptionModelID::whisperSmall);
    EXPECT_EQ(analytics->count("meeting_retranscribed"), 1);
    // A stage reported through the kept handler after completion must leave the progress empty.
    lateReport(TranscriptionProgress::assembling);
    processBriefly();
    EXPECT_EQ(viewModel->retranscriptionProgress(), std::nullopt) << "a late stage is dropped";

    // Puts the original meeting back. A busy failure from retranscription is then stored per
    // meeting in transcriptionErrors and does not become the general error.
    viewModel->upsertMeeting(meeting);
    library.retranscribe.body = [](const MeetingID&, const TranscriptionProgressHandler&) -> Meeting {
        throw MeetingFailure::busy();
    };
    ASSERT_TRUE(finished(viewModel->retranscribeSelectedMeeting()));
    EXPECT_EQ(viewModel->transcriptionErrors().at(meeting.id()), MeetingFailure::busy().description());
    EXPECT_EQ(viewModel->retranscribingMeetingID(), std::nullopt);
    EXPECT_FALSE(viewModel->hasError());
}

TEST_F(LibraryViewModelTest, RetryAlertsItsFailureAndSkipsMeetingsThatCannotBeRetried) {
    const Meeting failed = makeMeeting(MeetingStatus::failed, "F", 1772350000);
    const Meeting lost = makeMeeting(MeetingStatus::failed, "L", 1772340000, [](auto& f) { f.recordingAssetName.reset(); });
    const Meeting completed = makeMeeting(MeetingStatus::completed, "C", 1772330000);
    loadWith({failed, lost, completed});
    library.retry.body = [](const MeetingID&, const TranscriptionProgressHandler&) -> Meeting {
        throw MeetingFailure::busy();
    };
    // lost has no recording asset and completed has not failed, so neither retry reaches the
    // repository.
    for (const Meeting& skipped : {lost, completed}) {
        select(skipped);
        ASSERT_TRUE(finished(viewModel->retryTranscription()));
    }
    EXPECT_EQ(library.retry.calls(), 0);

    select(failed);
    // A failed retry shows as the general error and leaves transcriptionErrors empty, unlike a
    // failed retranscription.
    ASSERT_TRUE(finished(viewModel->retryTranscription()));
    EXPECT_EQ(error(), MeetingFailure::busy().description());
    EXPECT_TRUE(viewModel->transcriptionErrors().empty());

    library.retry.body = [&](const MeetingID&, const TranscriptionProgressHandler&) {
        return failed.withStatus(MeetingStatus::completed);
    };
    // A successful retry clears the error, applies the completed meeting and counts one analytics
    // event.
    ASSERT_TRUE(finished(viewModel->retryTranscription()));
    EXPECT_FALSE(viewModel->hasError());
    EXPECT_EQ(viewModel->meetings()[0].status(), MeetingStatus::completed);
    EXPECT_EQ(analytics->count("meeting_transcription_retried"), 1);
}

} // namespace
} // namespace kestu
