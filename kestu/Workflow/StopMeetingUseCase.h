// Stopping the meeting that records and transcribing it.
#pragma once

#include "kestu/Audio/MeetingRecording.h"
#include "kestu/Model/Meeting.h"
#include "kestu/Storage/MeetingRepository.h"
#include "kestu/Transcription/MeetingTranscribing.h"
#include "kestu/Workflow/MeetingWorkflowState.h"

#include <memory>

namespace kestu {

class StopMeetingUseCase {
public:
    virtual ~StopMeetingUseCase() = default;
    // Returns the meeting as this call leaves it. `progress` is called, on the calling thread,
    // only when this call transcribes.
    virtual Meeting execute(const TranscriptionProgressHandler& progress) = 0;
};

// Stops whatever meeting records; there is at most one. Several requests for one recording share
// one finalisation, and only the request that ran it goes on to transcribe; the others return the
// finalised meeting at once. A recorder that cannot stop, or captured nothing, leaves the meeting
// failed with its text and is not an error of this call.
struct DefaultStopMeetingUseCase final : StopMeetingUseCase {
    std::shared_ptr<MeetingRepository> repository;
    std::shared_ptr<MeetingRecording> recorder;
    std::shared_ptr<MeetingTranscribing> transcriber;
    std::shared_ptr<MeetingWorkflowState> workflow;

    DefaultStopMeetingUseCase(std::shared_ptr<MeetingRepository> repository,
                              std::shared_ptr<MeetingRecording> recorder,
                              std::shared_ptr<MeetingTranscribing> transcriber,
                              std::shared_ptr<MeetingWorkflowState> workflow)
        : repository(std::move(repository)), recorder(std::move(recorder)), transcriber(std::move(transcriber)),
          workflow(std::move(workflow)) {}

    Meeting execute(const TranscriptionProgressHandler& progress) override;

    // The finalisation handed to the workflow: stops the recorder and stores the meeting as
    // processing, or as failed when the recorder could not stop.
    Meeting finalizeRecording(const MeetingID& id) const;
};

} // namespace kestu
