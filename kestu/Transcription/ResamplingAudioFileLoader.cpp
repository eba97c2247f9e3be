#include "kestu/Transcription/ResamplingAudioFileLoader.h"

#include "kestu/Model/FailureWrapping.h"
#include "kestu/Transcription/TranscriptionFailure.h"
#include "platform/media/AudioFileDecoder.h"

namespace kestu {

NormalizedAudio ResamplingAudioFileLoader::loadAudio(const std::filesystem::path& file) const {
    return wrapErrors(TranscriptionFailure::audioLoading, [&] {
        NormalizedAudio audio;
        try {
            audio.samples = platform::media::decodeAudioFileTo16Bit(file, sampleRate).pcm16;
        } catch (const platform::media::NoAudioStreamError&) {
            // A readable container without an audio track (what a recorder leaves when it
            // captured nothing) holds no samples, like one whose track is empty.
        }
        if (audio.samples.empty()) throw TranscriptionFailure::audioLoading("The file contains no readable audio");
        audio.sampleRate = sampleRate;
        return audio;
    });
}

}  // namespace kestu
