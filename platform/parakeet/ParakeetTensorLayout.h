#pragma once
// The tensors that a Parakeet TDT checkpoint must hold, with their shapes, for the network that its
// model_config.yaml describes. A model can be checked against it without reading any weight.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace platform::parakeet {

using TensorShapes = std::map<std::string, std::vector<int64_t>>;

// Throws RecognizerError when the configuration lacks a needed key or describes a network this
// engine does not run. Tensors the engine does not use (the CTC head of hybrid models) are not listed.
TensorShapes expectedTensorShapes(const std::string& modelConfigYaml);

}  // namespace platform::parakeet
