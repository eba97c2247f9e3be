// Stand-ins for the Parakeet speech engine and the speaker diarizer while their real
// implementations are not part of the application yet. They keep the application usable with the
// Whisper models: the Parakeet models report themselves as not downloaded and refuse to download
// with a text that says why, and the diarizer finds no speakers (every turn is "Unknown Speaker").
#pragma once

#include "kestu/Transcription/TranscriptionModelManaging.h"

#include <stdexcept>

namespace kestu {

class ParakeetUnavailableError : public std::runtime_error {
public:
    ParakeetUnavailableError();
};

class UnavailableParakeetBackend final : public TranscriptionModelBackend {
public:
    bool isModelDownloaded(TranscriptionModelID) override { return false; }
    bool validateModel(TranscriptionModelID) override { return false; }
    void downloadModel(TranscriptionModelID, bool, const DownloadProgressHandler&, std::stop_token) override;
    std::shared_ptr<SpeechTranscriptionSession> makeSession(TranscriptionModelID) override;
};

class NoSpeakerDiarizer final : public SpeakerDiarizing {
public:
    void prepare(std::stop_token) override {}
    std::vector<SpeakerInterval> diarize(const NormalizedAudio&, std::stop_token) override { return {}; }
};

}  // namespace kestu
