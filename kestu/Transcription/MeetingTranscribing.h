// What the meeting workflow asks to turn a meeting's recording into its transcript.
#pragma once

#include <stop_token>

#include "kestu/Model/Meeting.h"
#include "kestu/Transcription/TranscriptionInterfaces.h"

namespace kestu {

class MeetingTranscribing {
public:
    virtual ~MeetingTranscribing() = default;
    // Transcribes the meeting's recording with its chosen model and language. Blocking; reports
    // the stages on the calling thread. Failures are TranscriptionFailure values.
    virtual Transcript transcribe(const Meeting& meeting, const TranscriptionProgressHandler& progress,
                                  std::stop_token stop = {}) = 0;
};

}  // namespace kestu
