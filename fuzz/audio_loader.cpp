// A recording as the transcription pipeline loads it: any bytes in "recording.m4a", decoded and
// resampled to 16 kHz mono. The seeds are short MPEG-4/AAC recordings (plain, fragmented, cut).
#include "fuzz/FuzzSupport.h"
#include "kestu/Transcription/ResamplingAudioFileLoader.h"
#include "kestu/Transcription/TranscriptionFailure.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static kestu::fuzz::ScratchFile file("recording.m4a");
    try {
        (void)kestu::ResamplingAudioFileLoader{}.loadAudio(file.write(data, size));
    } catch (const kestu::TranscriptionFailure&) {
    }
    return 0;
}
