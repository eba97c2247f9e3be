// A Whisper model's preprocessor_config.json.
#include "fuzz/FuzzSupport.h"
#include "platform/whisper/WhisperConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Only WhisperModelError counts as an expected rejection; any other exception escapes the
    // handler and is reported as a finding.
    try {
        (void)platform::whisper::PreprocessorConfig::parse(std::string(kestu::fuzz::text(data, size)));
    } catch (const platform::whisper::WhisperModelError&) {
    }
    return 0;
}
