#pragma once
// The 8-bit form of a model's encoder, kept beside its archive: every `encoder.*` tensor of the
// checkpoint under its own name, the encoder's products (feed-forward, attention projections, the
// convolution module's pointwise convolutions, the subsampling's output projection) quantised to
// 8 bits per output channel and everything else in float32, in a QuantisedWeightFile whose metadata
// name the archive it was made from (size, modification time and checksum).

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

#include "platform/inference/QuantisedWeightFile.h"
#include "platform/parakeet/ParakeetNetwork.h"

namespace platform::parakeet {

// The version of the way the encoder is quantised and stored; a file of another is made again.
inline constexpr const char* kEncoderFileFormat = "parakeet-encoder-int8/1";

// Whether an encoder tensor is the weight of one of the products held in 8 bits.
bool isQuantisedEncoderWeight(const std::string& name);

// Writes the 8-bit encoder of `archive` to `encoderFile` (through a temporary file renamed into
// place). Progress runs from 0 to 1. Throws RecognizerError when the archive cannot be read or
// converted, CancelledError when stopped.
void writeEncoderFile(const std::filesystem::path& archive, const std::filesystem::path& encoderFile,
                      const std::function<void(double)>& progress = {}, std::stop_token stop = {});

// Opens and checks the 8-bit encoder file of `archive`, whose model_config.yaml is `configText`: a
// whole file of this format, made from this archive (its size and modification time as recorded,
// else its checksum), holding exactly the encoder tensors of that configuration in their shapes.
// Throws inference::QuantisedWeightFileError when it is damaged, stale or does not fit,
// inference::QuantisedWeightFileIOError when it cannot be read.
inference::QuantisedWeightFile openEncoderFile(const std::filesystem::path& encoderFile,
                                               const std::filesystem::path& archive, const std::string& configText);

// The encoder's weights from the 8-bit encoder file of `archive`, for building the encoder: opened
// and checked as above, and made again from the archive first when it is absent, damaged or stale
// (a line on the standard error says so). Throws RecognizerError when it cannot be made.
WeightLookup encoderFileWeights(const std::filesystem::path& encoderFile, const std::filesystem::path& archive,
                                const std::string& configText);

}  // namespace platform::parakeet
