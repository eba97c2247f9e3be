#pragma once
// NeMo's log-mel front end (`FilterbankFeatures` of AudioToMelSpectrogramPreprocessor), as current
// NeMo computes it at inference: no dither; pre-emphasis x[0], x[i] − k·x[i−1]; a centred STFT
// with zero (constant) padding of n_fft/2 on each side and the window centred in n_fft; the
// magnitude raised to `mag_power`; the mel filterbank; log(x + guard); then per-feature
// normalisation over the valid frames (or none). Only the ⌊len/hop⌋ valid frames are produced.
//
// The mel filterbank and the window are those stored in the checkpoint
// (`preprocessor.featurizer.fb`, `preprocessor.featurizer.window`), as NeMo loads them.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/inference/AudioSamples.h"
#include "platform/inference/Tensor.h"
#include "platform/inference/TorchCheckpoint.h"
#include "platform/nemo/NemoConfig.h"

namespace platform::nemo {

enum class FeatureNormalization { none, perFeature };

struct MelSettings {
    int sampleRate = 16000;
    int windowLength = 400;  // samples (window_size × sample_rate)
    int hopLength = 160;     // samples (window_stride × sample_rate)
    int nFFT = 512;
    int melBins = 80;        // `features`
    double preemphasis = 0.97;  // 0: none
    double magnitudePower = 2.0;
    bool log = true;
    double logGuard = 1.0 / (1 << 24);  // added before the log ("add" guard)
    FeatureNormalization normalization = FeatureNormalization::perFeature;
    float padValue = 0.0f;
    int padTo = 0;

    // The `preprocessor` keys of a NeMo configuration, with NeMo's defaults for absent ones.
    // Throws NemoFormatError for settings this front end does not implement (frame splicing,
    // exact padding, a "clamp" log guard, other normalisations).
    static MelSettings fromConfig(const NemoConfig& config, const std::string& section = "preprocessor");
};

class MelFrontEnd {
public:
    // `filterbank` is [melBins, nFFT/2+1] or [1, melBins, nFFT/2+1]; `window` is [windowLength].
    // Throws NemoFormatError when the shapes do not fit the settings.
    MelFrontEnd(MelSettings settings, inference::Tensor filterbank, inference::Tensor window);
    // Takes the filterbank and window from the checkpoint (under `prefix`, NeMo's
    // "preprocessor.featurizer.").
    static MelFrontEnd fromCheckpoint(const MelSettings& settings, const inference::TorchCheckpoint& checkpoint,
                                      const std::string& prefix = "preprocessor.featurizer.");

    const MelSettings& settings() const { return settings_; }
    // ⌊len/hop⌋: the number of valid frames for `samples` input samples.
    int64_t frameCount(int64_t samples) const;

    // The log-mel of the valid frames, before normalisation: [melBins, frameCount(samples)].
    inference::Tensor logMel(inference::AudioSamples samples) const;
    // Normalises a [melBins, frames] log-mel in place as configured (per feature: mean and the
    // n−1 standard deviation of each bin over its frames, plus 1e-5).
    void normalize(inference::Tensor& mel) const;
    // logMel followed by normalize: what NeMo's preprocessor gives for the valid frames.
    inference::Tensor features(inference::AudioSamples samples) const;
    // `mel` [melBins, frames] widened to `frames` columns (at least its own) filled with pad_value.
    inference::Tensor padded(const inference::Tensor& mel, int64_t frames) const;

private:
    MelSettings settings_;
    inference::Tensor filterbank_;  // [melBins, bins]
    std::vector<double> window_;    // [nFFT], the stored window centred in it
    std::vector<int> bitReversed_;  // FFT (n_fft a power of two)
    std::vector<double> stageCos_, stageSin_;  // the FFT's twiddles, stage by stage
    std::vector<double> basis_;     // [nFFT, 2 × bins]: cos and −sin (any other n_fft)
    std::vector<double> filterbankDouble_;
};

}  // namespace platform::nemo
