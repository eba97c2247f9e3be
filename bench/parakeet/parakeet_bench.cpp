// Speed and memory of the Parakeet engine at the 0.6B sizes (v3) with random weights, against the
// same encoder in PyTorch on the same weights (OMP_WAIT_POLICY=PASSIVE) and against this machine's
// cblas_sgemm rate, all measured in this run.
//
//   parakeet_bench [--threads N] [--keep] [--model FILE.nemo --pytorch-seconds S]
//
// Prints parakeet_encoder_speed_vs_pytorch (a 30-s window), parakeet_encoder_gflops_vs_sgemm_peak,
// parakeet_rtf_10min (10 minutes of audio, processing seconds per audio second) and
// parakeet_peak_memory_over_float32_weights, with where the 10 minutes' time went.
//
// The figures depend on what else the machine runs, so the load average is printed before and after.

#include "bench/support/ProcessFacts.h"
#include "bench/support/ProductRate.h"
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

int measure(const fs::path& file, int threads) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is measured
    double sgemm = bestProductGflops();
    auto t0 = Clock::now();
    auto model = parakeet::loadModelFile(file);
    const double loadSeconds = seconds(t0, Clock::now());
    const auto& c = model->config;

    const std::vector<float> window = parakeet_test::speechLike(30.0, 4);
    inference::Tensor feats = model->frontEnd->features(window);
    const int frames = static_cast<int>(feats.dim(1));
    parakeet::EncoderWorkspace work;
    std::vector<inference::Tensor> out;
    model->encoder->encode({feats.data()}, {frames}, out, work);  // warm-up: pages in the weights
    double best = 1e30;
    for (int i = 0; i < 3; ++i) {
        auto s = Clock::now();
        model->encoder->encode({feats.data()}, {frames}, out, work);
        best = std::min(best, seconds(s, Clock::now()));
    }

    std::printf("load_seconds %.3f\n", loadSeconds);
    std::printf("encoder_seconds %.6f\n", best);
    std::printf("encoder_flops %.0f\n", encoderFlops(c, frames));

    // Ten minutes through the recognizer, then again with encoding and decoding timed apart.
    const std::vector<float> audio = parakeet_test::speechLike(600.0, 6);
    parakeet::Configuration configuration;
    configuration.threads = threads;
    parakeet::Recognizer recognizer(configuration, model);
    auto state = recognizer.makeDecoderState();
    auto r0 = Clock::now();
    const auto result = recognizer.transcribe(audio, *state);
    const double rtfSeconds = seconds(r0, Clock::now());
    std::printf("rtf_seconds %.3f\n", rtfSeconds);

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
    sgemm = std::max(sgemm, bestProductGflops());
    std::printf("sgemm_gflops %.1f\n", sgemm);
    return 0;
}

std::map<std::string, double> run(const std::string& command) { return kestu::bench::runForFigures(command, true); }

}  // namespace

int main(int argc, char** argv) {
    int threads = 8;
    bool keep = false;
    std::string modelFile;
    double pytorchSeconds = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--measure" && i + 2 < argc) {
            const fs::path file = argv[++i];
            const int t = std::atoi(argv[++i]);
            inference::setComputeThreads(t);
            return measure(file, t);
        }
        if (a == "--threads" && i + 1 < argc) threads = std::atoi(argv[++i]);
        if (a == "--keep") keep = true;
        if (a == "--model" && i + 1 < argc) modelFile = argv[++i];
        if (a == "--pytorch-seconds" && i + 1 < argc) pytorchSeconds = std::atof(argv[++i]);
    }
    inference::requireOpenMpBlas();
    std::printf("threads %d\nload_average_before %s\n", threads, loadAverage().c_str());
    std::fflush(stdout);

    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path root = fs::temp_directory_path() / ("kestu-parakeet-bench-" + std::to_string(::getpid()));
    if (modelFile.empty()) {
        const fs::path script = fs::path(KESTU_SOURCE_DIR) / "bench/parakeet/bench_pytorch.py";
        auto torch = run("OMP_WAIT_POLICY=PASSIVE /usr/bin/python3 " + script.string() + " " + root.string() + " " +
                         std::to_string(threads));
        pytorchSeconds = torch.count("encoder_seconds") ? torch["encoder_seconds"] : 0;
        modelFile = (root / "model.nemo").string();
    }
    // Both sides wait passively, which keeps a loaded machine from stalling every parallel step.
    auto ours = run("OMP_WAIT_POLICY=PASSIVE " + self.string() + " --measure " + modelFile + " " + std::to_string(threads));
    if (!keep) fs::remove_all(root);
    if (pytorchSeconds <= 0 || !ours.count("encoder_seconds") || !ours.count("sgemm_gflops")) {
        std::fprintf(stderr, "a measurement failed\n");
        return 1;
    }
    const double gflops = ours["encoder_flops"] / ours["encoder_seconds"] / 1e9;
    std::printf("load_average_after %s\n", loadAverage().c_str());
    std::printf("30-s window: encoder %.3f s (pytorch %.3f s), %.0f GFLOP/s, sgemm peak %.0f GFLOP/s\n",
                ours["encoder_seconds"], pytorchSeconds, gflops, ours["sgemm_gflops"]);
    std::printf("10 min: %.1f s, %.0f tokens; split run %.1f s: encoding %.1f s (%.0f%%), decoding %.1f s (%.0f%%)\n",
                ours["rtf_seconds"], ours["tokens"], ours["split_total_seconds"], ours["split_encode_seconds"],
                100 * ours["split_encode_seconds"] / ours["split_total_seconds"], ours["split_decode_seconds"],
                100 * ours["split_decode_seconds"] / ours["split_total_seconds"]);
    std::printf("parakeet_encoder_speed_vs_pytorch: %.2f\n", pytorchSeconds / ours["encoder_seconds"]);
    std::printf("parakeet_encoder_gflops_vs_sgemm_peak: %.2f\n", gflops / ours["sgemm_gflops"]);
    std::printf("parakeet_rtf_10min: %.4f\n", ours["rtf_seconds"] / 600.0);
    std::printf("parakeet_peak_memory_over_float32_weights: %.2f\n", ours["hwm_bytes"] / ours["float32_weight_bytes"]);
    return 0;
}
