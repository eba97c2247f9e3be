// The library's own actions on stored meetings: observing the list, marking the meetings that an
// earlier run left unfinished, renaming and deleting.
#pragma once

#include "kestu/Audio/MeetingAssetStore.h"
#include "kestu/Model/Meeting.h"
#include "kestu/Storage/MeetingRepository.h"
#include "kestu/Workflow/MeetingWorkflowState.h"
#include "kestu/Workflow/UnsavedMeetings.h"

#include <memory>
#include <string>

namespace kestu {

class ObserveMeetingsUseCase {
public:
    virtual ~ObserveMeetingsUseCase() = default;
    // The whole list, newest start first, at once and after every change, until the returned
    // subscription ends; a storage failure ends the deliveries through `onFailure`.
    virtual LiveListSubscription execute(MeetingRepository::MeetingsHandler onMeetings,
                                         MeetingRepository::FailureHandler onFailure) = 0;
};

class RecoverInterruptedMeetingsUseCase {
public:
    virtual ~RecoverInterruptedMeetingsUseCase() = default;
    // Marks every meeting left recording or processing as interrupted, with a text that says
    // whether its recording survived, and removes a half-written copy of its recording. A meeting
    // left recording whose file still plays gets that file's name and playing time.
    virtual void execute() = 0;
};

class RenameMeetingUseCase {
public:
    virtual ~RenameMeetingUseCase() = default;
    virtual void execute(const MeetingID& id, const std::string& title) = 0;
};

class DeleteMeetingUseCase {
public:
    virtual ~DeleteMeetingUseCase() = default;
    // Removes the meeting's row and then its recording folder.
    virtual void execute(const MeetingID& id) = 0;
};

// The repository's list, with the meetings that ended but could not be saved yet shown as they
// ended (when given): the list is delivered again whenever one of those comes or goes.
struct DefaultObserveMeetingsUseCase final : ObserveMeetingsUseCase {
    std::shared_ptr<MeetingRepository> repository;
    std::shared_ptr<UnsavedMeetings> unsaved;

    explicit DefaultObserveMeetingsUseCase(std::shared_ptr<MeetingRepository> repository,
                                           std::shared_ptr<UnsavedMeetings> unsaved = nullptr)
        : repository(std::move(repository)), unsaved(std::move(unsaved)) {}
    LiveListSubscription execute(MeetingRepository::MeetingsHandler onMeetings,
                                 MeetingRepository::FailureHandler onFailure) override;
};

struct DefaultRecoverInterruptedMeetingsUseCase final : RecoverInterruptedMeetingsUseCase {
    // The failure messages of recovered meetings.
    static constexpr const char* recordingKeptMessage = "The previous session ended before transcription completed";
    static constexpr const char* recordingLostMessage =
        "The previous recording ended unexpectedly before audio was finalized";

    std::shared_ptr<MeetingRepository> repository;
    std::shared_ptr<MeetingAssetStoring> assets;
    // When given, the meeting that this process records, finalises or transcribes right now is
    // left alone: recovery runs again when the library's first load failed, and by then a
    // meeting may well be under way.
    std::shared_ptr<MeetingWorkflowState> workflow;

    DefaultRecoverInterruptedMeetingsUseCase(std::shared_ptr<MeetingRepository> repository,
                                             std::shared_ptr<MeetingAssetStoring> assets,
                                             std::shared_ptr<MeetingWorkflowState> workflow = nullptr)
        : repository(std::move(repository)), assets(std::move(assets)), workflow(std::move(workflow)) {}
    void execute() override;
};

struct DefaultRenameMeetingUseCase final : RenameMeetingUseCase {
    std::shared_ptr<MeetingRepository> repository;

    explicit DefaultRenameMeetingUseCase(std::shared_ptr<MeetingRepository> repository)
        : repository(std::move(repository)) {}
    // The title is trimmed of white space and line breaks; a blank one fails with invalidState.
    void execute(const MeetingID& id, const std::string& title) override;
};

struct DefaultDeleteMeetingUseCase final : DeleteMeetingUseCase {
    std::shared_ptr<MeetingRepository> repository;
    std::shared_ptr<MeetingAssetStoring> assets;
    std::shared_ptr<MeetingWorkflowState> workflow;

    DefaultDeleteMeetingUseCase(std::shared_ptr<MeetingRepository> repository,
                                std::shared_ptr<MeetingAssetStoring> assets,
                                std::shared_ptr<MeetingWorkflowState> workflow)
        : repository(std::move(repository)), assets(std::move(assets)), workflow(std::move(workflow)) {}
    // Fails with invalidState while the meeting is busy in the workflow, missing, recording or
    // processing. A failed row deletion leaves the recording folder alone.
    void execute(const MeetingID& id) override;
};

} // namespace kestu
