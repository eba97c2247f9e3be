/*
 * Shared loading helpers for the diarizer's networks: BatchNorm statistics folded into a
 * per-channel scale and shift, a NeMo archive opened into its configuration, weights and mel front
 * end, and [bins, frames] features transposed to [frames, bins].
 */
#include "platform/diarizer/NetworkParts.h"

#include "platform/nemo/NemoArchive.h"

namespace platform::diarizer::parts {

using inference::Tensor;
using inference::TorchCheckpoint;
using nemo::NemoConfig;
using nemo::NemoFormatError;

BatchNorm readBatchNorm(const TorchCheckpoint& ckpt, const std::string& prefix, int64_t channels, float eps) {
    const Tensor w = ckpt.get(prefix + "weight", {channels});
    const Tensor b = ckpt.get(prefix + "bias", {channels});
    const Tensor mean = ckpt.get(prefix + "running_mean", {channels});
    const Tensor var = ckpt.get(prefix + "running_var", {channels});
    BatchNorm bn;
    bn.scale.resize(static_cast<size_t>(channels));
    bn.shift.resize(static_cast<size_t>(channels));
    for (int64_t c = 0; c < channels; ++c) {
        // Folded in double: s = weight / sqrt(var + eps) and shift = bias - mean * s, so x * s +
        // shift equals the normalised output; weight 2, var 3, eps 1 gives s = 1.
        const double s = w[c] / std::sqrt(static_cast<double>(var[c]) + eps);
        bn.scale[static_cast<size_t>(c)] = static_cast<float>(s);
        bn.shift[static_cast<size_t>(c)] = static_cast<float>(b[c] - mean[c] * s);
    }
    return bn;
}

std::vector<float> copyOf(const Tensor& t) { return std::vector<float>(t.data(), t.data() + t.size()); }

LoadedArchive openArchive(const std::filesystem::path& file) {
    const nemo::NemoArchive archive = nemo::NemoArchive::open(file);
    NemoConfig config = NemoConfig::parse(archive.configText());
    TorchCheckpoint checkpoint = archive.checkpoint();
    const nemo::MelSettings settings = nemo::MelSettings::fromConfig(config);
    // The mel front end reads its weights while the checkpoint is still here; the checkpoint is
    // moved into the result only afterwards.
    nemo::MelFrontEnd mel = nemo::MelFrontEnd::fromCheckpoint(settings, checkpoint);
    return {std::move(config), std::move(checkpoint), std::move(mel)};
}

void timeMajorInto(const Tensor& mel, float* out) {
    const int64_t bins = mel.dim(0), frames = mel.dim(1);
    // Element (b, f) moves from b * frames + f to f * bins + b; with 80 bins and 3 frames, bin 1
    // of frame 2 goes from 5 to 161. `out` must hold bins * frames floats.
    for (int64_t b = 0; b < bins; ++b)
        for (int64_t f = 0; f < frames; ++f) out[f * bins + b] = mel[b * frames + f];
}

std::vector<float> timeMajor(const Tensor& mel) {
    std::vector<float> out(static_cast<size_t>(mel.dim(0) * mel.dim(1)));
    timeMajorInto(mel, out.data());
    return out;
}

}  // namespace platform::diarizer::parts
