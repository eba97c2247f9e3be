#include "platform/nemo/MelFrontEnd.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/inference/Blas.h"
#include "platform/inference/ComputePool.h"
#include "platform/inference/InstructionSets.h"

#if ISA_X86
#include <immintrin.h>
#endif

namespace platform::nemo {

using inference::Tensor;

namespace {

constexpr double pi = 3.14159265358979323846;

// One butterfly of half-length h: values a and a + h, with twiddle wr + i wi.
[[gnu::always_inline]] inline void butterfly(double* re, double* im, int a, int h, double wr, double wi) {
    const int b = a + h;
    const double vr = re[b] * wr - im[b] * wi;
    const double vi = re[b] * wi + im[b] * wr;
    re[b] = re[a] - vr;
    im[b] = im[a] - vi;
    re[a] += vr;
    im[a] += vi;
}

// A stage of short groups, across the groups: the half-length is known here, so that the loop's
// stride is too.
template <int h>
[[gnu::always_inline]] inline void shortStage(double* re, double* im, int nfft, const double* wr, const double* wi) {
    for (int k = 0; k < h; ++k) {
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC ivdep
#endif
        for (int i = 0; i < nfft; i += 2 * h) butterfly(re, im, i + k, h, wr[k], wi[k]);
    }
}

// The radix-2 butterflies of one frame, after its values were put in bit-reversed order. Each
// stage's twiddles are contiguous (`stageCos` and `stageSin` from offset h - 1 for half-length h), so
// that a stage's butterflies run many at a time; each is computed as one at a time would be (the
// file is built without contracting products and sums into fused ones), so the spectrum's bits do
// not depend on the instruction set.
// The stages from half-length `firstHalf` on.
ISA_LOOP_BODY void butterflies(double* re, double* im, int nfft, const double* stageCos, const double* stageSin,
                               int firstHalf) {
    // The butterflies of a stage are independent of one another, so their order is free: across
    // the groups while groups are short, along each group once they are long. No two butterflies of
    // one loop touch the same value.
    if (firstHalf == 1 && nfft >= 16) {
        shortStage<1>(re, im, nfft, stageCos, stageSin);
        shortStage<2>(re, im, nfft, stageCos + 1, stageSin + 1);
        shortStage<4>(re, im, nfft, stageCos + 3, stageSin + 3);
        firstHalf = 8;
    }
    for (int h = firstHalf; h < nfft; h <<= 1) {
        const double* wr = stageCos + (h - 1);
        const double* wi = stageSin + (h - 1);
        for (int i = 0; i < nfft; i += 2 * h) {
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC ivdep
#endif
            for (int k = 0; k < h; ++k) butterfly(re, im, i + k, h, wr[k], wi[k]);
        }
    }
}

#if ISA_X86
// GCC 12's AVX-512 headers start some intrinsics from a deliberately undefined vector, which its
// own uninitialised-use analysis then reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// The stages of half-length 1, 2 and 4 mix only the eight values of each group of eight, so on
// AVX-512 a group stays in one register through all three. Every lane computes the butterfly of its
// pair as `butterfly` does, the second value of a pair taking the difference: the same bits.
ISA_AVX512 void firstThreeStages(double* re, double* im, int nfft, const double* stageCos, const double* stageSin) {
    __m512i first[3], second[3];
    __m512d cosines[3], sines[3];
    __mmask8 differences[3];
    for (int stage = 0; stage < 3; ++stage) {
        const int h = 1 << stage;
        alignas(64) int64_t a[8], b[8];
        alignas(64) double c[8], sn[8];
        unsigned mask = 0;
        for (int lane = 0; lane < 8; ++lane) {
            a[lane] = lane & ~h;
            b[lane] = lane | h;
            c[lane] = stageCos[h - 1 + (lane & (h - 1))];
            sn[lane] = stageSin[h - 1 + (lane & (h - 1))];
            if (lane & h) mask |= 1u << lane;
        }
        first[stage] = _mm512_load_si512(a);
        second[stage] = _mm512_load_si512(b);
        cosines[stage] = _mm512_load_pd(c);
        sines[stage] = _mm512_load_pd(sn);
        differences[stage] = static_cast<__mmask8>(mask);
    }
    for (int g = 0; g < nfft; g += 8) {
        __m512d r = _mm512_loadu_pd(re + g), i = _mm512_loadu_pd(im + g);
        for (int stage = 0; stage < 3; ++stage) {
            const __m512d ar = _mm512_permutexvar_pd(first[stage], r), ai = _mm512_permutexvar_pd(first[stage], i);
            const __m512d br = _mm512_permutexvar_pd(second[stage], r), bi = _mm512_permutexvar_pd(second[stage], i);
            const __m512d vr = _mm512_sub_pd(_mm512_mul_pd(br, cosines[stage]), _mm512_mul_pd(bi, sines[stage]));
            const __m512d vi = _mm512_add_pd(_mm512_mul_pd(br, sines[stage]), _mm512_mul_pd(bi, cosines[stage]));
            r = _mm512_mask_blend_pd(differences[stage], _mm512_add_pd(ar, vr), _mm512_sub_pd(ar, vr));
            i = _mm512_mask_blend_pd(differences[stage], _mm512_add_pd(ai, vi), _mm512_sub_pd(ai, vi));
        }
        _mm512_storeu_pd(re + g, r);
        _mm512_storeu_pd(im + g, i);
    }
}
#pragma GCC diagnostic pop
#endif

// The transform of one frame whose values are in bit-reversed order.
void transformFrame(double* re, double* im, int nfft, const double* stageCos, const double* stageSin) {
#if ISA_X86
    if (nfft >= 8 && inference::instructionSet() == inference::InstructionSet::avx512) {
        firstThreeStages(re, im, nfft, stageCos, stageSin);
        inference::Dispatch<butterflies>::run(re, im, nfft, stageCos, stageSin, 8);
        return;
    }
#endif
    inference::Dispatch<butterflies>::run(re, im, nfft, stageCos, stageSin, 1);
}

}  // namespace

MelSettings MelSettings::fromConfig(const NemoConfig& config, const std::string& section) {
    const std::string p = section.empty() ? std::string() : section + ".";
    // Sizes are narrowed to int only once they fit: 2^32 + 512 is not 512.
    const auto size = [&](const std::string& key, int64_t value) {
        if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
            throw NemoFormatError("model_config.yaml: " + p + key + " is out of range");
        return static_cast<int>(value);
    };
    MelSettings s;
    s.sampleRate = size("sample_rate", config.integer(p + "sample_rate", config.integer("sample_rate", 16000)));
    if (s.sampleRate <= 0) throw NemoFormatError("model_config.yaml: " + p + "sample_rate must be positive");
    // NeMo truncates the products as Python's int() does, here once they are known to fit.
    const double windowSize = config.number(p + "window_size", 0.02);
    const double windowStride = config.number(p + "window_stride", 0.01);
    const auto samples = [&](double seconds) {
        const double n = seconds * s.sampleRate;
        if (!(n > -2147483648.0 && n < 2147483648.0))
            throw NemoFormatError("model_config.yaml: " + p + "window_size and window_stride are out of range");
        return static_cast<int>(n);
    };
    s.windowLength = samples(windowSize);
    s.hopLength = samples(windowStride);
    if (s.windowLength <= 0 || s.hopLength <= 0) {
        throw NemoFormatError("model_config.yaml: " + p + "window_size and window_stride must be positive");
    }
    if (config.has(p + "n_fft")) {
        s.nFFT = size("n_fft", config.integer(p + "n_fft"));
    } else {
        // Stops past the largest size accepted below, before the doubling could overflow.
        s.nFFT = 1;
        while (s.nFFT < s.windowLength && s.nFFT <= (1 << 16)) s.nFFT *= 2;
    }
    if (s.nFFT < s.windowLength || s.nFFT > (1 << 16)) {
        throw NemoFormatError("model_config.yaml: " + p + "n_fft does not fit the window");
    }
    // A size that is not a power of two takes a cos/sin basis of n_fft^2 doubles (32 MB at 2048).
    if ((s.nFFT & (s.nFFT - 1)) != 0 && s.nFFT > 2048) {
        throw NemoFormatError("model_config.yaml: " + p + "n_fft above 2048 must be a power of two");
    }
    s.melBins = size("features", config.integer(p + "features", 64));
    if (s.melBins <= 0) throw NemoFormatError("model_config.yaml: " + p + "features must be positive");
    // An absent key means NeMo's default; an explicit null switches pre-emphasis off.
    s.preemphasis = config.isNull(p + "preemph") ? 0.0 : config.number(p + "preemph", 0.97);
    s.magnitudePower = config.number(p + "mag_power", 2.0);
    s.log = config.boolean(p + "log", true);
    const std::string guardType = config.text(p + "log_zero_guard_type", "add");
    if (guardType != "add") {
        throw NemoFormatError("model_config.yaml: log_zero_guard_type " + guardType + " is not supported");
    }
    if (config.has(p + "log_zero_guard_value")) {
        try {
            s.logGuard = config.number(p + "log_zero_guard_value");
        } catch (const NemoFormatError&) {
            const std::string word = config.text(p + "log_zero_guard_value");
            if (word == "tiny") s.logGuard = std::numeric_limits<float>::min();
            else if (word == "eps") s.logGuard = std::numeric_limits<float>::epsilon();
            else throw NemoFormatError("model_config.yaml: log_zero_guard_value " + word + " is not supported");
        }
    }
    // NeMo's default is per_feature; an explicit null means none.
    const std::string normalize = config.isNull(p + "normalize") ? "None" : config.text(p + "normalize", "per_feature");
    if (normalize == "per_feature") s.normalization = FeatureNormalization::perFeature;
    else if (normalize == "None" || normalize == "none" || normalize == "NA" || normalize.empty())
        s.normalization = FeatureNormalization::none;
    else throw NemoFormatError("model_config.yaml: normalize " + normalize + " is not supported");
    s.padValue = static_cast<float>(config.number(p + "pad_value", 0.0));
    s.padTo = size("pad_to", config.integer(p + "pad_to", 16));
    if (config.integer(p + "frame_splicing", 1) != 1) {
        throw NemoFormatError("model_config.yaml: frame_splicing is not supported");
    }
    if (config.boolean(p + "exact_pad", false)) {
        throw NemoFormatError("model_config.yaml: exact_pad is not supported");
    }
    return s;
}

MelFrontEnd::MelFrontEnd(MelSettings settings, Tensor filterbank, Tensor window) : settings_(settings) {
    const int64_t bins = settings_.nFFT / 2 + 1;
    const auto& fs = filterbank.shape();
    const bool shapeOk = (fs.size() == 2 && fs[0] == settings_.melBins && fs[1] == bins) ||
                         (fs.size() == 3 && fs[0] == 1 && fs[1] == settings_.melBins && fs[2] == bins);
    if (!shapeOk) {
        throw NemoFormatError("The mel filterbank has shape " + filterbank.shapeText() + ", expected [1, " +
                              std::to_string(settings_.melBins) + ", " + std::to_string(bins) + "]");
    }
    if (window.rank() != 1 || window.dim(0) != settings_.windowLength) {
        throw NemoFormatError("The analysis window has shape " + window.shapeText() + ", expected [" +
                              std::to_string(settings_.windowLength) + "]");
    }
    Tensor own({settings_.melBins, bins});
    std::copy(filterbank.data(), filterbank.data() + own.size(), own.data());
    filterbank_ = own;
    // The transform runs in double precision: a radix-2 FFT when n_fft is a power of two (every
    // NeMo model), else a product with a cos/sin basis.
    const int nfft = settings_.nFFT;
    if ((nfft & (nfft - 1)) == 0) {
        int bits = 0;
        while ((1 << bits) < nfft) ++bits;
        bitReversed_.resize(static_cast<size_t>(nfft));
        for (int i = 0; i < nfft; ++i) {
            int r = 0;
            for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
            bitReversed_[static_cast<size_t>(i)] = r;
        }
        // Stage h (half-length h) uses the twiddles of k * nfft / (2h) for k < h.
        stageCos_.resize(static_cast<size_t>(nfft - 1));
        stageSin_.resize(static_cast<size_t>(nfft - 1));
        for (int h = 1; h < nfft; h <<= 1) {
            const int step = nfft / (2 * h);
            for (int k = 0; k < h; ++k) {
                stageCos_[static_cast<size_t>(h - 1 + k)] = std::cos(2.0 * pi * (k * step) / nfft);
                stageSin_[static_cast<size_t>(h - 1 + k)] = -std::sin(2.0 * pi * (k * step) / nfft);
            }
        }
    } else {
        basis_.resize(static_cast<size_t>(nfft * 2 * bins));
        for (int k = 0; k < nfft; ++k) {
            for (int64_t f = 0; f < bins; ++f) {
                const double angle = 2.0 * pi * static_cast<double>((static_cast<int64_t>(k) * f) % nfft) / nfft;
                basis_[static_cast<size_t>(k * 2 * bins + f)] = std::cos(angle);
                basis_[static_cast<size_t>(k * 2 * bins + bins + f)] = -std::sin(angle);
            }
        }
    }
    filterbankDouble_.assign(own.data(), own.data() + own.size());
    window_.assign(static_cast<size_t>(settings_.nFFT), 0.0);
    const int left = (settings_.nFFT - settings_.windowLength) / 2;
    for (int i = 0; i < settings_.windowLength; ++i) window_[static_cast<size_t>(left + i)] = window[i];
}

MelFrontEnd MelFrontEnd::fromCheckpoint(const MelSettings& settings, const inference::TorchCheckpoint& checkpoint,
                                        const std::string& prefix) {
    try {
        return MelFrontEnd(settings, checkpoint.get(prefix + "fb"), checkpoint.get(prefix + "window"));
    } catch (const inference::ModelFileError& e) {
        throw NemoFormatError(e.what());
    }
}

int64_t MelFrontEnd::frameCount(int64_t samples) const {
    if (samples <= 0) return 0;
    const int64_t padded = samples + 2 * (settings_.nFFT / 2) - settings_.nFFT;
    return padded < 0 ? 0 : padded / settings_.hopLength;
}

Tensor MelFrontEnd::logMel(inference::AudioSamples samples) const {
    const int64_t n = samples.size();
    const int64_t frames = frameCount(n);
    const int nfft = settings_.nFFT;
    const int64_t bins = nfft / 2 + 1;
    const int64_t mels = settings_.melBins;
    Tensor out({mels, frames});
    if (frames == 0) return out;

    const double k97 = settings_.preemphasis;

    const std::vector<double>& basis = basis_;
    const std::vector<double>& fb = filterbankDouble_;

    constexpr int64_t block = 1024;
    const int64_t rows = std::min(block, frames);
    std::vector<double> framed(basis.empty() ? 0 : static_cast<size_t>(rows * nfft));
    std::vector<double> spectrum(basis.empty() ? 0 : static_cast<size_t>(rows * 2 * bins));
    std::vector<double> power(static_cast<size_t>(rows * bins));
    std::vector<double> mel(static_cast<size_t>(mels * rows));
    const int64_t half = nfft / 2;
    const bool squareOnly = settings_.magnitudePower == 2.0;
    std::vector<float> converted;  // a block's samples as floats, when they are held in 16 bits
    for (int64_t t0 = 0; t0 < frames; t0 += block) {
        const int64_t count = std::min(block, frames - t0);
        // The samples this block's frames read, the one before them included (pre-emphasis).
        const int64_t low = std::max<int64_t>(0, t0 * settings_.hopLength - half - 1);
        const int64_t high = std::min<int64_t>(n, (t0 + count - 1) * settings_.hopLength - half + nfft);
        const float* in = samples.slice(low, high - low).floats(converted).data();
        // Pre-emphasis over the input only (computed as frames are cut); the centring pad is zeros.
        const auto x = [in, low, n, k97](int64_t j) -> double {
            if (j < 0 || j >= n) return 0.0;
            return j == 0 ? in[j - low] : in[j - low] - k97 * in[j - 1 - low];
        };
        const auto power1 = [&](double e) { return squareOnly ? e : std::pow(std::sqrt(e), settings_.magnitudePower); };
        if (!bitReversed_.empty()) {
            inference::parallelFor(count, 16, [&](int64_t first, int64_t last) {
                std::vector<double> re(static_cast<size_t>(nfft)), im(static_cast<size_t>(nfft));
                for (int64_t r = first; r < last; ++r) {
                    const int64_t start = (t0 + r) * settings_.hopLength - half;
                    for (int k = 0; k < nfft; ++k) {
                        const int64_t j = start + k;
                        const size_t at = static_cast<size_t>(bitReversed_[static_cast<size_t>(k)]);
                        re[at] = x(j) * window_[static_cast<size_t>(k)];
                        im[at] = 0.0;
                    }
                    transformFrame(re.data(), im.data(), nfft, stageCos_.data(), stageSin_.data());
                    double* pw = power.data() + r * bins;
                    for (int64_t f = 0; f < bins; ++f) pw[f] = power1(re[static_cast<size_t>(f)] * re[static_cast<size_t>(f)] + im[static_cast<size_t>(f)] * im[static_cast<size_t>(f)]);
                }
            });
        } else {
            inference::parallelFor(count, 16, [&](int64_t first, int64_t last) {
                for (int64_t r = first; r < last; ++r) {
                    const int64_t start = (t0 + r) * settings_.hopLength - half;
                    double* row = framed.data() + r * nfft;
                    for (int k = 0; k < nfft; ++k) {
                        const int64_t j = start + k;
                        row[k] = x(j) * window_[static_cast<size_t>(k)];
                    }
                }
            });
            inference::gemmDouble(false, false, count, 2 * bins, nfft, framed.data(), nfft, basis.data(), 2 * bins,
                                  spectrum.data(), 2 * bins);
            inference::parallelFor(count, 16, [&](int64_t first, int64_t last) {
                for (int64_t r = first; r < last; ++r) {
                    const double* sp = spectrum.data() + r * 2 * bins;
                    double* pw = power.data() + r * bins;
                    for (int64_t f = 0; f < bins; ++f) pw[f] = power1(sp[f] * sp[f] + sp[bins + f] * sp[bins + f]);
                }
            });
        }
        inference::gemmDouble(false, true, mels, count, bins, fb.data(), bins, power.data(), bins, mel.data(), count);
        for (int64_t m = 0; m < mels; ++m) {
            float* dst = out.data() + m * frames + t0;
            const double* src = mel.data() + m * count;
            for (int64_t r = 0; r < count; ++r) {
                dst[r] = static_cast<float>(settings_.log ? std::log(src[r] + settings_.logGuard) : src[r]);
            }
        }
    }
    return out;
}

void MelFrontEnd::normalize(Tensor& mel) const {
    if (settings_.normalization == FeatureNormalization::none || mel.rank() != 2) return;
    const int64_t rows = mel.dim(0);
    const int64_t frames = mel.dim(1);
    if (frames == 0) return;
    for (int64_t m = 0; m < rows; ++m) {
        float* row = mel.data() + m * frames;
        double sum = 0;
        for (int64_t t = 0; t < frames; ++t) sum += row[t];
        const double mean = sum / static_cast<double>(frames);
        double squares = 0;
        for (int64_t t = 0; t < frames; ++t) squares += (row[t] - mean) * (row[t] - mean);
        // One frame has no spread: NeMo turns the NaN into 0 before adding the guard.
        double sd = frames > 1 ? std::sqrt(squares / static_cast<double>(frames - 1)) : 0.0;
        sd += 1e-5;
        for (int64_t t = 0; t < frames; ++t) row[t] = static_cast<float>((row[t] - mean) / sd);
    }
}

Tensor MelFrontEnd::features(inference::AudioSamples samples) const {
    Tensor mel = logMel(samples);
    normalize(mel);
    return mel;
}

Tensor MelFrontEnd::padded(const Tensor& mel, int64_t frames) const {
    const int64_t rows = mel.dim(0);
    const int64_t have = mel.dim(1);
    const int64_t total = std::max(frames, have);
    Tensor out({rows, total});
    for (int64_t m = 0; m < rows; ++m) {
        std::copy(mel.data() + m * have, mel.data() + (m + 1) * have, out.data() + m * total);
        std::fill(out.data() + m * total + have, out.data() + (m + 1) * total, settings_.padValue);
    }
    return out;
}

}  // namespace platform::nemo
