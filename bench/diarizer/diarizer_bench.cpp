// Speed and memory of the offline diarizer with random weights at the real sizes (TitaNet-L and a
// MarbleNet frame VAD), all measured in this run:
//
//   diarizer_bench [--threads N] [--clustering-only]
//
// diarizer_embedder_precision: the precision the speaker embedder runs in by default here;
// diarizer_embedder_time_<precision>_vs_float32: the embedder's time in that precision over its time
//   in float32, for one batch of 32 windows of 1.5 s (each the fastest of five runs, taken in turns);
// diarizer_embedder_cosine_min_<precision>: the smallest cosine between that precision's embeddings
//   and float32's, over 48 windows of 0.5 to 3 s on two TitaNet-L-sized networks whose channels
//   differ as a trained network's do (the embedder must keep >= 0.9985);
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
#include "tests/platform/diarizer/DiarizationScoring.h"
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
    const EmbedderPrecision chosen = models.speakerEmbedding->precision();
    std::printf("diarizer_embedder_precision %s\n", embedderPrecisionName(chosen));
    {  // what is only measured here is given back before the two-hour run
    // The embedder in each precision this processor runs, timed in turn on the same batch.
    struct Candidate {
        EmbedderPrecision precision;
        std::shared_ptr<const SpeakerEmbeddingNetwork> network;
        double fastest = 0, median = 0;
    };
    std::vector<Candidate> candidates;
    for (EmbedderPrecision p : {EmbedderPrecision::float32, EmbedderPrecision::bfloat16, EmbedderPrecision::int8}) {
        try {
            candidates.push_back({p, p == chosen ? models.speakerEmbedding : SpeakerEmbeddingNetwork::loadArchive(folder / "titanet.nemo", p)});
        } catch (const std::exception& e) {
            std::printf("%s: %s\n", embedderPrecisionName(p), e.what());
        }
    }

    // The batch PyTorch ran: the same windows, a warm-up, then as many timed runs.
    std::vector<std::vector<float>> audio;
    std::vector<platform::inference::AudioSamples> batch;
    for (int i = 0; i < windows; ++i) audio.push_back(parakeet_test::speechLike(1.5, i + 1));
    for (const auto& a : audio) batch.emplace_back(a);
    // Rounds of one run per candidate, so that a change in the machine's load falls on all of them.
    std::vector<std::vector<double>> times(candidates.size());
    for (int r = 0; r < 1 + repetitions; ++r) {
        for (size_t c = 0; c < candidates.size(); ++c) {
            const auto start = Clock::now();
            candidates[c].network->embed(batch);
            if (r > 0) times[c].push_back(since(start));
        }
    }
    double ours = NAN, exactTime = NAN;
    for (size_t c = 0; c < candidates.size(); ++c) {
        std::sort(times[c].begin(), times[c].end());
        candidates[c].fastest = times[c].front();
        candidates[c].median = times[c][times[c].size() / 2];
        if (candidates[c].precision == chosen) ours = candidates[c].fastest;
        if (candidates[c].precision == EmbedderPrecision::float32) exactTime = candidates[c].fastest;
        std::printf("embedding %d windows of 1.5 s in %s (fastest of %d; median): %.3f s (%.3f)\n", windows,
                    embedderPrecisionName(candidates[c].precision), repetitions, candidates[c].fastest, candidates[c].median);
    }
    std::printf("PyTorch float32: %.3f s (%.3f) at %.0f threads\n", torchSeconds, jsonNumber(torch, "median_seconds"),
                jsonNumber(torch, "threads"));
    for (const Candidate& c : candidates)
        if (c.precision != EmbedderPrecision::float32)
            std::printf("diarizer_embedder_time_%s_vs_float32 %.2f\n", embedderPrecisionName(c.precision), c.fastest / exactTime);
    std::printf("diarizer_embedding_speed_vs_pytorch %.2f\n", torchSeconds / ours);

    // How far each precision's embeddings lie from float32's on networks whose channels differ as a
    // trained network's do (random weights with alike channels hide the 8-bit error): the smallest
    // cosine over a meeting's window lengths.
    std::vector<std::vector<float>> meetingAudio;
    std::vector<std::vector<platform::inference::AudioSamples>> lengths;
    for (double seconds : {3.0, 2.5, 2.0, 1.5, 1.0, 0.5}) {
        lengths.emplace_back();
        for (int i = 0; i < 8; ++i) meetingAudio.push_back(parakeet_test::speechLike(seconds, 100 + meetingAudio.size()));
    }
    for (size_t i = 0; i < meetingAudio.size(); ++i) lengths[i / 8].emplace_back(meetingAudio[i]);
    for (const Candidate& c : candidates) {
        if (c.precision == EmbedderPrecision::float32) continue;
        double worst = 1;
        for (const fs::path& archive : {folder / "titanet-trained-like-3.nemo", folder / "titanet-trained-like-4.nemo"}) {
            const auto exact = SpeakerEmbeddingNetwork::loadArchive(archive, EmbedderPrecision::float32);
            const auto lowered = SpeakerEmbeddingNetwork::loadArchive(archive, c.precision);
            const int64_t size = exact->embeddingSize();
            for (const auto& group : lengths) {
                const std::vector<float> a = exact->embed(group), b = lowered->embed(group);
                for (size_t w = 0; w < group.size(); ++w)
                    worst = std::min(worst, diarizer_test::cosine(a.data() + w * size, b.data() + w * size, size));
            }
        }
        std::printf("diarizer_embedder_cosine_min_%s %.6f (trained-like TitaNet-L, %zu windows of 0.5 to 3 s on each of 2)\n",
                    embedderPrecisionName(c.precision), worst, meetingAudio.size());
    }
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
