// The application's MeetingTranscribing: finds the meeting's recording in its folder and runs
// the transcription pipeline on it with the meeting's model and language.
#pragma once

#include <memory>

#include "kestu/Audio/MeetingAssetStore.h"
#include "kestu/Transcription/MeetingTranscribing.h"

namespace kestu {

struct LocalMeetingTranscriber final : MeetingTranscribing {
    MeetingAssetStore assets;
    std::shared_ptr<TranscriptionRunning> runner;

    LocalMeetingTranscriber(MeetingAssetStore assets, std::shared_ptr<TranscriptionRunning> runner)
        : assets(std::move(assets)), runner(std::move(runner)) {}

    // The runner's transcript; its failure passes unchanged.
    Transcript transcribe(const Meeting& meeting, const TranscriptionProgressHandler& progress,
                          std::stop_token stop = {}) override {
        return runner->run(assets.recordingURL(meeting.id()), meeting.transcriptionModelID(),
                           meeting.transcriptionLanguageID(), progress, std::move(stop));
    }
};

}  // namespace kestu
