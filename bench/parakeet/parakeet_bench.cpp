// Speed and memory of the Parakeet engine at the 0.6B sizes (v3) with random weights, against the
// same encoder in PyTorch on the same weights (OMP_WAIT_POLICY=PASSIVE) and against this machine's
// cblas_sgemm rate, all measured in this run.
//
//   parakeet_bench [--threads N] [--keep] [--model FILE.nemo --pytorch-seconds S --pytorch-int8-seconds S]
//
// The model's encoder is measured in float32 and with its products in 8 bits (the 8-bit file made
// from the archive first, as a download makes it), each in a process of its own, then both in one
// process taking turns. Prints parakeet_encoder_speed_vs_pytorch (float32, a 30-s window),
// parakeet_encoder_gflops_vs_sgemm_peak, parakeet_float32_rtf_10min and
// parakeet_peak_memory_over_float32_weights for float32, then parakeet_int8_encoder_speed_vs_float32
// (a two-minute input, its four 30-s windows in one batch as the engine runs them: the median ratio
// of rounds that time the two one after the other) and parakeet_int8_encoder_speed_vs_pytorch_int8
// (the best times of that input; PyTorch's dynamically quantised encoder takes the windows one
// after the other), parakeet_rtf_10min (10 minutes of
// audio in 8 bits, processing seconds per audio second), parakeet_peak_memory_over_int8_weights
// (resident peak over the bytes of the 8-bit encoder and the float32 prediction network and joint)
// and parakeet_int8_token_agreement (1 - edit distance / length of the 10 minutes' tokens against
// float32's), with where the 10 minutes' time went.
//
// The figures depend on what else the machine runs, so the load average is printed before and after.

#include "bench/support/ProcessFacts.h"
#include "bench/support/ProductRate.h"
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/inference/Blas.h"
#include "platform/parakeet/ParakeetEncoderFile.h"
#include "platform/parakeet/ParakeetModel.h"
#include "platform/parakeet/ParakeetRecognizer.h"
#include "platform/parakeet/ParakeetWindows.h"
#include "ParakeetTestSupport.h"

namespace fs = std::filesystem;
using namespace platform;
using Clock = std::chrono::steady_clock;

using kestu::bench::bestProductGflops;
using kestu::bench::loadAverage;
using kestu::bench::statusKb;

namespace {

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Multiply-adds (x2) of the encoder over `melFrames` frames, as this engine computes them.
double encoderFlops(const parakeet::ParakeetConfig& c, int melFrames) {
    const double C = c.subsamplingChannels, d = c.dModel, K = c.convKernel;
    double h = melFrames, w = c.melBins, flops = 0;
    auto half = [](double n) { return static_cast<double>((static_cast<int64_t>(n) - 1) / 2 + 1); };
    h = half(h);
    w = half(w);
    flops += 2.0 * C * h * w * 9;
    for (int s = 1; s < c.subsamplingStages(); ++s) {
        h = half(h);
        w = half(w);
        flops += 2.0 * C * h * w * 9 + 2.0 * C * C * h * w;
    }
    const double T = h;
    flops += 2.0 * T * C * w * d;
    const double ff = d * c.ffExpansion;
    double layer = 2 * (2.0 * T * d * ff * 2);               // two feed-forward modules
    layer += 4 * 2.0 * T * d * d + 2.0 * (2 * T - 1) * d * d;  // q, k, v, out and the positions
    layer += 2.0 * T * T * d + 2.0 * T * (T + 63) * d + 2.0 * T * T * d;  // scores and values
    layer += 2.0 * T * d * 2 * d + 2.0 * T * d * K + 2.0 * T * d * d;     // convolution module
    return flops + c.layers * layer;
}

// Times encoding and decoding apart, around the recognizer's own window source.
class TimedWindows : public parakeet::WindowSource {
public:
    explicit TimedWindows(parakeet::WindowSource& inner) : inner_(inner) {}
    void encode(const std::vector<parakeet::Window>& w) override {
        auto t0 = Clock::now();
        inner_.encode(w);
        encodeSeconds += seconds(t0, Clock::now());
    }
    int64_t frames(size_t i) const override { return inner_.frames(i); }
    std::vector<parakeet::TdtToken> decode(size_t i, int64_t from, int64_t to, parakeet::TdtState& s) override {
        auto t0 = Clock::now();
        auto out = inner_.decode(i, from, to, s);
        decodeSeconds += seconds(t0, Clock::now());
        return out;
    }
    double encodeSeconds = 0, decodeSeconds = 0;

private:
    parakeet::WindowSource& inner_;
};

// The four 30-s windows of a two-minute input, featurised each alone, as the engine encodes them
// in one batch.
std::vector<inference::Tensor> twoMinuteWindows(const parakeet::LoadedModel& model) {
    const std::vector<float> audio = parakeet_test::speechLike(120.0, 7);
    std::vector<inference::Tensor> feats;
    for (size_t i = 0; i < 4; ++i) {
        feats.push_back(model.frontEnd->features(std::span<const float>(audio).subspan(i * 480000, 480000)));
    }
    return feats;
}

// Measures one precision in a process of its own (its peak memory is its own): loading, a 30-s
// window, ten minutes through the recognizer and then split into encoding and decoding. Token ids
// go to `work`/tokens-<precision>.txt.
int measure(const fs::path& file, int threads, bool int8, const fs::path& work) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is measured
    double sgemm = int8 ? 0 : bestProductGflops();
    auto t0 = Clock::now();
    auto model = int8 ? parakeet::loadModelFile(file, fs::path(file).replace_filename("model.encoder-int8"))
                      : parakeet::loadModelFile(file);
    const double loadSeconds = seconds(t0, Clock::now());
    const auto& c = model->config;
    std::printf("load_seconds %.3f\n", loadSeconds);
    std::printf("quantised %d\n", model->encoder->quantised() ? 1 : 0);
    std::printf("weight_bytes %.0f\n", static_cast<double>(model->weightBytes));

    {  // The benchmark's own buffers go before the ten minutes, whose peak memory is the engine's.
    parakeet::EncoderWorkspace workspace;
    std::vector<inference::Tensor> out;
    {
        const std::vector<float> window = parakeet_test::speechLike(30.0, 4);
        inference::Tensor feats = model->frontEnd->features(window);
        const int frames = static_cast<int>(feats.dim(1));
        model->encoder->encode({feats.data()}, {frames}, out, workspace);  // warm-up: pages in the weights
        double best = 1e30;
        for (int i = 0; i < 3; ++i) {
            auto s = Clock::now();
            model->encoder->encode({feats.data()}, {frames}, out, workspace);
            best = std::min(best, seconds(s, Clock::now()));
        }
        std::printf("encoder_seconds %.6f\n", best);
        std::printf("encoder_flops %.0f\n", encoderFlops(c, frames));
    }
    }

    // Ten minutes through the recognizer, then again with encoding and decoding timed apart. The
    // resident peak is that of these runs (the model's weights are resident from the start).
    const std::vector<float> audio = parakeet_test::speechLike(600.0, 6);
    if (!kestu::bench::resetResidentPeak()) std::fprintf(stderr, "the resident peak could not be reset\n");
    parakeet::Configuration configuration;
    configuration.threads = threads;
    parakeet::Recognizer recognizer(configuration, model);
    auto state = recognizer.makeDecoderState();
    auto r0 = Clock::now();
    const auto result = recognizer.transcribe(audio, *state);
    const double rtfSeconds = seconds(r0, Clock::now());
    std::printf("rtf_seconds %.3f\n", rtfSeconds);
    {
        std::ofstream tokens(work / (int8 ? "tokens-int8.txt" : "tokens-float32.txt"));
        for (const auto& t : result.tokenTimings) tokens << t.tokenID << "\n";
    }

    parakeet::NetworkWindows source(*model, audio, true);
    TimedWindows timed(source);
    parakeet::WindowSettings ws;
    ws.gridSamples = c.samplesPerEncoderFrame();
    parakeet::TdtState tdt = model->decoder->initialState();
    auto s0 = Clock::now();
    const auto tokens = parakeet::decodeInWindows(static_cast<int64_t>(audio.size()), ws, timed, tdt);
    const double splitSeconds = seconds(s0, Clock::now());

    std::printf("tokens %zu\n", result.tokenTimings.size());
    std::printf("split_total_seconds %.3f\n", splitSeconds);
    std::printf("split_encode_seconds %.3f\n", timed.encodeSeconds);
    std::printf("split_decode_seconds %.3f\n", timed.decodeSeconds);
    std::printf("split_tokens %zu\n", tokens.size());
    std::printf("float32_weight_bytes %.0f\n", static_cast<double>(model->float32WeightBytes));
    std::printf("hwm_bytes %.0f\n", statusKb("VmHWM:") * 1024.0);
    if (!int8) std::printf("sgemm_gflops %.1f\n", std::max(sgemm, bestProductGflops()));
    return 0;
}

// The two-minute batch with the encoder in float32 and in 8 bits, in one process, the two timed
// one after the other in rounds (each round's order swapped), so that both meet the same load: the
// median of the rounds' ratios, the best time of each, and the 8-bit output's error.
int compare(const fs::path& file) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const auto float32 = parakeet::loadModelFile(file);
    const auto int8 = parakeet::loadModelFile(file, fs::path(file).replace_filename("model.encoder-int8"));
    const std::vector<inference::Tensor> feats = twoMinuteWindows(*float32);
    std::vector<const float*> mels;
    std::vector<int> frames;
    for (const auto& f : feats) {
        mels.push_back(f.data());
        frames.push_back(static_cast<int>(f.dim(1)));
    }
    parakeet::EncoderWorkspace workspace;
    std::vector<inference::Tensor> a, b;
    float32->encoder->encode(mels, frames, a, workspace);  // warm-up: pages in the weights
    int8->encoder->encode(mels, frames, b, workspace);
    double e = 0, v = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        for (int64_t j = 0; j < a[i].size(); ++j) {
            e += (static_cast<double>(b[i][j]) - a[i][j]) * (static_cast<double>(b[i][j]) - a[i][j]);
            v += static_cast<double>(a[i][j]) * a[i][j];
        }
    }
    std::printf("encoder_relative_rms %.5f\n", std::sqrt(e / v));
    std::vector<double> ratios;
    double bestFloat32 = 1e30, bestInt8 = 1e30;
    for (int round = 0; round < 7; ++round) {
        double t[2] = {0, 0};
        for (int k = 0; k < 2; ++k) {
            const bool eight = (k == 0) == (round % 2 == 1);
            auto s0 = Clock::now();
            (eight ? int8 : float32)->encoder->encode(mels, frames, eight ? b : a, workspace);
            t[eight ? 1 : 0] = seconds(s0, Clock::now());
        }
        ratios.push_back(t[0] / t[1]);
        bestFloat32 = std::min(bestFloat32, t[0]);
        bestInt8 = std::min(bestInt8, t[1]);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("encoder_2min_float32_seconds %.6f\n", bestFloat32);
    std::printf("encoder_2min_int8_seconds %.6f\n", bestInt8);
    std::printf("encoder_2min_ratio_median %.4f\n", ratios[ratios.size() / 2]);
    std::printf("encoder_2min_ratio_min %.4f\n", ratios.front());
    std::printf("encoder_2min_ratio_max %.4f\n", ratios.back());
    return 0;
}

std::vector<int> readTokens(const fs::path& file) {
    std::ifstream in(file);
    std::vector<int> ids;
    for (int id; in >> id;) ids.push_back(id);
    return ids;
}

// 1 - (edit distance / length of the reference).
double agreement(const std::vector<int>& reference, const std::vector<int>& other) {
    if (reference.empty()) return other.empty() ? 1.0 : 0.0;
    std::vector<size_t> previous(other.size() + 1), current(other.size() + 1);
    for (size_t j = 0; j <= other.size(); ++j) previous[j] = j;
    for (size_t i = 1; i <= reference.size(); ++i) {
        current[0] = i;
        for (size_t j = 1; j <= other.size(); ++j) {
            const size_t substitute = previous[j - 1] + (reference[i - 1] == other[j - 1] ? 0 : 1);
            current[j] = std::min({substitute, previous[j] + 1, current[j - 1] + 1});
        }
        std::swap(previous, current);
    }
    return 1.0 - static_cast<double>(previous[other.size()]) / static_cast<double>(reference.size());
}

std::map<std::string, double> run(const std::string& command) { return kestu::bench::runForFigures(command, true); }

}  // namespace

int main(int argc, char** argv) {
    int threads = 8;
    bool keep = false;
    std::string modelFile;
    double pytorchSeconds = 0, pytorchInt8Seconds = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--measure" && i + 4 < argc) {
            const fs::path file = argv[++i];
            const int t = std::atoi(argv[++i]);
            const bool int8 = std::string(argv[++i]) == "int8";
            const fs::path work = argv[++i];
            inference::setComputeThreads(t);
            return measure(file, t, int8, work);
        }
        if (a == "--compare" && i + 2 < argc) {
            const fs::path file = argv[++i];
            inference::setComputeThreads(std::atoi(argv[++i]));
            return compare(file);
        }
        if (a == "--prepare" && i + 1 < argc) {
            const fs::path file = argv[++i];
            auto t0 = Clock::now();
            parakeet::writeEncoderFile(file, fs::path(file).replace_filename("model.encoder-int8"));
            std::printf("prepare_seconds %.3f\n", seconds(t0, Clock::now()));
            return 0;
        }
        if (a == "--threads" && i + 1 < argc) threads = std::atoi(argv[++i]);
        if (a == "--keep") keep = true;
        if (a == "--model" && i + 1 < argc) modelFile = argv[++i];
        if (a == "--pytorch-seconds" && i + 1 < argc) pytorchSeconds = std::atof(argv[++i]);
        if (a == "--pytorch-int8-seconds" && i + 1 < argc) pytorchInt8Seconds = std::atof(argv[++i]);
    }
    inference::requireOpenMpBlas();
    std::printf("threads %d\nload_average_before %s\n", threads, loadAverage().c_str());
    std::fflush(stdout);

    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path root = fs::temp_directory_path() / ("kestu-parakeet-bench-" + std::to_string(::getpid()));
    fs::create_directories(root);
    if (modelFile.empty()) {
        const fs::path script = fs::path(KESTU_SOURCE_DIR) / "bench/parakeet/bench_pytorch.py";
        auto torch = run("OMP_WAIT_POLICY=PASSIVE /usr/bin/python3 " + script.string() + " " + root.string() + " " +
                         std::to_string(threads));
        pytorchSeconds = torch.count("encoder_seconds") ? torch["encoder_seconds"] : 0;
        pytorchInt8Seconds = torch.count("int8_encoder_2min_seconds") ? torch["int8_encoder_2min_seconds"] : 0;
        modelFile = (root / "model.nemo").string();
    }
    // The 8-bit encoder is made as a download makes it, in a process of its own.
    run(self.string() + " --prepare " + modelFile);
    // Both sides wait passively, which keeps a loaded machine from stalling every parallel step.
    const std::string measureCommand = "OMP_WAIT_POLICY=PASSIVE " + self.string() + " --measure " + modelFile + " " +
                                       std::to_string(threads);
    std::printf("--- float32\n");
    auto ours = run(measureCommand + " float32 " + root.string());
    std::printf("--- int8\n");
    auto eight = run(measureCommand + " int8 " + root.string());
    std::printf("--- float32 and int8, two minutes in rounds\n");
    auto both = run("OMP_WAIT_POLICY=PASSIVE " + self.string() + " --compare " + modelFile + " " + std::to_string(threads));
    const double tokenAgreement = agreement(readTokens(root / "tokens-float32.txt"), readTokens(root / "tokens-int8.txt"));
    if (!keep) fs::remove_all(root);
    if (pytorchSeconds <= 0 || !ours.count("encoder_seconds") || !ours.count("sgemm_gflops") ||
        !eight.count("hwm_bytes") || !both.count("encoder_2min_ratio_median")) {
        std::fprintf(stderr, "a measurement failed\n");
        return 1;
    }
    const double gflops = ours["encoder_flops"] / ours["encoder_seconds"] / 1e9;
    std::printf("load_average_after %s\n", loadAverage().c_str());
    std::printf("30-s window: encoder %.3f s float32 (pytorch %.3f s), %.3f s int8; float32 %.0f GFLOP/s, sgemm peak %.0f GFLOP/s\n",
                ours["encoder_seconds"], pytorchSeconds, eight["encoder_seconds"], gflops, ours["sgemm_gflops"]);
    std::printf("2 min in one batch of four windows: encoder %.3f s float32, %.3f s int8 at best (pytorch int8 %.3f s); "
                "float32 / int8 in rounds: median %.2f, range %.2f to %.2f\n",
                both["encoder_2min_float32_seconds"], both["encoder_2min_int8_seconds"], pytorchInt8Seconds,
                both["encoder_2min_ratio_median"], both["encoder_2min_ratio_min"], both["encoder_2min_ratio_max"]);
    for (auto* figures : {&ours, &eight}) {
        auto& f = *figures;
        std::printf("10 min %s: %.1f s, %.0f tokens; split run %.1f s: encoding %.1f s (%.0f%%), decoding %.1f s (%.0f%%)\n",
                    figures == &ours ? "float32" : "int8", f["rtf_seconds"], f["tokens"], f["split_total_seconds"],
                    f["split_encode_seconds"], 100 * f["split_encode_seconds"] / f["split_total_seconds"],
                    f["split_decode_seconds"], 100 * f["split_decode_seconds"] / f["split_total_seconds"]);
    }
    std::printf("int8 encoder output against float32 (2 min): relative RMS error %.4f\n", both["encoder_relative_rms"]);
    std::printf("parakeet_encoder_speed_vs_pytorch: %.2f\n", pytorchSeconds / ours["encoder_seconds"]);
    std::printf("parakeet_encoder_gflops_vs_sgemm_peak: %.2f\n", gflops / ours["sgemm_gflops"]);
    std::printf("parakeet_float32_rtf_10min: %.4f\n", ours["rtf_seconds"] / 600.0);
    std::printf("parakeet_peak_memory_over_float32_weights: %.2f\n", ours["hwm_bytes"] / ours["float32_weight_bytes"]);
    std::printf("parakeet_int8_encoder_speed_vs_float32: %.2f\n", both["encoder_2min_ratio_median"]);
    if (pytorchInt8Seconds > 0) {
        std::printf("parakeet_int8_encoder_speed_vs_pytorch_int8: %.2f\n", pytorchInt8Seconds / both["encoder_2min_int8_seconds"]);
    }
    std::printf("parakeet_rtf_10min: %.4f\n", eight["rtf_seconds"] / 600.0);
    std::printf("parakeet_peak_memory_over_int8_weights: %.2f\n", eight["hwm_bytes"] / eight["weight_bytes"]);
    std::printf("parakeet_int8_token_agreement: %.4f\n", tokenAgreement);
    return 0;
}
