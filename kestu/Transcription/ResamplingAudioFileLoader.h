// Reads a meeting's recording into one channel of 32-bit float samples at 16000 samples per
// second, for the speech engines and the diarizer.
#pragma once

#include "kestu/Transcription/TranscriptionInterfaces.h"

namespace kestu {

struct ResamplingAudioFileLoader final : AudioLoading {
    static constexpr int sampleRate = 16000;

    // Any container and codec FFmpeg reads. Fails with TranscriptionFailure::audioLoading: the
    // reader's description for a file that cannot be opened or decoded, "The file contains no
    // readable audio" for one without samples. Runs on the calling thread; nothing is kept.
    NormalizedAudio loadAudio(const std::filesystem::path& file) const override;
};

}  // namespace kestu
