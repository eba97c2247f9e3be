// Benchmark of the recording path.
//
// 1. The recorder's CPU use per minute of live capture: the real recorder records from a private
//    PulseAudio daemon (started with scripts/services/pulseaudio.sh; `--server pipewire` takes a
//    private PipeWire from scripts/services/pipewire.sh) while four applications (`paplay`) play
//    tones on two outputs and a fifth plays into the microphone; the process's own CPU time is
//    measured.
// 2. Encoding speed: generated meeting audio (a microphone and a system side, in 10 ms callbacks
//    as the capture delivers them) goes through the recording writer (mix, AAC, fragments, final
//    rewrite); the same mixed samples go through the `ffmpeg` command-line AAC encoder at the
//    same bit rate, in the same run.
//
// 3. The drift loop: the timeline that pairs the microphone with the playback streams is fed a
//    simulated two-hour meeting whose stream clock runs 100 ppm fast, and the loop's correction
//    (its rate against the true one) and the two sides' distance are printed.
//
// Usage: bench_audio_encode [--minutes N] [--capture-seconds S] [--server pulseaudio|pipewire]
// The last line is "encode_speed_vs_ffmpeg_cli: X" (ffmpeg's time ÷ the writer's; above 1 means
// the writer is faster).
#include "kestu/Audio/MeetingAACWriter.h"
#include "kestu/Audio/PulseAudioMeetingRecorder.h"
#include "platform/media/AudioFileDecoder.h"
#include "support/TimelineSimulation.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
    if (pclose(pipe) != 0) {
        std::fprintf(stderr, "command failed: %s\n%s", command.c_str(), output.c_str());
        std::exit(1);
    }
    return output;
}

// One minute of meeting-like audio on each side: voices as gliding, syllable-shaped tones with
// noise on the microphone, music-like chords on the system side.
struct MeetingSignal {
    std::vector<float> microphone, system;
    explicit MeetingSignal(int rate) {
        std::mt19937 random(7);
        std::normal_distribution<float> noise(0, 0.02f);
        size_t n = size_t(rate) * 60;
        microphone.resize(n);
        system.resize(n);
        for (size_t i = 0; i < n; ++i) {
            double t = double(i) / rate;
            double syllable = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4 * t);
            double pitch = 140 + 40 * std::sin(2 * std::numbers::pi * 0.3 * t);
            microphone[i] = float(0.5 * syllable * std::sin(2 * std::numbers::pi * pitch * t) +
                                  0.1 * std::sin(2 * std::numbers::pi * 3 * pitch * t)) + noise(random);
            system[i] = float(0.25 * std::sin(2 * std::numbers::pi * 220 * t) + 0.2 * std::sin(2 * std::numbers::pi * 277 * t) +
                              0.15 * std::sin(2 * std::numbers::pi * 330 * t)) + noise(random) * 0.5f;
        }
    }
};

double measureCaptureCpu(double captureSeconds, const std::filesystem::path& work, bool pipeWire) {
    auto state = work / "sound";
    std::string script = std::string(KESTU_SOURCE_DIR) + (pipeWire ? "/scripts/services/pipewire.sh" : "/scripts/services/pulseaudio.sh");
    std::string env = (pipeWire ? "KESTU_PIPEWIRE_STATE='" : "KESTU_PULSE_STATE='") + state.string() + "' ";
    std::string output = run(env + "'" + script + "' start");
    std::string key = pipeWire ? "KESTU_PIPEWIRE_SERVER=" : "PULSE_SERVER=";
    std::string server;
    if (size_t at = output.find(key); at != std::string::npos)
        server = output.substr(at + key.size(), output.find('\n', at) - at - key.size());
    // Four applications on two outputs, and a voice into the microphone.
    std::string players = "(";
    std::string play = "PULSE_SERVER='" + server + "' paplay -d ";
    struct Player {
        const char* sink;
        int frequency;
    };
    for (auto player : {Player{"kestu_speakers", 440}, Player{"kestu_speakers", 550}, Player{"kestu_headset", 660},
                        Player{"kestu_headset", 770}, Player{"kestu_mic_sink", 1000}}) {
        auto tone = work / ("tone" + std::to_string(player.frequency) + ".wav");
        run("sox -n -r 48000 -c 2 '" + tone.string() + "' synth " + std::to_string(int(captureSeconds) + 10) +
            " sine " + std::to_string(player.frequency) + " vol 0.2 2>&1");
        players += play + player.sink + " '" + tone.string() + "' & ";
    }
    players += "wait) >/dev/null 2>&1 &";
    run(players);
    // paplay buffers two seconds on PipeWire before it plays.
    std::this_thread::sleep_for(std::chrono::seconds(3));

    kestu::PulseAudioMeetingRecorder recorder(kestu::MeetingAssetStore(work / "Meetings"), nullptr, server);
    auto id = kestu::MeetingID::random();
    double cpuBefore = processCpuSeconds();
    auto wallBefore = Clock::now();
    recorder.start(id, {});
    std::this_thread::sleep_for(std::chrono::duration<double>(captureSeconds));
    auto result = recorder.stop(id);
    double cpu = processCpuSeconds() - cpuBefore;
    double wall = seconds(Clock::now() - wallBefore);
    run(env + "'" + script + "' stop");
    std::printf("sound_server: %s, playing_applications: 4\n", pipeWire ? "PipeWire" : "PulseAudio");
    std::printf("capture_seconds: %.1f\n", result.duration);
    std::printf("recorder_cpu_seconds: %.3f (wall %.1f s)\n", cpu, wall);
    double perMinute = cpu / result.duration * 60;
    std::printf("recorder_cpu_seconds_per_minute_of_capture: %.3f\n", perMinute);
    std::printf("recorder_cpu_share_of_one_core: %.2f%%\n", perMinute / 60 * 100);
    return perMinute;
}

}  // namespace

// A two-hour meeting whose stream clock runs 100 ppm fast, with deliveries held up now and then.
void measureDriftLoop() {
    using namespace kestu::testing;
    constexpr double hours = 2, drift = 1e-4;
    TimelineSimulation simulation(platform::pulse::StreamTimeline::Settings{});
    SimulatedSource microphone;
    microphone.signal = triangle;
    simulation.addMicrophone(microphone);
    SimulatedSource stream;
    stream.start = 1;
    stream.clock = 1 + drift;
    stream.chunkSeconds = 1024.0 / 48000;
    stream.jitterMean = 0.005;
    stream.spikeChance = 0.01;
    stream.signal = triangle;
    simulation.addStream(1, stream);
    double worst = 0, last = 0, rate = 1;
    std::optional<float> previousMic, previousSys;
    auto start = Clock::now();
    simulation.run(hours * 3600, [&](std::int64_t first, const std::vector<float>& mic, const std::vector<float>& sys) {
        for (size_t i = 0; i < sys.size(); ++i) {
            auto lastMic = std::exchange(previousMic, mic[i]);
            auto lastSys = std::exchange(previousSys, sys[i]);
            if (sys[i] == 0 || !lastSys || *lastSys == 0 || !lastMic) continue;
            double error = sawtoothDifference(triangleTime(sys[i], sys[i] > *lastSys), triangleTime(mic[i], mic[i] > *lastMic));
            if (double(first) / 48000 > 60) worst = std::max(worst, std::fabs(error));
            last = error;
        }
        auto reports = simulation.timeline().streams();
        if (!reports.empty()) rate = reports.front().rate;
    });
    std::printf("drift_simulated_hours: %.1f (stream clock %+.0f ppm, %.1f s to simulate)\n", hours, drift * 1e6,
                seconds(Clock::now() - start));
    std::printf("drift_uncorrected_seconds: %.3f\n", hours * 3600 * drift);
    std::printf("drift_loop_rate_ppm: %+.1f (true %+.1f)\n", (rate - 1) * 1e6, drift * 1e6);
    std::printf("drift_loop_final_offset_ms: %+.2f\n", last * 1000);
    std::printf("drift_loop_worst_offset_ms: %.2f\n", worst * 1000);
}

int main(int argc, char** argv) {
    int minutes = 60;
    double captureSeconds = 30;
    bool pipeWire = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--minutes") minutes = std::atoi(argv[i + 1]);
        if (flag == "--capture-seconds") captureSeconds = std::atof(argv[i + 1]);
        if (flag == "--server") pipeWire = std::string(argv[i + 1]) == "pipewire";
    }
    char pattern[] = "/tmp/kestu-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    std::filesystem::path work = pattern;

    if (captureSeconds > 0) measureCaptureCpu(captureSeconds, work, pipeWire);
    measureDriftLoop();

    // Encoding: the same minute of audio repeated, in 10 ms callbacks.
    constexpr int rate = 48000;
    constexpr size_t callbackFrames = 480;
    MeetingSignal signal(rate);
    auto mixedPath = work / "mixed.f32";
    {
        std::vector<float> mixed(signal.microphone.size());
        kestu::AudioBufferView minute[] = {
            {1, uint32_t(signal.microphone.size() * 4), signal.microphone.data()},
            {1, uint32_t(signal.system.size() * 4), signal.system.data()}};
        kestu::mixMeetingAudio(minute, 1, 0, mixed);
        std::ofstream out(mixedPath, std::ios::binary);
        for (int m = 0; m < minutes; ++m) out.write(reinterpret_cast<const char*>(mixed.data()), std::streamsize(mixed.size() * 4));
    }

    auto writerPath = work / "writer.m4a";
    auto start = Clock::now();
    {
        kestu::MeetingAACWriter writer(writerPath, rate);
        for (int m = 0; m < minutes; ++m) {
            for (size_t at = 0; at < signal.microphone.size(); at += callbackFrames) {
                kestu::AudioBufferView buffers[] = {
                    {1, uint32_t(callbackFrames * 4), signal.microphone.data() + at},
                    {1, uint32_t(callbackFrames * 4), signal.system.data() + at}};
                writer.append(buffers, 1);
            }
        }
        writer.finish();
    }
    double writerSeconds = seconds(Clock::now() - start);

    auto cliPath = work / "cli.m4a";
    start = Clock::now();
    run("ffmpeg -nostdin -hide_banner -loglevel error -f f32le -ar 48000 -ac 1 -i '" + mixedPath.string() +
        "' -c:a aac -b:a 96k -y '" + cliPath.string() + "' 2>&1");
    double cliSeconds = seconds(Clock::now() - start);

    auto decoded = platform::media::decodeAudioFile(writerPath);
    std::printf("audio_minutes: %d\n", minutes);
    std::printf("writer_duration_seconds: %.3f\n", decoded.durationSeconds);
    std::printf("writer_encode_seconds: %.2f (%.0fx real time)\n", writerSeconds, minutes * 60 / writerSeconds);
    std::printf("ffmpeg_cli_encode_seconds: %.2f (%.0fx real time)\n", cliSeconds, minutes * 60 / cliSeconds);
    std::printf("writer_file_bytes: %ju, ffmpeg_cli_file_bytes: %ju\n", uintmax_t(std::filesystem::file_size(writerPath)),
                uintmax_t(std::filesystem::file_size(cliPath)));
    std::filesystem::remove_all(work);
    std::printf("encode_speed_vs_ffmpeg_cli: %.3f\n", cliSeconds / writerSeconds);
    return 0;
}
