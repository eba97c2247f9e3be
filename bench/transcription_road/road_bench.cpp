// The whole transcription road of one meeting as the application runs it: LocalMeetingTranscriber
// over the meeting's recording (AAC, 48 kHz mono, made here by the recorder's writer: four voices
// taking turns with pauses), loading and resampling it, the Parakeet v3-sized model and the
// diarizer at their real sizes with random weights in the real layouts (written by the PyTorch
// scripts of bench/parakeet and bench/diarizer), and the assembler. Every run is a fresh process,
// so the models load cold from the page cache and the peak memory is the run's own.
//
//   bench_transcription_road [--threads N] [--runs N] [--minutes N] [--work DIR] [--skip-loaded]
//                            [--skip-two-hours] [--loops]
//
// --work keeps the models and recordings in DIR for the next run (made when absent); without it
// they are made in a temporary folder and removed. --minutes makes the meeting shorter (60 by
// default; the figures stay per audio hour) for a quick look. --skip-loaded leaves out the runs
// beside other work, which take turns with the idle ones. --loops records the shared loops by where
// they were opened (a walk of the stack for each, a few microseconds) and prints those whose time
// grew most beside other work. Prints, besides where the time went:
//   road_seconds_per_audio_hour        from the call to the transcript, per hour of audio (median
//                                      of the idle runs; goal <= 120 at 8 threads on an idle machine)
//   road_loaded_over_idle              the same beside two processes, each busy on one core (a video
//                                      call's share), over the idle runs (goal <= 1.3)
//   road_beside_idle_priority_over_idle  beside a busy process at niceness 19 on every core (a
//                                      package update, an indexer), over the idle runs (goal <= 1.05)
//   road_beside_four_busy_over_idle    beside four busy processes at normal priority (a build, a
//                                      busy browser), over the idle runs (goal <= 1.6)
//   road_peak_memory_over_model_bytes  the run's resident peak over what the loaded models hold
//                                      (resident growth from loading both, measured apart; goal <= 1.6)
//   road_longest_progress_gap_seconds  the longest time without a progress report in any run, the
//                                      call and its return counting as reports (goal <= 5)
//   road_two_hours_over_one_hour       seconds per audio hour of a two-hour meeting over the one-hour
//                                      figure (1.0 when the cost grows linearly)
// The figures depend on what else the machine runs: the load average is printed before and after.

#include "bench/support/BusyNeighbours.h"
#include "bench/support/LoopSites.h"
#include "bench/support/ProcessFacts.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "MeetingVoices.h"
#include "kestu/Audio/MeetingAssetStore.h"
#include "kestu/Transcription/LocalMeetingTranscriber.h"
#include "kestu/Transcription/LocalTranscriptionService.h"
#include "kestu/Transcription/OfflineSpeakerDiarizer.h"
#include "kestu/Transcription/ParakeetTranscriptionModelBackend.h"
#include "kestu/Transcription/ResamplingAudioFileLoader.h"
#include "kestu/Transcription/TranscriptionPipeline.h"
#include "kestu/Transcription/UserDefaultsTranscriptionModelSelectionStore.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/diarizer/OfflineDiarizer.h"
#include "platform/inference/Blas.h"
#include "platform/inference/ComputePool.h"
#include "platform/inference/StepClock.h"
#include "platform/media/AudioFileDecoder.h"
#include "platform/parakeet/ParakeetRecognizer.h"

namespace fs = std::filesystem;
using namespace kestu;
using Clock = std::chrono::steady_clock;
using kestu::bench::loadAverage;
using kestu::bench::statusKb;

namespace {

// Nothing is fetched: the models are in place, and this address answers nobody.
const std::string hub = "http://127.0.0.1:9";

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

fs::path parakeetRoot(const fs::path& work) { return work / "Models" / "ParakeetEngine"; }
fs::path diarizerRoot(const fs::path& work) { return work / "Models" / "DiarizerEngine"; }
fs::path recordingFile(const fs::path& work, int minutes) {
    return work / ("meeting-" + std::to_string(minutes) + "min.m4a");
}

// --- The measured road, in a child process -------------------------------------------------------

// Wall-clock time of each worker of the pipeline, around the application's own workers.
struct WorkerTimes {
    std::mutex mutex;
    std::map<std::string, double> seconds;
    Clock::time_point lastWorkerEnd;
    void add(const std::string& key, Clock::time_point start) {
        std::lock_guard lock(mutex);
        seconds[key] += since(start);
        lastWorkerEnd = std::max(lastWorkerEnd, Clock::now());
    }
    // What the calling thread ran and waited for a processor since `before` (its times then).
    void addThread(const std::string& key, const kestu::bench::ThreadTimes& before) {
        const kestu::bench::ThreadTimes now = kestu::bench::thisThreadTimes();
        std::lock_guard lock(mutex);
        seconds[key + "_thread_run"] += now.runSeconds - before.runSeconds;
        seconds[key + "_thread_queued"] += now.queuedSeconds - before.queuedSeconds;
    }
};

struct TimedLoader final : AudioLoading {
    ResamplingAudioFileLoader inner;
    WorkerTimes& times;
    mutable double audioSeconds = 0;
    explicit TimedLoader(WorkerTimes& times) : times(times) {}
    NormalizedAudio loadAudio(const fs::path& file) const override {
        const auto start = Clock::now();
        NormalizedAudio audio = inner.loadAudio(file);
        times.add("load_audio", start);
        audioSeconds = static_cast<double>(audio.samples.size()) / audio.sampleRate;
        return audio;
    }
};

struct TimedSession final : SpeechTranscriptionSession {
    std::shared_ptr<SpeechTranscriptionSession> inner;
    WorkerTimes& times;
    TimedSession(std::shared_ptr<SpeechTranscriptionSession> inner, WorkerTimes& times)
        : inner(std::move(inner)), times(times) {}
    std::vector<TimedWord> transcribe(const NormalizedAudio& audio, const TranscriptionLanguageID& language,
                                      std::stop_token stop, const WorkAdvancedHandler& advanced) override {
        const auto start = Clock::now();
        const kestu::bench::ThreadTimes before = kestu::bench::thisThreadTimes();
        auto words = inner->transcribe(audio, language, stop, advanced);
        times.add("transcribe", start);
        times.addThread("transcribe", before);
        return words;
    }
};

struct TimedTranscribing final : SpeechTranscribing {
    std::shared_ptr<SpeechTranscribing> inner;
    WorkerTimes& times;
    TimedTranscribing(std::shared_ptr<SpeechTranscribing> inner, WorkerTimes& times)
        : inner(std::move(inner)), times(times) {}
    std::shared_ptr<SpeechTranscriptionSession> prepareSession(TranscriptionModelID model, std::stop_token stop) override {
        const auto start = Clock::now();
        auto session = inner->prepareSession(model, stop);
        times.add("load_speech_model", start);
        return std::make_shared<TimedSession>(std::move(session), times);
    }
};

struct TimedDiarizer final : SpeakerDiarizing {
    std::shared_ptr<SpeakerDiarizing> inner;
    WorkerTimes& times;
    TimedDiarizer(std::shared_ptr<SpeakerDiarizing> inner, WorkerTimes& times) : inner(std::move(inner)), times(times) {}
    void prepare(std::stop_token stop) override {
        const auto start = Clock::now();
        inner->prepare(stop);
        times.add("load_diarizer", start);
    }
    std::vector<SpeakerInterval> diarize(const NormalizedAudio& audio, std::stop_token stop,
                                         const WorkAdvancedHandler& advanced) override {
        const auto start = Clock::now();
        const kestu::bench::ThreadTimes before = kestu::bench::thisThreadTimes();
        auto intervals = inner->diarize(audio, stop, advanced);
        times.add("diarize", start);
        times.addThread("diarize", before);
        return intervals;
    }
};

// The application's speech service and diarizer over the models in `work`.
struct Engines {
    std::shared_ptr<LocalTranscriptionService> speech;
    std::shared_ptr<OfflineSpeakerDiarizer> diarizer;

    explicit Engines(const fs::path& work) {
        auto defaults = std::make_shared<platform::defaults::UserDefaults>(work / "defaults.json");
        auto selection = std::make_shared<UserDefaultsTranscriptionModelSelectionStore>(defaults);
        LocalTranscriptionService::Backends backends{
            {TranscriptionModelFamily::parakeet,
             std::make_shared<ParakeetTranscriptionModelBackend>(parakeetRoot(work), hub)}};
        speech = std::make_shared<LocalTranscriptionService>(std::move(backends), selection, selection);
        diarizer = std::make_shared<OfflineSpeakerDiarizer>(offlineDiarizerFactory(diarizerRoot(work), hub));
    }
};

// FNV-1a over every turn's speaker and times and every word's text, times and speakers.
std::uint64_t transcriptDigest(const Transcript& transcript) {
    std::uint64_t h = 14695981039346656037ull;
    const auto add = [&h](const void* data, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            h ^= static_cast<const unsigned char*>(data)[i];
            h *= 1099511628211ull;
        }
    };
    const auto addNumber = [&add](auto v) { add(&v, sizeof v); };
    for (const TranscriptTurn& turn : transcript.turns) {
        addNumber(turn.speakerID ? turn.speakerID->rawValue : std::int64_t{-1});
        addNumber(turn.startTime);
        addNumber(turn.endTime);
        for (const AttributedWord& w : turn.words) {
            add(w.word.text.data(), w.word.text.size() + 1);
            addNumber(w.word.startTime);
            addNumber(w.word.endTime);
            for (const SpeakerAttribution& a : w.attributions) {
                addNumber(a.speakerID.rawValue);
                addNumber(a.overlapDuration);
            }
        }
    }
    return h;
}

int measureRoad(const fs::path& work, const fs::path& recording, bool loops) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (loops) platform::inference::ComputePool::shared().recordCallSites(true);
    const fs::path folder = work / ("run-" + std::to_string(::getpid()));
    const MeetingAssetStore assets(folder / "Meetings");
    const MeetingID id = MeetingID::random();
    assets.prepareMeetingFolder(id);
    fs::create_hard_link(recording, assets.meetingFolder(id) / MeetingAssetStore::recordingFileName);
    const Meeting meeting({.id = id,
                           .title = "Bench meeting",
                           .startedAt = Date::now(),
                           .status = MeetingStatus::processing,
                           .recordingAssetName = std::string(MeetingAssetStore::recordingFileName),
                           .transcriptionModelID = TranscriptionModelID::parakeetTDTv3,
                           .transcriptionLanguageID = TranscriptionLanguageID::automatic()});

    WorkerTimes times;
    Engines engines(work);
    auto loader = std::make_shared<TimedLoader>(times);
    auto pipeline = std::make_shared<TranscriptionPipeline>(
        loader, std::make_shared<TimedTranscribing>(engines.speech, times),
        std::make_shared<TimedDiarizer>(engines.diarizer, times), TranscriptAssembler{});
    LocalMeetingTranscriber transcriber(assets, pipeline);

    std::vector<std::pair<Clock::time_point, TranscriptionProgress>> reports;
    const auto start = Clock::now();
    const Transcript transcript =
        transcriber.transcribe(meeting, [&](TranscriptionProgress stage) { reports.emplace_back(Clock::now(), stage); });
    const auto end = Clock::now();
    const double total = std::chrono::duration<double>(end - start).count();

    // The longest stretch without a report, the call and its return counting as reports.
    double longestGap = 0;
    std::string gapAfter = "the call";
    Clock::time_point previous = start;
    std::string previousName = "the call";
    auto stageName = [](TranscriptionProgress p) {
        switch (p) {
        case TranscriptionProgress::preparing: return "preparing";
        case TranscriptionProgress::processing: return "processing";
        case TranscriptionProgress::assembling: return "assembling";
        }
        return "?";
    };
    auto gapTo = [&](Clock::time_point at, const std::string& name) {
        const double gap = std::chrono::duration<double>(at - previous).count();
        if (gap > longestGap) {
            longestGap = gap;
            gapAfter = previousName;
        }
        previous = at;
        previousName = name;
    };
    for (const auto& [at, stage] : reports) gapTo(at, stageName(stage));
    gapTo(end, "the return");

    std::size_t words = 0;
    std::map<std::int64_t, int> speakers;
    for (const TranscriptTurn& turn : transcript.turns) {
        words += turn.words.size();
        if (turn.speakerID) speakers[turn.speakerID->rawValue]++;
    }
    using platform::inference::EngineStep;
    using platform::inference::engineStepSeconds;
    std::printf("road_seconds %.3f\n", total);
    std::printf("audio_seconds %.3f\n", loader->audioSeconds);
    std::printf("hwm_bytes %.0f\n", statusKb("VmHWM:") * 1024.0);
    std::printf("progress_reports %zu\n", reports.size());
    std::printf("longest_gap_seconds %.3f\n", longestGap);
    std::printf("# longest gap after %s\n", gapAfter.c_str());
    std::printf("words %zu\nturns %zu\nspeakers %zu\n", words, transcript.turns.size(), speakers.size());
    // Every word, time and speaker in one number, to tell a change that keeps the transcript as it
    // was from one that moves a word or a speaker (a comment line: no figure to take a median of).
    std::printf("# transcript digest %016llx\n", static_cast<unsigned long long>(transcriptDigest(transcript)));
    for (const auto& [key, seconds] : times.seconds) std::printf("split_%s %.3f\n", key.c_str(), seconds);
    std::printf("split_assemble %.3f\n", std::chrono::duration<double>(end - times.lastWorkerEnd).count());
    std::printf("split_speech_features %.3f\n", engineStepSeconds(EngineStep::speechFeatures));
    std::printf("split_speech_encoder %.3f\n", engineStepSeconds(EngineStep::speechEncoder));
    std::printf("split_speech_decoder %.3f\n", engineStepSeconds(EngineStep::speechDecoder));
    std::printf("split_vad %.3f\n", engineStepSeconds(EngineStep::voiceActivity));
    std::printf("split_embeddings %.3f\n", engineStepSeconds(EngineStep::speakerEmbeddings));
    std::printf("split_clustering %.3f\n", engineStepSeconds(EngineStep::speakerClustering));
    const auto pool = platform::inference::ComputePool::shared().statistics();
    std::printf("pool_regions %lld\npool_pieces %lld\n", static_cast<long long>(pool.regions),
                static_cast<long long>(pool.pieces));
    std::printf("pool_region_seconds %.3f\npool_wait_seconds %.3f\n", pool.regionSeconds, pool.waitSeconds);
    std::printf("pool_long_waits %lld\npool_long_wait_seconds %.3f\n", static_cast<long long>(pool.longWaits),
                pool.longWaitSeconds);
    std::printf("pool_sleeping_waits %lld\npool_wake_seconds %.3f\n", static_cast<long long>(pool.sleepingWaits),
                pool.wakeSeconds);
    std::printf("pool_worker_piece_seconds %.3f\npool_worker_sleeps %lld\npool_moved_holders %lld\n",
                pool.workerPieceSeconds, static_cast<long long>(pool.workerSleeps),
                static_cast<long long>(pool.movedHolders));
    if (loops) {
        for (const auto& [name, site] :
             kestu::bench::namedCallSites(platform::inference::ComputePool::shared().callSites())) {
            const std::string key = name.substr(0, 300);
            std::printf("loop_regions:%s %lld\nloop_seconds:%s %.4f\nloop_wait_seconds:%s %.4f\n", key.c_str(),
                        static_cast<long long>(site.regions), key.c_str(), site.regionSeconds, key.c_str(),
                        site.waitSeconds);
        }
    }
    const kestu::bench::ThreadTimes threadTimes = kestu::bench::threadTimes();
    std::printf("threads_run_seconds %.3f\nthreads_queued_seconds %.3f\n", threadTimes.runSeconds,
                threadTimes.queuedSeconds);
    const kestu::bench::ThreadTimes workers = kestu::bench::threadTimesByName("kestu-compute")["kestu-compute"];
    std::printf("workers_run_seconds %.3f\nworkers_queued_seconds %.3f\n", workers.runSeconds,
                workers.queuedSeconds);
    // The whole process's processor time, threads that ended included: beside other work it shows
    // whether the road itself needed more of it (spinning, a colder cache) or only waited longer.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
    std::printf("processor_seconds %.3f\n", seconds(usage.ru_utime) + seconds(usage.ru_stime));
    std::error_code ec;
    fs::remove_all(folder, ec);
    return 0;
}

// What the loaded models hold (resident growth from loading both and running them once over a few
// seconds, which pages in every weight the loading only mapped, with freed memory given back),
// and decoding the recording at its own rate against decoding and resampling it, which tells the
// resampling's share. The models come first, in a fresh process, so that no memory freed before is
// taken for theirs.
int measureFacts(const fs::path& work, const fs::path& recording) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    {
        ::malloc_trim(0);
        const double before = statusKb("VmRSS:") * 1024.0;
        Engines engines(work);
        auto session = engines.speech->prepareSession(TranscriptionModelID::parakeetTDTv3, {});
        engines.diarizer->prepare({});
        NormalizedAudio few{kestu::bench::meetingVoices(4.0), 16000};
        try {
            session->transcribe(few, TranscriptionLanguageID::automatic(), {}, {});
        } catch (const std::exception&) {
            // Random weights may hear nothing in a few seconds; the weights are in memory anyway.
        }
        engines.diarizer->diarize(few, {}, {});
        ::malloc_trim(0);
        std::printf("model_bytes %.0f\n", statusKb("VmRSS:") * 1024.0 - before);
    }
    {
        auto start = Clock::now();
        const auto native = platform::media::decodeAudioFile(recording, 0);
        std::printf("decode_native_seconds %.3f\n", since(start));
        std::printf("recording_rate %d\n", native.sampleRate);
    }
    {
        auto start = Clock::now();
        const auto resampled = platform::media::decodeAudioFile(recording, ResamplingAudioFileLoader::sampleRate);
        std::printf("decode_resampled_seconds %.3f\n", since(start));
    }
    return 0;
}

// --- The parent: models, recordings, runs ------------------------------------------------------

void require(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "%s\n", what.c_str());
        std::exit(1);
    }
}

void moveInto(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::rename(from, to);
}

// The random-weight models at the real sizes, as the benches of the two engines write them,
// placed where the application's stores keep them.
void ensureModels(const fs::path& work, int threads) {
    namespace pk = platform::parakeet;
    namespace dz = platform::diarizer;
    const fs::path speech = pk::modelFile({parakeetRoot(work), hub, ""}, pk::Model::tdtV3);
    if (!fs::exists(speech)) {
        std::printf("writing the Parakeet v3-sized model with PyTorch...\n");
        const fs::path scratch = work / "parakeet-scratch";
        kestu::bench::runForFigures("/usr/bin/python3 " + std::string(KESTU_SOURCE_DIR) +
                                        "/bench/parakeet/bench_pytorch.py " + scratch.string() + " " +
                                        std::to_string(threads) + " --model-only",
                                    false);
        require(fs::exists(scratch / "model.nemo"), "the Parakeet model could not be written");
        moveInto(scratch / "model.nemo", speech);
        fs::remove_all(scratch);
    }
    const dz::ModelStore store{diarizerRoot(work), hub};
    const fs::path vad = dz::modelFile(store, dz::ModelKind::voiceActivity);
    const fs::path embedder = dz::modelFile(store, dz::ModelKind::speakerEmbedding);
    if (!fs::exists(vad) || !fs::exists(embedder)) {
        std::printf("writing the diarizer's models with PyTorch...\n");
        const fs::path scratch = work / "diarizer-scratch";
        fs::create_directories(scratch);
        // The random VAD is made to hear speech throughout (as a meeting is, nearly): every
        // window of the hour is embedded.
        kestu::bench::runForFigures("/usr/bin/python3 " + std::string(KESTU_SOURCE_DIR) +
                                        "/bench/diarizer/bench_pytorch.py " + scratch.string() + " " +
                                        std::to_string(threads) + " 1 40",
                                    false);
        require(fs::exists(scratch / "vad.nemo") && fs::exists(scratch / "titanet.nemo"),
                "the diarizer's models could not be written");
        moveInto(scratch / "vad.nemo", vad);
        moveInto(scratch / "titanet.nemo", embedder);
        fs::remove_all(scratch);
    }
}

void ensureRecording(const fs::path& work, int minutes) {
    const fs::path file = recordingFile(work, minutes);
    if (fs::exists(file)) return;
    std::printf("recording a %d-minute meeting...\n", minutes);
    const auto start = Clock::now();
    const fs::path partial = file.string() + ".partial.m4a";
    kestu::bench::writeMeetingRecording(partial, minutes * 60.0);
    fs::rename(partial, file);
    std::printf("  %.0f s, %.1f MB\n", since(start), static_cast<double>(fs::file_size(file)) / 1e6);
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

using Figures = std::map<std::string, double>;

Figures runChild(const std::string& mode, const fs::path& work, const fs::path& recording, int threads) {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    Figures f = kestu::bench::runForFigures(self.string() + " " + mode + " " + work.string() + " " +
                                                recording.string() + " " + std::to_string(threads),
                                            true);
    require(f.count(mode == "--facts" ? "model_bytes" : "road_seconds") > 0, "a measurement failed");
    return f;
}

// The medians of several runs, figure by figure.
Figures medians(const std::vector<Figures>& runs) {
    Figures out;
    std::map<std::string, std::vector<double>> all;
    for (const Figures& run : runs)
        for (const auto& [key, value] : run) all[key].push_back(value);
    for (const auto& [key, values] : all) out[key] = median(values);
    return out;
}

void printSplit(const std::string& title, Figures f) {
    const double total = f["road_seconds"];
    std::printf("%s: %.1f s for %.0f s of audio (%zu words, %.0f turns, %.0f speakers)\n", title.c_str(), total,
                f["audio_seconds"], static_cast<std::size_t>(f["words"]), f["turns"], f["speakers"]);
    std::printf("  preparing (at the same time): audio %.1f s, speech model %.1f s, diarizer models %.1f s\n",
                f["split_load_audio"], f["split_load_speech_model"], f["split_load_diarizer"]);
    std::printf("  processing (at the same time): transcription %.1f s (features %.1f, encoder %.1f, decoder %.1f), "
                "diarization %.1f s (VAD %.1f, embeddings %.1f, clustering %.1f)\n",
                f["split_transcribe"], f["split_speech_features"], f["split_speech_encoder"],
                f["split_speech_decoder"], f["split_diarize"], f["split_vad"], f["split_embeddings"],
                f["split_clustering"]);
    std::printf("  shared loops: %.0f regions of %.1f pieces, %.1f s in them, %.1f s of it waiting for others' "
                "pieces; the pool's threads ran %.1f s and waited %.1f s for a core\n",
                f["pool_regions"], f["pool_pieces"] / std::max(1.0, f["pool_regions"]), f["pool_region_seconds"],
                f["pool_wait_seconds"], f["threads_run_seconds"], f["threads_queued_seconds"]);
    std::printf("  of the waits %.0f longer than 1 ms (%.1f s); %.0f callers slept and took %.2f s to wake in all; "
                "%.0f workers that lost their core holding a piece moved to the waiting caller's; "
                "workers ran %.1f s (%.1f s in pieces), slept %.0f times and waited %.1f s for a core, the "
                "transcribing thread %.1f s and %.1f s, the diarizing thread %.1f s and %.1f s\n",
                f["pool_long_waits"], f["pool_long_wait_seconds"], f["pool_sleeping_waits"], f["pool_wake_seconds"],
                f["pool_moved_holders"], f["workers_run_seconds"], f["pool_worker_piece_seconds"],
                f["pool_worker_sleeps"], f["workers_queued_seconds"],
                f["split_transcribe_thread_run"],
                f["split_transcribe_thread_queued"], f["split_diarize_thread_run"], f["split_diarize_thread_queued"]);
    std::printf("  assembling %.2f s; peak memory %.2f GB; %.0f progress reports, longest gap %.1f s\n",
                f["split_assemble"], f["hwm_bytes"] / 1e9, f["progress_reports"], f["longest_gap_seconds"]);
    std::printf("  processor time: the road %.1f s", f["processor_seconds"]);
    if (f.count("neighbours_processor_seconds")) std::printf(", the busy processes %.1f s", f["neighbours_processor_seconds"]);
    std::printf("\n");
}

// The shared loops whose time grew most from the idle runs to `beside` (medians, with --loops).
void printLoopsThatGrew(Figures idle, Figures beside) {
    struct Growth {
        std::string name;
        double idleSeconds, besideSeconds;
    };
    const std::string prefix = "loop_seconds:";
    std::vector<Growth> growth;
    for (const auto& [key, seconds] : beside)
        if (key.rfind(prefix, 0) == 0) growth.push_back({key.substr(prefix.size()), idle[key], seconds});
    if (growth.empty()) return;
    std::sort(growth.begin(), growth.end(), [](const Growth& a, const Growth& b) {
        return a.besideSeconds - a.idleSeconds > b.besideSeconds - b.idleSeconds;
    });
    std::printf("  the shared loops that grew most (opened in < called from < called from):\n");
    for (size_t i = 0; i < growth.size() && i < 10; ++i) {
        const Growth& g = growth[i];
        const double regions = idle["loop_regions:" + g.name];
        std::printf("    %+.2f s: %.0f regions of %.2f ms, %.2f -> %.2f s (%+.0f %%), waiting %.2f -> %.2f s; %s\n",
                    g.besideSeconds - g.idleSeconds, regions, 1000 * g.idleSeconds / std::max(1.0, regions),
                    g.idleSeconds, g.besideSeconds, 100 * (g.besideSeconds / std::max(1e-9, g.idleSeconds) - 1),
                    idle["loop_wait_seconds:" + g.name], beside["loop_wait_seconds:" + g.name], g.name.c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (const std::string mode = argc == 5 ? argv[1] : "";
        mode == "--road" || mode == "--road-loops" || mode == "--facts") {
        platform::inference::setComputeThreads(std::atoi(argv[4]));
        return mode == "--facts" ? measureFacts(argv[2], argv[3]) : measureRoad(argv[2], argv[3], mode == "--road-loops");
    }
    int threads = 8, runs = 3, minutes = 60;
    bool loaded = true, twoHours = true, loops = false;
    fs::path work;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--threads" && i + 1 < argc) threads = std::atoi(argv[++i]);
        else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--work" && i + 1 < argc) work = argv[++i];
        else if (a == "--minutes" && i + 1 < argc) minutes = std::max(1, std::atoi(argv[++i]));
        else if (a == "--skip-loaded") loaded = false;
        else if (a == "--skip-two-hours") twoHours = false;
        else if (a == "--loops") loops = true;
        else {
            std::fprintf(stderr,
                         "usage: %s [--threads N] [--runs N] [--minutes N] [--work DIR] [--skip-loaded] "
                         "[--skip-two-hours] [--loops]\n",
                         argv[0]);
            return 2;
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    platform::inference::requireComputeBackend();
    const bool keep = !work.empty();
    if (!keep) work = fs::temp_directory_path() / ("kestu-road-bench-" + std::to_string(::getpid()));
    fs::create_directories(work);
    std::printf("threads %d, runs %d, work folder %s\nload average before: %s\n", threads, runs, work.c_str(),
                loadAverage().c_str());

    ensureModels(work, threads);
    ensureRecording(work, minutes);
    if (twoHours) ensureRecording(work, 2 * minutes);
    const fs::path hour = recordingFile(work, minutes);

    Figures facts = runChild("--facts", work, hour, threads);
    // The runs beside other work take turns with the idle ones, so that a drift of the machine's
    // speed shows in every figure alike.
    struct Beside {
        std::string title;
        const char* figure;
        int processes;
        int niceness;
        std::vector<Figures> runs;
    };
    const std::string meeting = minutes == 60 ? "one hour" : std::to_string(minutes) + " minutes";
    std::vector<Beside> besides;
    if (loaded) {
        besides.push_back({meeting + " beside two busy processes (medians)", "road_loaded_over_idle", 2, 0, {}});
        besides.push_back({meeting + " beside a busy process per core at the lowest priority (medians)",
                           "road_beside_idle_priority_over_idle", platform::inference::availableCores(), 19, {}});
        besides.push_back({meeting + " beside four busy processes (medians)", "road_beside_four_busy_over_idle", 4, 0, {}});
    }
    const std::string road = loops ? "--road-loops" : "--road";
    std::vector<Figures> idle;
    for (int r = 0; r < runs; ++r) {
        idle.push_back(runChild(road, work, hour, threads));
        for (Beside& b : besides) {
            kestu::bench::BusyNeighbours neighbours(b.processes, b.niceness);
            const double before = neighbours.processorSeconds();
            Figures run = runChild(road, work, hour, threads);
            run["neighbours_processor_seconds"] = neighbours.processorSeconds() - before;
            b.runs.push_back(std::move(run));
        }
    }
    Figures two;
    if (twoHours) two = runChild(road, work, recordingFile(work, 2 * minutes), threads);
    std::printf("load average after: %s\n", loadAverage().c_str());

    Figures i = medians(idle);
    printSplit(meeting + ", idle (medians)", i);
    for (Beside& b : besides) {
        printSplit(b.title, medians(b.runs));
        printLoopsThatGrew(i, medians(b.runs));
    }
    if (twoHours) printSplit(std::to_string(2 * minutes) + " minutes, idle", two);
    std::printf("decoding the hour at %.0f Hz %.1f s, decoding and resampling it to 16 kHz %.1f s\n",
                facts["recording_rate"], facts["decode_native_seconds"], facts["decode_resampled_seconds"]);
    std::printf("loaded models hold %.2f GB\n", facts["model_bytes"] / 1e9);

    auto perHour = [](Figures& f) { return f["road_seconds"] / f["audio_seconds"] * 3600.0; };
    // The longest gap of any run, loaded or not: a stall the user would see once is one too many.
    std::vector<double> gaps;
    for (Figures& f : idle) gaps.push_back(f["longest_gap_seconds"]);
    for (Beside& b : besides)
        for (Figures& f : b.runs) gaps.push_back(f["longest_gap_seconds"]);
    std::printf("road_seconds_per_audio_hour: %.1f\n", perHour(i));
    for (Beside& b : besides) std::printf("%s: %.2f\n", b.figure, medians(b.runs)["road_seconds"] / i["road_seconds"]);
    std::printf("road_peak_memory_over_model_bytes: %.2f\n", i["hwm_bytes"] / facts["model_bytes"]);
    std::printf("road_longest_progress_gap_seconds: %.1f\n", *std::max_element(gaps.begin(), gaps.end()));
    if (twoHours) std::printf("road_two_hours_over_one_hour: %.2f\n", perHour(two) / perHour(i));
    if (!keep) fs::remove_all(work);
    return 0;
}
