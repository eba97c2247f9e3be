// Stand-in for the offline speaker diarizer while the real one is not part of the application
// yet: it finds no speakers, so every transcript turn reads "Unknown Speaker" and can still be
// assigned to a person.
#pragma once

#include "kestu/Transcription/TranscriptionInterfaces.h"

namespace kestu {

class NoSpeakerDiarizer final : public SpeakerDiarizing {
public:
    void prepare(std::stop_token) override {}
    std::vector<SpeakerInterval> diarize(const NormalizedAudio&, std::stop_token) override { return {}; }
};

}  // namespace kestu
