#include "platform/parakeet/ParakeetRecognizer.h"

namespace platform::parakeet {

std::shared_ptr<const LoadedModel> loadModel(const ModelStore& store, Model model) {
    return loadModelFile(modelFile(store, model));
}

}  // namespace platform::parakeet
