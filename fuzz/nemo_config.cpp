// A `.nemo` archive's model_config.yaml as the Parakeet engine reads it: the typed YAML reader,
// the engine's configuration and the tensor shapes the configuration implies.
#include "fuzz/FuzzSupport.h"
#include "platform/nemo/NemoConfig.h"
#include "platform/parakeet/ParakeetConfig.h"
#include "platform/parakeet/ParakeetRecognizer.h"
#include "platform/parakeet/ParakeetTensorLayout.h"

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(kestu::fuzz::text(data, size));
    try {
        const nemo::NemoConfig config = nemo::NemoConfig::parse(text);
        for (const char* path : {"encoder.d_model", "preprocessor", "labels", "decoder.vocab_size", "a.b.c", ""}) {
            try {
                (void)config.has(path);
                (void)config.isNull(path);
                (void)config.integer(path, 0);
                (void)config.texts(path);
            } catch (const nemo::NemoError&) {
            }
        }
    } catch (const nemo::NemoError&) {
    }
    try {
        (void)parakeet::parseParakeetConfig(text);
    } catch (const parakeet::RecognizerError&) {
    }
    try {
        (void)parakeet::expectedTensorShapes(text);
    } catch (const parakeet::RecognizerError&) {
    }
    return 0;
}
