// Speed and memory of the Whisper engine at the real sizes of whisper-small and
// whisper-large-v3-turbo with random weights, against the same forward passes in PyTorch and in
// ONNX Runtime on the same weights, and against the best float32 rate of the matrix-product kernels
// on this machine, all measured in this run.
//
//   whisper_bench [--threads N] [--keep] [--no-onnxruntime] [--no-pytorch] [--size small|large-v3-turbo]
//
// --no-pytorch leaves out the PyTorch peer (its OpenMP pool collapses on a busy machine and can take
// many minutes); --size measures one size only.
//
// The ONNX Runtime peer (npm onnxruntime-node, CPU provider, full graph optimisation) is installed
// by bench/whisper/install-onnxruntime.sh into a cache folder, and the graphs are exported once per
// size by bench/whisper/export_onnx.py (torch.onnx.export) into the same cache.
//
// Each size's ratios are printed as they are measured. The last lines give each ratio's lowest (or,
// for the loaded ratio, highest) value over the two sizes, with every size's value beside it:
// encoder_speed_vs_onnxruntime, decoder_token_speed_vs_onnxruntime, decoder_token_loaded_over_idle
// (median token time beside two processes each busy on one core, over the idle median),
// encoder_gflops_vs_fp32_peak, the PyTorch ratios, and peak_memory_over_float32_weights.
//
// The figures depend on what else the machine runs, so the load average is printed before and
// after; compare figures of one run.

#include "bench/support/ProcessFacts.h"
#include "bench/support/ProductRate.h"
#include <signal.h>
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
#include "platform/inference/ComputePool.h"
#include "platform/inference/SafeTensors.h"
#include "platform/whisper/WhisperModel.h"

namespace fs = std::filesystem;
using namespace platform;
using Clock = std::chrono::steady_clock;

using kestu::bench::bestProductGflops;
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
    void print(const char* name, bool highest = false) const {
        if (bySize.empty()) return;
        auto lowest = std::min_element(bySize.begin(), bySize.end(), [&](const auto& a, const auto& b) {
            return highest ? a.second > b.second : a.second < b.second;
        });
        std::string sizes;
        for (const auto& [size, value] : bySize) {
            char text[64];
            std::snprintf(text, sizeof text, "%s%s %.2f", sizes.empty() ? "" : ", ", size.c_str(), value);
            sizes += text;
        }
        std::printf("%s: %.2f (%s of %s)\n", name, lowest->second, highest ? "highest" : "lowest", sizes.c_str());
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Processes that each keep one core busy, as a video call or a browser would, until ended by their
// id (or after two minutes at most).
class BusyProcesses {
public:
    explicit BusyProcesses(int count) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                const auto end = Clock::now() + std::chrono::minutes(2);
                volatile unsigned long spin = 0;
                while (Clock::now() < end) {
                    for (int k = 0; k < 100000; ++k) spin = spin + 1;
                }
                ::_exit(0);
            }
            if (pid > 0) pids_.push_back(pid);
        }
        ::usleep(200000);  // let the scheduler place them
    }
    ~BusyProcesses() {
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    BusyProcesses(const BusyProcesses&) = delete;
    BusyProcesses& operator=(const BusyProcesses&) = delete;

private:
    std::vector<pid_t> pids_;
};

double encoderFlops(const whisper::WhisperConfig& c) {
    const double t = c.maxSourcePositions, d = c.dModel, f = c.encoderFfn;
    double flops = 2.0 * 2 * t * c.numMelBins * 3 * d + 2.0 * t * 3 * d * d;
    flops += c.encoderLayers * (4 * 2.0 * t * d * d + 2 * 2.0 * t * t * d + 2 * 2.0 * t * d * f);
    return flops;
}

// Child process: load, time and print "key value" lines.
int measure(const fs::path& folder) {
    double sgemm = bestProductGflops();  // its buffers are freed before the model's high-water mark is read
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
    // Token steps after 100 cached positions, from a fresh cache each time so that every run sees the same.
    const auto tokenSteps = [&] {
        state.reset();
        model->decode(state, tokens.data(), 100, logits.data());
        std::vector<double> steps;
        for (int i = 100; i < 120; ++i) {
            auto s = Clock::now();
            model->decode(state, tokens.data() + i, 1, logits.data());
            steps.push_back(seconds(s, Clock::now()));
        }
        return steps;
    };
    tokenSteps();  // warm-up
    // Idle and loaded rounds alternate, so that a change in what else the machine runs falls on both
    // halves of the loaded-over-idle ratio rather than on one.
    std::vector<double> steps, loadedSteps;
    for (int round = 0; round < 3; ++round) {
        const std::vector<double> idle = tokenSteps();
        steps.insert(steps.end(), idle.begin(), idle.end());
        BusyProcesses busy(2);
        const std::vector<double> loaded = tokenSteps();
        loadedSteps.insert(loadedSteps.end(), loaded.begin(), loaded.end());
    }
    std::printf("load_seconds %.3f\n", loadSeconds);
    std::printf("encoder_seconds %.6f\n", fastest(times));
    std::printf("decoder_token_seconds %.6f\n", fastest(steps));
    std::printf("decoder_token_median_seconds %.6f\n", median(steps));
    std::printf("decoder_token_loaded_median_seconds %.6f\n", median(loadedSteps));
    std::printf("encoder_flops %.0f\n", encoderFlops(c));
    std::printf("float32_weight_bytes %.0f\n", weightBytes);
    std::printf("hwm_after_load_bytes %.0f\n", hwmAfterLoad * 1024.0);
    std::printf("hwm_after_use_bytes %.0f\n", statusKb("VmHWM:") * 1024.0);
    sgemm = std::max(sgemm, bestProductGflops());
    std::printf("sgemm_gflops %.1f\n", sgemm);
    return 0;
}

std::map<std::string, double> run(const std::string& command) { return kestu::bench::runForFigures(command, false); }

std::string cacheHome() {
    if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x) return x;
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "/tmp") + "/.cache";
}

}  // namespace

int main(int argc, char** argv) {
    int threads = inference::availableCores();
    bool keep = false, onnxruntime = true, pytorch = true;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--measure" && i + 1 < argc) {
            if (const char* t = std::getenv("KESTU_BENCH_THREADS")) inference::setComputeThreads(std::atoi(t));
            return measure(argv[++i]);
        }
        if (a == "--threads" && i + 1 < argc) threads = std::atoi(argv[++i]);
        if (a == "--keep") keep = true;
        if (a == "--no-onnxruntime") onnxruntime = false;
        if (a == "--no-pytorch") pytorch = false;
        if (a == "--size" && i + 1 < argc) only = argv[++i];
    }
    inference::requireComputeBackend();
    inference::setComputeThreads(threads);
    const inference::BlasInfo info = inference::blasInfo();
    std::printf("threads %d\nproducts %s (%s)\nload_average_before %s\n", threads, info.gemmLibrary.c_str(),
                info.isa.c_str(), loadAverage().c_str());
    std::fflush(stdout);

    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path here = fs::path(KESTU_SOURCE_DIR) / "bench/whisper";
    const fs::path root = fs::temp_directory_path() / ("kestu-whisper-bench-" + std::to_string(::getpid()));
    const fs::path cache = fs::path(cacheHome()) / "kestu-bench";
    std::string ortFolder;
    if (onnxruntime) {
        FILE* p = ::popen((here / "install-onnxruntime.sh").string().c_str(), "r");
        char line[4096] = {0};
        while (p && std::fgets(line, sizeof line, p)) ortFolder = line;
        if (!p || ::pclose(p) != 0 || ortFolder.empty()) {
            std::fprintf(stderr, "ONNX Runtime could not be installed; run with --no-onnxruntime to leave it out\n");
            return 1;
        }
        ortFolder.erase(ortFolder.find_last_not_of("\n") + 1);
    }
    struct Size {
        const char* name;
        const char* dtype;  // as published: small in float32, turbo in float16
        int mels, d, decoderLayers;
    };
    Ratio encRatio, gflopsRatio, decRatio, encOrt, decOrt, loadedRatio, ortLoadedRatio;
    double memoryRatio = 0;
    for (const Size& size : {Size{"small", "f32", 80, 768, 12}, Size{"large-v3-turbo", "f16", 128, 1280, 4}}) {
        if (!only.empty() && only != size.name) continue;
        const fs::path folder = root / size.name;
        // The PyTorch script also writes the model folder; without its timings it only writes.
        auto torch = run("/usr/bin/python3 " + (here / "bench_pytorch.py").string() + " " + size.name + " " +
                         folder.string() + " " + std::to_string(threads) + " " + size.dtype + (pytorch ? "" : " write-only"));
        auto ours = run("KESTU_BENCH_THREADS=" + std::to_string(threads) + " " + self.string() + " --measure " + folder.string());
        if (!keep) fs::remove_all(folder);
        if ((pytorch && !torch.count("encoder_seconds")) || !ours.count("encoder_seconds") || !ours.count("sgemm_gflops")) {
            std::fprintf(stderr, "%s: a measurement failed\n", size.name);
            return 1;
        }
        std::map<std::string, double> ort;
        if (onnxruntime) {
            // Exported once per size into the cache: the export takes minutes.
            const fs::path graphs = cache / ("whisper-onnx-" + std::string(size.name) + "-" + size.dtype);
            if (!fs::exists(graphs / "decoder_step.onnx")) {
                run("/usr/bin/python3 " + (here / "export_onnx.py").string() + " " + size.name + " " + size.dtype + " " +
                    graphs.string() + " 2>/dev/null");
            }
            ort = run("node " + (here / "onnxruntime_peer.mjs").string() + " " + ortFolder + " " + graphs.string() + " " +
                      std::to_string(threads) + " " + std::to_string(size.mels) + " " + std::to_string(size.d) + " " +
                      std::to_string(size.decoderLayers));
            if (!ort.count("decoder_token_loaded_median_seconds")) {
                std::fprintf(stderr, "%s: the ONNX Runtime measurement failed\n", size.name);
                return 1;
            }
        }
        const double enc = torch["encoder_seconds"] / ours["encoder_seconds"];
        const double gf = ours["encoder_flops"] / ours["encoder_seconds"] / 1e9;
        const double peak = ours["sgemm_gflops"];
        const double dec = torch["decoder_token_seconds"] / ours["decoder_token_seconds"];
        const double loaded = ours["decoder_token_loaded_median_seconds"] / ours["decoder_token_median_seconds"];
        std::printf("%s: encoder %.3f s (pytorch %.3f s, %.0f GFLOP/s, kernels' best %.0f GFLOP/s), decoder token %.2f ms "
                    "(pytorch %.2f ms), token median idle %.2f ms, beside two busy processes %.2f ms, "
                    "load %.2f s, float32 weights %.0f MB, peak memory after load %.0f MB, after use %.0f MB\n",
                    size.name, ours["encoder_seconds"], torch["encoder_seconds"], gf, peak, ours["decoder_token_seconds"] * 1e3,
                    torch["decoder_token_seconds"] * 1e3, ours["decoder_token_median_seconds"] * 1e3,
                    ours["decoder_token_loaded_median_seconds"] * 1e3, ours["load_seconds"],
                    ours["float32_weight_bytes"] / 1e6, ours["hwm_after_load_bytes"] / 1e6, ours["hwm_after_use_bytes"] / 1e6);
        if (onnxruntime) {
            std::printf("%s: onnxruntime encoder %.3f s, decoder token %.2f ms, token median idle %.2f ms, beside two busy "
                        "processes %.2f ms\n",
                        size.name, ort["encoder_seconds"], ort["decoder_token_seconds"] * 1e3,
                        ort["decoder_token_median_seconds"] * 1e3, ort["decoder_token_loaded_median_seconds"] * 1e3);
            const double e = ort["encoder_seconds"] / ours["encoder_seconds"];
            const double t = ort["decoder_token_seconds"] / ours["decoder_token_seconds"];
            std::printf("%s_encoder_speed_vs_onnxruntime: %.2f\n%s_decoder_token_speed_vs_onnxruntime: %.2f\n", size.name, e,
                        size.name, t);
            encOrt.add(size.name, e);
            decOrt.add(size.name, t);
            ortLoadedRatio.add(size.name, ort["decoder_token_loaded_median_seconds"] / ort["decoder_token_median_seconds"]);
        }
        std::printf("%s_decoder_token_loaded_over_idle: %.2f\n%s_encoder_gflops_vs_fp32_peak: %.2f\n", size.name, loaded,
                    size.name, gf / peak);
        if (pytorch) {
            std::printf("%s_encoder_speed_vs_pytorch: %.2f\n%s_decoder_token_speed_vs_pytorch: %.2f\n", size.name, enc,
                        size.name, dec);
            encRatio.add(size.name, enc);
            decRatio.add(size.name, dec);
        }
        std::fflush(stdout);
        gflopsRatio.add(size.name, gf / peak);
        loadedRatio.add(size.name, loaded);
        if (std::string(size.name) == "large-v3-turbo") {
            memoryRatio = std::max(ours["hwm_after_load_bytes"], ours["hwm_after_use_bytes"]) / ours["float32_weight_bytes"];
        }
    }
    if (!keep) fs::remove_all(root);
    std::printf("load_average_after %s\n", loadAverage().c_str());
    encOrt.print("encoder_speed_vs_onnxruntime");
    decOrt.print("decoder_token_speed_vs_onnxruntime");
    loadedRatio.print("decoder_token_loaded_over_idle", true);
    ortLoadedRatio.print("onnxruntime_decoder_token_loaded_over_idle", true);
    gflopsRatio.print("encoder_gflops_vs_fp32_peak");
    encRatio.print("encoder_speed_vs_pytorch");
    decRatio.print("decoder_token_speed_vs_pytorch");
    std::printf("peak_memory_over_float32_weights: %.2f\n", memoryRatio);
    return 0;
}
