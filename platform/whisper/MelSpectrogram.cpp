/*
 * Builds a mel filter bank and a Hann-windowed real DFT basis once per configuration, then turns
 * up to one window of samples per call into a [melBins, frames] log-mel matrix. compute pads the
 * samples and cuts overlapping frames. One matrix product against the basis gives the spectrum, a
 * second against the filters gives mel energies, and the range is then compressed. The work
 * buffers are members reused between calls, so one object serves one caller at a time.
 */
#include "platform/whisper/MelSpectrogram.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "platform/inference/Blas.h"

namespace platform::whisper {

namespace {

// The scale is linear below 1000 Hz and logarithmic above it, and both branches meet at 15 mel (3
// × 1000 / 200). 6400 Hz maps to 15 + 27 = 42 mel, and melToHertz inverts it at the same switch
// point.
double hertzToMel(double f) {
    const double minLogHertz = 1000.0, minLogMel = 15.0, logStep = 27.0 / std::log(6.4);
    return f >= minLogHertz ? minLogMel + std::log(f / minLogHertz) * logStep : 3.0 * f / 200.0;
}

double melToHertz(double m) {
    const double minLogHertz = 1000.0, minLogMel = 15.0, logStep = std::log(6.4) / 27.0;
    return m >= minLogMel ? minLogHertz * std::exp(logStep * (m - minLogMel)) : 200.0 * m / 3.0;
}

}  // namespace

MelSpectrogram::MelSpectrogram(int melBins, int nFft, int hopLength, int sampleRate, int windowSamples)
    : melBins_(melBins), nFft_(nFft), hop_(hopLength), windowSamples_(windowSamples),
      frames_(windowSamples / hopLength), bins_(nFft / 2 + 1) {
    // nFft > 2 keeps bins_ - 1 from being zero in the frequency step below. windowSamples >= nFft
    // keeps compute's reflect padding inside the window.
    if (melBins <= 0 || nFft <= 2 || hopLength <= 0 || windowSamples < nFft) {
        throw std::invalid_argument("invalid mel spectrogram configuration");
    }
    // Triangular filters between mel-spaced edges, each scaled to unit area (Slaney).
    std::vector<double> fftFreqs(static_cast<size_t>(bins_));
    // Bin frequencies run from 0 to half the sample rate; with the defaults that is 201 bins, 40
    // Hz apart (8000 × i / 200).
    for (int i = 0; i < bins_; ++i) fftFreqs[i] = static_cast<double>(sampleRate / 2) * i / (bins_ - 1);
    // The filters span 0 to 8000 Hz whatever the sample rate. melBins + 2 edges evenly spaced in
    // mel give filter m its lower, centre and upper edge at m, m + 1 and m + 2.
    const double melMin = hertzToMel(0.0), melMax = hertzToMel(8000.0);
    std::vector<double> edges(static_cast<size_t>(melBins + 2));
    for (int i = 0; i < melBins + 2; ++i) edges[i] = melToHertz(melMin + (melMax - melMin) * i / (melBins + 1));
    filters_.assign(static_cast<size_t>(melBins) * bins_, 0.0);
    for (int m = 0; m < melBins; ++m) {
        const double lower = edges[m], center = edges[m + 1], upper = edges[m + 2];
        const double enorm = 2.0 / (upper - lower);
        for (int f = 0; f < bins_; ++f) {
            const double down = (fftFreqs[f] - lower) / (center - lower);
            const double up = (upper - fftFreqs[f]) / (upper - center);
            // down rises from 0 at the lower edge to 1 at the centre, and up falls back to 0 at
            // the upper edge; the smaller of the two, clipped at 0, is the triangle.
            filters_[static_cast<size_t>(m) * bins_ + f] = std::max(0.0, std::min(down, up)) * enorm;
        }
    }
    // The real DFT as a matrix product, with the periodic Hann window folded in.
    basis_.assign(static_cast<size_t>(nFft) * 2 * bins_, 0.0);
    for (int n = 0; n < nFft; ++n) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * n / nFft);
        for (int k = 0; k < bins_; ++k) {
            // Reducing n·k modulo nFft keeps the angle below 2π before cos and sin are taken.
            const double angle = 2.0 * M_PI * static_cast<double>((static_cast<int64_t>(n) * k) % nFft) / nFft;
            basis_[static_cast<size_t>(n) * 2 * bins_ + k] = w * std::cos(angle);
            basis_[static_cast<size_t>(n) * 2 * bins_ + bins_ + k] = -w * std::sin(angle);
        }
    }
}

void MelSpectrogram::compute(const float* samples, int64_t count, float* out) {
    count = std::clamp<int64_t>(count, 0, windowSamples_);
    const int pad = nFft_ / 2;
    padded_.assign(static_cast<size_t>(windowSamples_ + 2 * pad), 0.0);
    for (int64_t i = 0; i < count; ++i) padded_[static_cast<size_t>(pad + i)] = samples[i];
    // Reflect padding at both ends of the window (without repeating the edge sample).
    for (int i = 1; i <= pad; ++i) {
        // With the default pad of 200, sample −i takes sample i's value. The tail mirrors the
        // window's last slots, which are zeros when count is short, since assign zero-filled
        // everything past count.
        padded_[static_cast<size_t>(pad - i)] = padded_[static_cast<size_t>(pad + i)];
        padded_[static_cast<size_t>(pad + windowSamples_ - 1 + i)] = padded_[static_cast<size_t>(pad + windowSamples_ - 1 - i)];
    }
    // Frames 0 ... frames - 1 (the reference computes one more and drops it).
    framesBuf_.resize(static_cast<size_t>(frames_) * nFft_);
    // Frame f starts f·hop into the padded buffer, so it is centred on sample f·hop. The defaults
    // give 3000 frames, and the last one ends at 480239, inside the 480400-slot buffer.
    for (int f = 0; f < frames_; ++f) {
        std::copy_n(padded_.begin() + static_cast<std::ptrdiff_t>(f) * hop_, nFft_,
                    framesBuf_.begin() + static_cast<std::ptrdiff_t>(f) * nFft_);
    }
    spectrum_.resize(static_cast<size_t>(frames_) * 2 * bins_);
    // [frames, nFft] times [nFft, 2·bins] puts each frame's real parts first in its row and its
    // imaginary parts after them, matching the layout of basis_.
    inference::gemmDouble(false, false, frames_, 2 * bins_, nFft_, framesBuf_.data(), nFft_, basis_.data(), 2 * bins_,
                          spectrum_.data(), 2 * bins_);
    power_.resize(static_cast<size_t>(frames_) * bins_);
    for (int f = 0; f < frames_; ++f) {
        const double* s = spectrum_.data() + static_cast<size_t>(f) * 2 * bins_;
        double* p = power_.data() + static_cast<size_t>(f) * bins_;
        for (int k = 0; k < bins_; ++k) p[k] = s[k] * s[k] + s[bins_ + k] * s[bins_ + k];
    }
    mel_.resize(static_cast<size_t>(melBins_) * frames_);
    inference::gemmDouble(false, true, melBins_, frames_, bins_, filters_.data(), bins_, power_.data(), bins_, mel_.data(),
                          frames_);
    double maximum = -1e300;
    for (double& v : mel_) {
        v = std::log10(std::max(v, 1e-10));
        maximum = std::max(maximum, v);
    }
    // Values are kept within 8 of the window's maximum. A maximum of 2 gives a floor of −6 and
    // outputs from −0.5 to 1.5; an all-silent window is −10 everywhere and maps to −1.5.
    const double floor = maximum - 8.0;
    for (size_t i = 0; i < mel_.size(); ++i) out[i] = static_cast<float>((std::max(mel_[i], floor) + 4.0) / 4.0);
}

}  // namespace platform::whisper
