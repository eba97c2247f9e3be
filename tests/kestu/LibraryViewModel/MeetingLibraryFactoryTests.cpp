// Before any Qt header: the bundles reach the Ollama client's headers, which name `forever`.
#include "kestu/Workflow/ServiceBundles.h"

#include "kestu/LibraryViewModel/MeetingLibraryFactory.h"

#include "kestu/Model/PersonFailure.h"
#include "kestu/Workflow/StartMeetingUseCase.h"
#include "LibraryViewModelFakes.h"
#include "kestu/Workflow/WorkflowFixture.h"

#include <gtest/gtest.h>

namespace kestu {
namespace {

using namespace testing;

// A meetings list whose first subscription fails at once, as a database that cannot be read.
struct FlakyObserve final : ObserveMeetingsUseCase {
    // The real use case that every subscription after the first is forwarded to.
    std::shared_ptr<ObserveMeetingsUseCase> inner;
    // Counts calls to execute. Being atomic, the count stays exact if execute is entered from more
    // than one thread.
    std::atomic<int> subscriptions = 0;
    explicit FlakyObserve(std::shared_ptr<ObserveMeetingsUseCase> inner) : inner(std::move(inner)) {}
    LiveListSubscription execute(MeetingRepository::MeetingsHandler onMeetings,
                                 MeetingRepository::FailureHandler onFailure) override {
        // Post-increment compares the old count with zero. The first call sees 0 and fails; every
        // later call sees 1 or more and goes to the real use case.
        if (subscriptions++ == 0) {
            // Reports the failure through the caller's handler and returns an empty subscription,
            // so nothing is listened to on this first attempt.
            onFailure(MeetingFailure::storage("database is locked"));
            return {};
        }
        // Later subscriptions hand both handlers on, so a second load sees the real meetings list.
        return inner->execute(std::move(onMeetings), std::move(onFailure));
    }
};

// Builds on WorkflowFixture, whose repository, recorder, transcriber and other fakes the service
// bundles below are made from.
class LibraryFactoryTest : public WorkflowFixture {
protected:
    // Runs in the constructor, so it has run before every test body.
    LibraryFactoryTest() { testApplication(); }

    std::shared_ptr<FakePlayer> player = std::make_shared<FakePlayer>();
    // The bundles share the fixture's fakes, so a test can check the same repository and recorder
    // that the factory's use cases write to and drive.
    MeetingServices meetings{repository, assets, recorder, transcriber, player};
    TranscriptionServices transcription{modelManager, speechDefaults, speechDefaults};
    AIServices ai{registry, aiDefaults, generator, nullptr, nullptr};
    // A manual clock fixed at one start date. Time moves only when a test advances it, so every
    // date the use cases stamp can be foreseen.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date(1772400000));

    // Waits for the load operation, then for the list to reach the expected size. The list arrives
    // later than the operation finishes. An ASSERT in a void helper ends only this helper, not the
    // test.
    static void load(MeetingLibraryViewModel& viewModel, std::size_t meetingCount) {
        ASSERT_TRUE(finished(viewModel.load()));
        ASSERT_TRUE(processUntil([&] { return viewModel.meetings().size() == meetingCount; }));
    }
    static std::string error(const MeetingLibraryViewModel& viewModel) {
        return viewModel.errorMessage().value_or("<none>");
    }
};

// The retry holds the shared workflow while it waits inside the transcriber. A start during that
// time must be refused as busy before the recorder is touched.
TEST_F(LibraryFactoryTest, EveryUseCaseSharesOneWorkflowSoAStartDuringARetryIsBusy) {
    const Meeting failed = storeMeeting(MeetingStatus::failed);
    // A failed meeting with a recording on disk is one that can be retried.
    writeRecording(failed.id());
    MeetingLibraryFactory factory(meetings, transcription, ai, clock);
    MeetingLibraryViewModel& viewModel = *factory.viewModel();
    load(viewModel, 1);
    // A closed gate blocks the transcriber, which keeps the retry inside the workflow.
    transcriber->gate.close();

    WatchedOperation retrying = viewModel.retryTranscription();
    // Waiting until the transcriber is reached proves the retry already holds the workflow when
    // the start is asked.
    ASSERT_TRUE(eventually([&] { return transcriber->gate.arrivals() == 1; }));
    // The start's operation finishes, but as a refusal: the busy message is shown and the recorder
    // count stays 0.
    ASSERT_TRUE(finished(viewModel.startMeeting()));
    EXPECT_EQ(error(viewModel), MeetingFailure::busy().description());
    EXPECT_EQ(recorder->starts(), 0);
    transcriber->gate.open();

    ASSERT_TRUE(finished(retrying));
    EXPECT_EQ(stored(failed.id()).status(), MeetingStatus::completed);
    // The list learns the new status from the repository's stream, so it is awaited separately
    // from the stored value.
    ASSERT_TRUE(processUntil([&] { return viewModel.meetings()[0].status() == MeetingStatus::completed; }));
    // Once the retry is done the shared workflow holds no operation.
    EXPECT_FALSE(factory.workflow()->operation());
}

// Runs the people actions against the real repository, not fakes, so name trimming, sorting and
// assignment storage are checked end to end.
TEST_F(LibraryFactoryTest, PeopleOperationsWorkOnTheRealRepository) {
    const Meeting meeting = storeMeeting(MeetingStatus::completed);
    MeetingLibraryFactory factory(meetings, transcription, ai, clock);
    MeetingLibraryViewModel& viewModel = *factory.viewModel();
    load(viewModel, 1);

    // A name of spaces alone is refused with a PersonFailure, and nothing is stored.
    WatchedOperation blank = viewModel.addPerson("   ");
    ASSERT_TRUE(finished(blank));
    EXPECT_THROW(std::rethrow_exception(blank->exception()), PersonFailure);
    EXPECT_TRUE(library->fetchPeople().empty());

    // Runs of spaces inside the name collapse to one and outer spaces go: "  Zoe   Adler " becomes
    // "Zoe Adler".
    WatchedOperation zoe = viewModel.addPerson("  Zoe   Adler ");
    ASSERT_TRUE(finished(zoe));
    EXPECT_EQ(zoe->result().value<PersonValue>().fullName(), "Zoe Adler");
    // Adds Ann and assigns her to speaker 1 of the selected meeting; the single loaded meeting is
    // the selected one.
    WatchedOperation ann = viewModel.addPersonAndAssign("Ann", SpeakerID{1});
    ASSERT_TRUE(finished(ann));
    ASSERT_FALSE(ann->failed()) << ann->error().toStdString();
    const Person annPerson = *ann->result().value<PersonValue>().person();
    EXPECT_EQ(stored(meeting.id()).assignedPersonID(SpeakerID{1}), annPerson.id());
    ASSERT_EQ(viewModel.people().size(), 2u);
    // Two people are listed: "Ann" sorts before "Zoe Adler".
    EXPECT_EQ(viewModel.people()[0].fullName(), "Ann") << "sorted by name";
    EXPECT_EQ(viewModel.assignedMeetingCount(annPerson.id()), 1);

    ASSERT_TRUE(finished(viewModel.renamePerson(annPerson.id(), "Ann Bell")));
    EXPECT_EQ(library->fetchPeople()[0].fullName(), "Ann Bell");

    // nullopt clears the speaker's assignment in the store and in the listed meeting.
    ASSERT_TRUE(finished(viewModel.assignPerson(std::nullopt, SpeakerID{1})));
    EXPECT_FALSE(stored(meeting.id()).assignedPersonID(SpeakerID{1}));
    EXPECT_TRUE(viewModel.meetings()[0].speakerAssignments().empty());
    EXPECT_FALSE(viewModel.hasError());

    // Deleting a person the repository never stored fails with the invalid-assignment message.
    WatchedOperation unknown = viewModel.deletePerson(Person::create(PersonID::random(), "Nobody"));
    ASSERT_TRUE(finished(unknown));
    EXPECT_EQ(unknown->error(), "The selected speaker or person is no longer available");
    ASSERT_TRUE(finished(viewModel.deletePerson(annPerson)));
    ASSERT_EQ(library->fetchPeople().size(), 1u);
    // The people list shrinks through the repository's stream, so the test waits for it.
    ASSERT_TRUE(processUntil([&] { return viewModel.people().size() == 1; }));
}

// A second load after a failed first meetings value runs recovery again; the meeting this
// process records by then is not a leftover of an earlier run.
TEST_F(LibraryFactoryTest, RecoveryAfterAFailedFirstLoadLeavesTheRecordingMeetingAlone) {
    // A meeting left in processing stands for one cut short by an earlier run. Recovery marks it
    // interrupted.
    const Meeting leftover = storeMeeting(MeetingStatus::processing);
    // The workflow state is made here and passed to makeDependencies so the view model built by
    // hand shares it with the use cases.
    auto workflow = std::make_shared<MeetingWorkflowState>();
    auto dependencies = MeetingLibraryFactory::makeDependencies(meetings, transcription, ai, workflow);
    auto flaky = std::make_shared<FlakyObserve>(dependencies.observeMeetings);
    // Swaps in the wrapper, so the view model's first subscription fails at once.
    dependencies.observeMeetings = flaky;
    MeetingLibraryViewModel viewModel(dependencies, clock);

    ASSERT_TRUE(finished(viewModel.load()));
    // The storage failure from the first subscription is shown as the view model's error.
    EXPECT_EQ(error(viewModel), MeetingFailure::storage("database is locked").description());
    // Recovery ran although the meetings value failed: the leftover is interrupted.
    EXPECT_EQ(stored(leftover.id()).status(), MeetingStatus::interrupted);
    ASSERT_TRUE(finished(viewModel.startMeeting()));
    ASSERT_FALSE(viewModel.hasError()) << error(viewModel);
    // Starting selects the new meeting, so its id is read from the selection.
    const MeetingID recording = *viewModel.selectedMeetingID();

    // The second load sees two meetings, the leftover and the new one. Recovery runs again but
    // must not touch the meeting this process is recording.
    load(viewModel, 2);
    EXPECT_EQ(stored(recording).status(), MeetingStatus::recording);
    EXPECT_EQ(viewModel.meetings()[0].status(), MeetingStatus::recording);
    EXPECT_TRUE(viewModel.hasRecordingMeeting());

    WatchedOperation stopping = viewModel.stopMeeting();
    ASSERT_TRUE(finished(stopping));
    // The stop reports true, and the meeting is then stored as completed.
    EXPECT_TRUE(stopping->result().toBool());
    EXPECT_EQ(stored(recording).status(), MeetingStatus::completed);
}

// A full disk ends the recording and the library (on the same disk) cannot be saved: the window
// shows at once that the recording ended, why, and that it will be saved; nothing records any more.
// Once space is freed the meeting is saved as it ended.
TEST_F(LibraryFactoryTest, ARecordingEndedByAFullDiskShowsAsEndedWhileTheLibraryCannotBeSaved) {
    // The reason as the recorder reports it. The failure message shown in the window starts with
    // it.
    const std::string reason = "Audio encoding stopped: Could not write meeting audio (No space left on device)";
    MeetingLibraryFactory factory(meetings, transcription, ai, clock);
    MeetingLibraryViewModel& viewModel = *factory.viewModel();
    load(viewModel, 0);
    ASSERT_TRUE(finished(viewModel.startMeeting()));
    const MeetingID id = *viewModel.selectedMeetingID();
    ASSERT_TRUE(processUntil([&] { return viewModel.hasRecordingMeeting(); }));

    // Every save now throws a disk-full storage failure, so the interruption cannot be saved.
    repository->beforeSave([](const MeetingID&) { throw MeetingFailure::storage("database or disk is full"); });
    // Ends the recording from the recorder's side, as a failing audio write would.
    recorder->interrupt(reason);
    // Waits for the selected meeting itself, not only the list: once, on a loaded machine, the list
    // had no recording meeting while the selected meeting could not be read yet.
    ASSERT_TRUE(processUntil([&] {
        const std::optional<Meeting> selected = viewModel.selectedMeeting();
        // Holds when the selected meeting is read, no longer recording, and the list no longer has
        // a recording meeting.
        return selected && selected->status() != MeetingStatus::recording && !viewModel.hasRecordingMeeting();
    })) << "the window shows it recording";
    const Meeting shown = *viewModel.selectedMeeting();
    EXPECT_EQ(shown.id(), id);
    EXPECT_EQ(shown.status(), MeetingStatus::interrupted);
    // The shown message joins the reason, the save failure and the waiting-for-space text, each
    // sentence ended by ". ".
    EXPECT_EQ(shown.failureMessage(), reason + ". The meeting could not be saved. database or disk is full. " +
                                          DefaultStartMeetingUseCase::waitingForSpaceMessage);
    // Waiting for space does not leave the library busy.
    EXPECT_FALSE(viewModel.isBusy());
    // Every save throws, so the store still says recording.
    EXPECT_EQ(stored(id).status(), MeetingStatus::recording);

    // An empty handler removes the throwing hook, and saves succeed again.
    repository->beforeSave({});  // space was freed
    // Once saved, the message shrinks back to the reason alone.
    ASSERT_TRUE(processUntil([&] { return viewModel.selectedMeeting()->failureMessage() == reason; }));
    // The shown meeting now equals the stored one, field for field.
    EXPECT_EQ(*viewModel.selectedMeeting(), stored(id));
    EXPECT_EQ(stored(id).status(), MeetingStatus::interrupted);
    EXPECT_TRUE(viewModel.selectedMeeting()->canRetryTranscription());
    // The shared workflow is freed once the save goes through.
    EXPECT_TRUE(eventually([&] { return !factory.workflow()->operation(); }));
}

} // namespace
} // namespace kestu
