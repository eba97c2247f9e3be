#include "kestu/Transcription/ResamplingAudioFileLoader.h"

#include "kestu/Model/FailureWrapping.h"
#include "kestu/Transcription/AudioFileConverter.h"
#include "kestu/Transcription/TranscriptionFailure.h"

namespace kestu {

NormalizedAudio ResamplingAudioFileLoader::loadAudio(const std::filesystem::path& file) const {
    return wrapErrors(TranscriptionFailure::audioLoading, [&] {
        AudioFileConverter converter(AudioConverterFormat{sampleRate});
        NormalizedAudio audio;
        audio.samples = converter.convert(file);
        if (audio.samples.empty()) throw TranscriptionFailure::audioLoading("The file contains no readable audio");
        audio.sampleRate = sampleRate;
        return audio;
    });
}

}  // namespace kestu
