// Transcribing a meeting's recording again: retrying a failed or interrupted meeting, and
// retranscribing a completed one with another speech model or language.
#pragma once

#include "kestu/Audio/MeetingAssetStore.h"
#include "kestu/Model/Meeting.h"
#include "kestu/Storage/MeetingRepository.h"
#include "kestu/Transcription/MeetingTranscribing.h"
#include "kestu/Workflow/MeetingWorkflowState.h"

#include <memory>

namespace kestu {

class RetryMeetingTranscriptionUseCase {
public:
    virtual ~RetryMeetingTranscriptionUseCase() = default;
    // Returns the meeting as stored completed.
    virtual Meeting execute(const MeetingID& id, const TranscriptionProgressHandler& progress) = 0;
};

class RetranscribeMeetingUseCase {
public:
    virtual ~RetranscribeMeetingUseCase() = default;
    // Returns the meeting as stored with its new transcript.
    virtual Meeting execute(const MeetingID& id, const TranscriptionProgressHandler& progress) = 0;
};

// What both use cases hold. Both hold the workflow's transcribing operation for the whole run. A
// transcription failure reaches the caller as a MeetingFailure (MeetingFailure::transcription for
// any other error).
struct RetranscriptionServices {
    std::shared_ptr<MeetingRepository> repository;
    std::shared_ptr<MeetingAssetStoring> assets;
    std::shared_ptr<MeetingTranscribing> transcriber;
    std::shared_ptr<MeetingWorkflowState> workflow;

    RetranscriptionServices(std::shared_ptr<MeetingRepository> repository, std::shared_ptr<MeetingAssetStoring> assets,
                            std::shared_ptr<MeetingTranscribing> transcriber,
                            std::shared_ptr<MeetingWorkflowState> workflow)
        : repository(std::move(repository)), assets(std::move(assets)), transcriber(std::move(transcriber)),
          workflow(std::move(workflow)) {}
};

// Marks a failed or interrupted meeting with a recording as processing, transcribes it, and
// stores it completed, or failed with the text of the failure that is thrown.
struct DefaultRetryMeetingTranscriptionUseCase final : RetryMeetingTranscriptionUseCase, RetranscriptionServices {
    using RetranscriptionServices::RetranscriptionServices;

    Meeting execute(const MeetingID& id, const TranscriptionProgressHandler& progress) override;

private:
    Meeting retry(const MeetingID& id, const TranscriptionProgressHandler& progress) const;
};

// Replaces the transcript of a completed meeting whose chosen model or language differs from the
// one that made it. The meeting stays completed with its old transcript until the new one is
// stored; nothing is stored when the transcription fails or the meeting changed meanwhile.
struct DefaultRetranscribeMeetingUseCase final : RetranscribeMeetingUseCase, RetranscriptionServices {
    using RetranscriptionServices::RetranscriptionServices;

    Meeting execute(const MeetingID& id, const TranscriptionProgressHandler& progress) override;

private:
    Meeting retranscribe(const MeetingID& id, const TranscriptionProgressHandler& progress) const;
};

} // namespace kestu
