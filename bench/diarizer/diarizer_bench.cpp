// Speed and memory of the offline diarizer with random weights at the real sizes (TitaNet-L and a
// MarbleNet frame VAD), all measured in this run:
//
//   diarizer_bench [--threads N] [--clustering-only]
//
// diarizer_embedding_speed_vs_pytorch: PyTorch's time over ours for one batch of the same 32
//   windows of 1.5 s through the speaker embedder, each side's fastest of five runs after a warm-up
//   (goal >= 2.0);
// diarizer_rtf_10min: seconds per second of audio for a 10-minute recording with the VAD forced to
//   all speech, at the default six scales (goal <= 0.05);
// (--clustering-only: that figure alone.)
// diarizer_clustering_seconds_2h: clustering the six scales' embeddings of a two-hour meeting of four
//   speakers (28,800 base windows, 70,560 in all: clustered in chunks) (goal <= 10);
// diarizer_peak_memory_mb_2h: the peak resident memory of a whole two-hour run (all speech): the
//   models, the recording's samples (460 MB) and what the run takes, with its time per second of
//   audio (diarizer_rtf_2h).
//
// The figures depend on what else the machine runs; the load average is printed before and after, and
// each run's processor time beside its wall time (on a busy machine the threads wait for cores).

#include "bench/support/ProcessFacts.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/diarizer/OfflineDiarizer.h"
#include "platform/inference/Blas.h"
#include "tests/platform/parakeet/ParakeetTestSupport.h"

namespace fs = std::filesystem;
using namespace platform::diarizer;
using Clock = std::chrono::steady_clock;

using kestu::bench::loadAverage;

namespace {

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Processor seconds this process has used (all threads).
double cpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The kernel's peak resident set of this process: reset, and read in megabytes.
void resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }
double peakMemoryMegabytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return NAN;
}

std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    ::pclose(p);
    return out;
}

double jsonNumber(const std::string& text, const std::string& key) {
    const size_t at = text.find("\"" + key + "\"");
    if (at == std::string::npos) return NAN;
    return std::atof(text.c_str() + text.find(':', at) + 1);
}

std::vector<float> testAudio(double seconds, unsigned seed) {
    std::mt19937 engine(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> out(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / 16000;
        out[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (150 + 40 * std::sin(0.5 * t)) * t)) + noise(engine);
    }
    return out;
}

// A two-hour meeting of four speakers in turns of 2 to 20 seconds; each window's embedding is its
// speaker's direction (norm about 20, as raw speaker embeddings) plus noise.
void clusterTwoHours(double hours2) {
    std::mt19937 engine(5);
    std::normal_distribution<double> gauss;
    std::uniform_real_distribution<double> turnLength(2.0, 20.0);
    const int64_t dim = 192;
    std::vector<std::vector<double>> centres(4, std::vector<double>(dim));
    for (auto& c : centres)
        for (auto& v : c) v = 1.5 * gauss(engine);
    std::vector<std::pair<double, int>> turns;  // (end, speaker)
    for (double t = 0; t < hours2;) {
        t += turnLength(engine);
        turns.emplace_back(t, static_cast<int>(engine() % 4));
    }
    const auto speakerAt = [&](double t) {
        return std::lower_bound(turns.begin(), turns.end(), std::pair{t, -1})->second;
    };
    std::vector<ScaleEmbeddings> scales;
    std::vector<int> truth;
    const std::vector<Scale> settings = WindowSettings{}.scales;
    for (const Scale& scale : settings) {
        ScaleEmbeddings s;
        const bool base = scales.size() + 1 == settings.size();
        for (const EmbeddingWindow& w : embeddingWindows({{0.0, hours2}}, scale)) {
            const int speaker = speakerAt(w.span.start + w.span.duration / 2);
            if (base) truth.push_back(speaker);
            s.starts.push_back(w.stampStart());
            s.ends.push_back(w.stampEnd());
            for (int64_t d = 0; d < dim; ++d)
                s.embeddings.push_back(static_cast<float>(centres[static_cast<size_t>(speaker)][static_cast<size_t>(d)] +
                                                          1.2 * gauss(engine)));
        }
        scales.push_back(std::move(s));
    }
    int64_t all = 0;
    for (const ScaleEmbeddings& s : scales) all += s.count();
    auto start = Clock::now();
    double cpu = cpuSeconds();
    const std::vector<int> labels = clusterScales(scales, dim);
    const double clustering = since(start);
    const double clusteringCpu = cpuSeconds() - cpu;
    int64_t agree = 0;
    {
        // Windows whose label is their speaker's most frequent label.
        std::vector<std::vector<int64_t>> votes(4, std::vector<int64_t>(64, 0));
        for (size_t i = 0; i < labels.size(); ++i) ++votes[static_cast<size_t>(truth[i])][static_cast<size_t>(std::min(labels[i], 63))];
        for (const auto& v : votes) agree += *std::max_element(v.begin(), v.end());
    }
    std::printf("clustering %lld embeddings (%lld base windows): %d clusters, %.1f %% of base windows with their speaker's "
                "label, %.1f s of processor time\n",
                static_cast<long long>(all), static_cast<long long>(scales.back().count()),
                *std::max_element(labels.begin(), labels.end()) + 1,
                100.0 * static_cast<double>(agree) / static_cast<double>(labels.size()), clusteringCpu);
    std::printf("diarizer_clustering_seconds_2h %.2f\n", clustering);
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 8;
    bool clusteringOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--threads" && i + 1 < argc) threads = std::atoi(argv[i + 1]);
        if (std::string(argv[i]) == "--clustering-only") clusteringOnly = true;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is measured
    platform::inference::requireOpenMpBlas();
    platform::inference::setComputeThreads(threads);
    std::printf("threads %d, load average before: %s\n", threads, loadAverage().c_str());
    if (clusteringOnly) {
        clusterTwoHours(7200.0);
        std::printf("load average after: %s\n", loadAverage().c_str());
        return 0;
    }

    const fs::path folder = fs::temp_directory_path() / ("kestu-diarizer-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const int windows = 32, repetitions = 5;  // as bench_pytorch.py
    const std::string script = std::string(KESTU_SOURCE_DIR) + "/bench/diarizer/bench_pytorch.py";
    const std::string torch = run("/usr/bin/python3 " + script + " " + folder.string() + " " + std::to_string(threads) +
                                  " " + std::to_string(windows));
    const double torchSeconds = jsonNumber(torch, "embedding_seconds");

    Models models;
    models.voiceActivity = FrameVadNetwork::loadArchive(folder / "vad.nemo");
    models.speakerEmbedding = SpeakerEmbeddingNetwork::loadArchive(folder / "titanet.nemo");
    {  // what is only measured here is given back before the two-hour run
    const auto exact = SpeakerEmbeddingNetwork::loadArchive(folder / "titanet.nemo", EmbedderPrecision::float32);
    const bool eightBit = models.speakerEmbedding->precision() == EmbedderPrecision::int8;

    // The batch PyTorch ran: the same windows, a warm-up, then as many timed runs.
    std::vector<std::vector<float>> audio;
    std::vector<platform::inference::AudioSamples> batch;
    for (int i = 0; i < windows; ++i) audio.push_back(parakeet_test::speechLike(1.5, i + 1));
    for (const auto& a : audio) batch.emplace_back(a);
    const auto timeEmbedding = [&](const SpeakerEmbeddingNetwork& network, std::vector<float>& out) {
        std::vector<double> times;
        for (int r = 0; r < 1 + repetitions; ++r) {
            const auto start = Clock::now();
            out = network.embed(batch);
            if (r > 0) times.push_back(since(start));
        }
        std::sort(times.begin(), times.end());
        return std::pair{times.front(), times[times.size() / 2]};
    };
    std::vector<float> eightBitEmbeddings, floatEmbeddings;
    const auto [ours, oursMedian] = timeEmbedding(*models.speakerEmbedding, eightBitEmbeddings);
    const auto [exactTime, exactMedian] = timeEmbedding(*exact, floatEmbeddings);
    std::printf("embedding %d windows of 1.5 s (fastest of %d; median): ours (%s) %.3f s (%.3f), ours in float32 %.3f s (%.3f), "
                "PyTorch %.3f s (%.3f) at %.0f threads\n",
                windows, repetitions, eightBit ? "8-bit" : "float32", ours, oursMedian, exactTime, exactMedian, torchSeconds,
                jsonNumber(torch, "median_seconds"), jsonNumber(torch, "threads"));
    if (eightBit) {
        // How far the 8-bit embeddings lie from float32's: the smallest cosine over the batch.
        const int64_t size = exact->embeddingSize();
        double worst = 1;
        for (int w = 0; w < windows; ++w) {
            double dot = 0, a = 0, b = 0;
            for (int64_t i = 0; i < size; ++i) {
                const double x = eightBitEmbeddings[static_cast<size_t>(w * size + i)], y = floatEmbeddings[static_cast<size_t>(w * size + i)];
                dot += x * y;
                a += x * x;
                b += y * y;
            }
            worst = std::min(worst, dot / std::sqrt(a * b));
        }
        std::printf("diarizer_int8_cosine_min %.6f\n", worst);
    }
    std::printf("diarizer_embedding_speed_vs_pytorch %.2f\n", torchSeconds / ours);
    }

    Configuration configuration;
    configuration.treatAllAsSpeech = true;
    OfflineDiarizer diarizer(configuration);
    diarizer.setModels(models);
    {
    const std::vector<float> tenMinutes = testAudio(600.0, 99);
    auto start = Clock::now();
    double cpu = cpuSeconds();
    const auto segments = diarizer.process(tenMinutes);
    const double rtf = since(start) / 600.0;
    std::printf("10 minutes: %zu segments in %.1f s (%.1f s of processor time)\n", segments.size(), rtf * 600.0,
                cpuSeconds() - cpu);
    std::printf("diarizer_rtf_10min %.4f\n", rtf);
    }

    const double hours2 = 7200.0;
    clusterTwoHours(hours2);

    // A whole two-hour run; its peak memory alone (the kernel's high-water mark is reset first).
    const std::vector<float> twoHours = testAudio(hours2, 7);
    ::malloc_trim(0);
    resetPeakMemory();
    const auto start = Clock::now();
    const double cpu = cpuSeconds();
    const auto longSegments = diarizer.process(twoHours);
    const double longSeconds = since(start);
    std::printf("2 hours: %zu segments in %.1f s (%.1f s of processor time)\n", longSegments.size(), longSeconds,
                cpuSeconds() - cpu);
    std::printf("diarizer_rtf_2h %.4f\n", longSeconds / hours2);
    std::printf("diarizer_peak_memory_mb_2h %.0f\n", peakMemoryMegabytes());
    std::printf("load average after: %s\n", loadAverage().c_str());
    std::error_code ec;
    fs::remove_all(folder, ec);
    return 0;
}
