/*
 * Gives the Parakeet backend a form that refuses all use: both downloading a model and making a
 * session throw ParakeetUnavailableError, whose message points the user to a Whisper model.
 */
#include "kestu/App/SpeechStandIns.h"

namespace kestu {

ParakeetUnavailableError::ParakeetUnavailableError()
    : std::runtime_error("Parakeet models are not available in this version of Kestu. Choose a Whisper model") {}

void UnavailableParakeetBackend::downloadModel(TranscriptionModelID, bool, const DownloadProgressHandler&,
                                               std::stop_token) {
    throw ParakeetUnavailableError();
}

std::shared_ptr<SpeechTranscriptionSession> UnavailableParakeetBackend::makeSession(TranscriptionModelID) {
    throw ParakeetUnavailableError();
}

}  // namespace kestu
