// The library view model over scripted use cases, loaded as a test needs it, for the view model's
// tests and those of the objects that follow it.
#pragma once

#include "kestu/LibraryViewModel/MeetingLibraryViewModel.h"
#include "LibraryViewModelFakes.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestu::testing {

inline Meeting makeMeeting(MeetingStatus status, const std::string& title, double startedAt,
                           const std::function<void(Meeting::Fields&)>& change = {}) {
    Meeting::Fields fields{
        .id = MeetingID::random(),
        .title = title,
        .startedAt = Date(startedAt),
        .duration = 600,
        .status = status,
        .transcriptionModelID = TranscriptionModelID::whisperSmall,
        .transcriptionLanguageID = TranscriptionLanguageID("de"),
    };
    if (!status.isInProgress() && status != MeetingStatus::recording) fields.recordingAssetName = "recording.m4a";
    if (status == MeetingStatus::completed) {
        fields.transcript = Transcript{};
        fields.transcriptModelID = TranscriptionModelID::parakeetTDTv3;
        fields.transcriptLanguageID = TranscriptionLanguageID::automatic();
    }
    if (change) change(fields);
    return Meeting(fields);
}

inline Person person(const std::string& name) { return Person::create(PersonID::random(), name); }

class LibraryViewModelTest : public ::testing::Test {
protected:
    LibraryViewModelTest() { testApplication(); }

    FakeLibrary library;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date(1772360000));
    std::shared_ptr<RecordingAnalytics> analytics = std::make_shared<RecordingAnalytics>();
    std::unique_ptr<MeetingLibraryViewModel> viewModel =
        std::make_unique<MeetingLibraryViewModel>(library.dependencies(), clock, analytics);

    // Loads the library with a first meetings value.
    void loadWith(const std::vector<Meeting>& meetings) {
        WatchedOperation loading = viewModel->load();
        ASSERT_TRUE(processUntil([&] { return library.meetingList.isObserved(); }));
        library.meetingList.deliver(meetings);
        ASSERT_TRUE(finished(loading));
        // The two model lists load after the first value; the fakes must outlive that work.
        listLoads += 2;
        ASSERT_TRUE(processUntil([&] {
            return library.loadAIModels.returns() + library.loadTranscriptionModels.returns() == listLoads;
        }));
        processBriefly();
    }
    // Delivers a later meetings value and waits until the view model has it.
    void deliver(const std::vector<Meeting>& meetings) {
        library.meetingList.deliver(meetings);
        ASSERT_TRUE(processUntil([&] { return viewModel->meetings() == meetings; }));
    }
    void select(const Meeting& meeting) {
        viewModel->setSelectedMeetingID(meeting.id());
        viewModel->refreshSelection();
    }
    int listLoads = 0;

    std::string error() const { return viewModel->errorMessage().value_or("<none>"); }
};

} // namespace kestu::testing
