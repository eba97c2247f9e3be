// Speed and memory of the Whisper engine at the real sizes of whisper-small and
// whisper-large-v3-turbo with random weights, against the same forward passes in PyTorch on the
// same weights and against this machine's cblas_sgemm rate, all measured in this run.
//
//   whisper_bench [--threads N] [--keep]
//
// Each size's ratios are printed as they are measured. The last lines give each ratio's lowest
// value over the two sizes (the goals hold only when they hold for both), with every size's value
// beside it: encoder_speed_vs_pytorch, encoder_gflops_vs_sgemm_peak, decoder_token_speed_vs_pytorch,
// and peak_memory_over_float32_weights (large-v3-turbo).
//
// The figures depend on what else the machine runs: OpenMP threads that wait by spinning slow
// every parallel step down when other processes hold some of the cores, so the load average is
// printed before and after.

#include "bench/support/ProcessFacts.h"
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
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/inference/Blas.h"
#include "platform/inference/SafeTensors.h"
#include "platform/whisper/WhisperModel.h"

namespace fs = std::filesystem;
using namespace platform;
using Clock = std::chrono::steady_clock;

using kestu::bench::loadAverage;
using kestu::bench::statusKb;

namespace {

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The fastest of several runs: the figure least disturbed by other work on a shared machine (both
// sides are measured the same way).
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// The lowest value of a ratio over the sizes, then every size's value.
struct Ratio {
    std::vector<std::pair<std::string, double>> bySize;
    void add(const std::string& size, double value) { bySize.emplace_back(size, value); }
    void print(const char* name) const {
        auto lowest = std::min_element(bySize.begin(), bySize.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
        std::string sizes;
        for (const auto& [size, value] : bySize) {
            char text[64];
            std::snprintf(text, sizeof text, "%s%s %.2f", sizes.empty() ? "" : ", ", size.c_str(), value);
            sizes += text;
        }
        std::printf("%s: %.2f (lowest of %s)\n", name, lowest->second, sizes.c_str());
    }
};

// The best cblas_sgemm rate of several runs. Measured in the process that runs the encoder, just
// before and after it, so that both figures see the same machine.
double sgemmGflops() {
    const int n = 3072;
    std::vector<float> a(static_cast<size_t>(n) * n, 0.5f), b(a.size(), 0.25f), c(a.size());
    double best = 0;
    for (int i = 0; i < 10; ++i) {
        auto t0 = Clock::now();
        inference::gemm(false, true, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(), n);
        best = std::max(best, 2.0 * n * n * n / seconds(t0, Clock::now()) / 1e9);
    }
    return best;
}

double encoderFlops(const whisper::WhisperConfig& c) {
    const double t = c.maxSourcePositions, d = c.dModel, f = c.encoderFfn;
    double flops = 2.0 * 2 * t * c.numMelBins * 3 * d + 2.0 * t * 3 * d * d;
    flops += c.encoderLayers * (4 * 2.0 * t * d * d + 2 * 2.0 * t * t * d + 2 * 2.0 * t * d * f);
    return flops;
}

// Child process: load, time and print "key value" lines.
int measure(const fs::path& folder) {
    double sgemm = sgemmGflops();  // its buffers are freed before the model's high-water mark is read
    auto t0 = Clock::now();
    auto model = whisper::WhisperModel::load(folder);
    const double loadSeconds = seconds(t0, Clock::now());
    const long hwmAfterLoad = statusKb("VmHWM:");
    const auto& c = model->config();
    const double weightBytes = static_cast<double>(inference::WeightStore::openFolder(folder).float32Bytes());

    std::mt19937 g(3);
    std::normal_distribution<float> nd(0.0f, 0.5f);
    std::vector<float> mel(static_cast<size_t>(c.numMelBins) * 2 * c.maxSourcePositions);
    for (auto& v : mel) v = nd(g);
    inference::Tensor enc;
    model->encode(mel.data(), enc);  // warm-up: pages in the weights
    std::vector<double> times;
    for (int i = 0; i < 3; ++i) {
        auto s = Clock::now();
        model->encode(mel.data(), enc);
        times.push_back(seconds(s, Clock::now()));
    }
    std::vector<int> tokens(120);
    for (auto& t : tokens) t = static_cast<int>(g() % 50000);
    auto state = model->newDecoderState();
    model->setEncoderOutput(state, enc);
    std::vector<float> logits(static_cast<size_t>(100) * c.vocabSize);
    model->decode(state, tokens.data(), 100, logits.data());
    std::vector<double> steps;
    for (int i = 100; i < 120; ++i) {
        auto s = Clock::now();
        model->decode(state, tokens.data() + i, 1, logits.data());
        steps.push_back(seconds(s, Clock::now()));
    }
    std::printf("load_seconds %.3f\n", loadSeconds);
    std::printf("encoder_seconds %.6f\n", fastest(times));
    std::printf("decoder_token_seconds %.6f\n", fastest(steps));
    std::printf("encoder_flops %.0f\n", encoderFlops(c));
    std::printf("float32_weight_bytes %.0f\n", weightBytes);
    std::printf("hwm_after_load_bytes %.0f\n", hwmAfterLoad * 1024.0);
    std::printf("hwm_after_use_bytes %.0f\n", statusKb("VmHWM:") * 1024.0);
    sgemm = std::max(sgemm, sgemmGflops());
    std::printf("sgemm_gflops %.1f\n", sgemm);
    return 0;
}

std::map<std::string, double> run(const std::string& command) {
    std::map<std::string, double> values;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return values;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        std::istringstream s(line);
        std::string key;
        double v;
        if (s >> key >> v) values[key] = v;
    }
    if (::pclose(p) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
    return values;
}

}  // namespace

int main(int argc, char** argv) {
    int threads = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--measure" && i + 1 < argc) {
            if (const char* t = std::getenv("KESTU_BENCH_THREADS")) inference::setComputeThreads(std::atoi(t));
            return measure(argv[++i]);
        }
        if (a == "--threads" && i + 1 < argc) threads = std::atoi(argv[++i]);
        if (a == "--keep") keep = true;
    }
    inference::requireOpenMpBlas();
    inference::setComputeThreads(threads);
    std::printf("threads %d\nload_average_before %s\n", threads, loadAverage().c_str());
    std::fflush(stdout);

    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path script = fs::path(KESTU_SOURCE_DIR) / "bench/whisper/bench_pytorch.py";
    const fs::path root = fs::temp_directory_path() / ("kestu-whisper-bench-" + std::to_string(::getpid()));
    struct Size {
        const char* name;
        const char* dtype;  // as published: small in float32, turbo in float16
    };
    Ratio encRatio, gflopsRatio, decRatio;
    double memoryRatio = 0;
    for (const Size& size : {Size{"small", "f32"}, Size{"large-v3-turbo", "f16"}}) {
        const fs::path folder = root / size.name;
        auto torch = run("/usr/bin/python3 " + script.string() + " " + size.name + " " + folder.string() + " " +
                         std::to_string(threads) + " " + size.dtype);
        auto ours = run("KESTU_BENCH_THREADS=" + std::to_string(threads) + " " + self.string() + " --measure " + folder.string());
        if (!keep) fs::remove_all(folder);
        if (!torch.count("encoder_seconds") || !ours.count("encoder_seconds") || !ours.count("sgemm_gflops")) {
            std::fprintf(stderr, "%s: a measurement failed\n", size.name);
            return 1;
        }
        const double enc = torch["encoder_seconds"] / ours["encoder_seconds"];
        const double gf = ours["encoder_flops"] / ours["encoder_seconds"] / 1e9;
        const double peak = ours["sgemm_gflops"];
        const double dec = torch["decoder_token_seconds"] / ours["decoder_token_seconds"];
        std::printf("%s: encoder %.3f s (pytorch %.3f s, %.0f GFLOP/s, sgemm %.0f GFLOP/s), decoder token %.2f ms (pytorch %.2f ms), "
                    "load %.2f s, float32 weights %.0f MB, peak memory after load %.0f MB, after use %.0f MB\n",
                    size.name, ours["encoder_seconds"], torch["encoder_seconds"], gf, peak, ours["decoder_token_seconds"] * 1e3,
                    torch["decoder_token_seconds"] * 1e3, ours["load_seconds"], ours["float32_weight_bytes"] / 1e6,
                    ours["hwm_after_load_bytes"] / 1e6, ours["hwm_after_use_bytes"] / 1e6);
        std::printf("%s_encoder_speed_vs_pytorch: %.2f\n%s_encoder_gflops_vs_sgemm_peak: %.2f\n"
                    "%s_decoder_token_speed_vs_pytorch: %.2f\n",
                    size.name, enc, size.name, gf / peak, size.name, dec);
        std::fflush(stdout);
        encRatio.add(size.name, enc);
        gflopsRatio.add(size.name, gf / peak);
        decRatio.add(size.name, dec);
        if (std::string(size.name) == "large-v3-turbo") {
            memoryRatio = std::max(ours["hwm_after_load_bytes"], ours["hwm_after_use_bytes"]) / ours["float32_weight_bytes"];
        }
    }
    if (!keep) fs::remove_all(root);
    std::printf("load_average_after %s\n", loadAverage().c_str());
    encRatio.print("encoder_speed_vs_pytorch");
    gflopsRatio.print("encoder_gflops_vs_sgemm_peak");
    decRatio.print("decoder_token_speed_vs_pytorch");
    std::printf("peak_memory_over_float32_weights: %.2f\n", memoryRatio);
    return 0;
}
