/*
 * Loads a model's archive, plus its 8-bit encoder file unless float32 precision is asked for.
 */
#include "platform/parakeet/ParakeetRecognizer.h"

namespace platform::parakeet {

std::shared_ptr<const LoadedModel> loadModel(const ModelStore& store, Model model, EncoderPrecision precision) {
    if (precision == EncoderPrecision::float32) return loadModelFile(modelFile(store, model));
    return loadModelFile(modelFile(store, model), encoderFile(store, model));
}

}  // namespace platform::parakeet
