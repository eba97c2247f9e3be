// What the diarizer's networks share when they load and run: BatchNorm read from a checkpoint as a
// scale and shift, the archive opened with its configuration, weights and mel front end, features
// turned time-major, and the sigmoid.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/inference/Tensor.h"
#include "platform/inference/TorchCheckpoint.h"
#include "platform/nemo/MelFrontEnd.h"
#include "platform/nemo/NemoConfig.h"

namespace platform::diarizer::parts {

// y = x * scale + shift per channel, from a BatchNorm's weight, bias and running statistics.
struct BatchNorm {
    std::vector<float> scale, shift;  // y = x * scale + shift
};

BatchNorm readBatchNorm(const inference::TorchCheckpoint& ckpt, const std::string& prefix, int64_t channels, float eps);

std::vector<float> copyOf(const inference::Tensor& t);

inline float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

struct LoadedArchive {
    nemo::NemoConfig config;
    inference::TorchCheckpoint checkpoint;
    nemo::MelFrontEnd mel;
};
LoadedArchive openArchive(const std::filesystem::path& file);

// [bins, frames] features as [frames, bins], into `out`.
void timeMajorInto(const inference::Tensor& mel, float* out);
std::vector<float> timeMajor(const inference::Tensor& mel);

}  // namespace platform::diarizer::parts
