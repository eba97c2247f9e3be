// Benchmark of the recording path.
//
// 1. The recorder's CPU use per minute of live capture: the real recorder records from a private
//    PulseAudio daemon (started with scripts/services/pulseaudio.sh) while `paplay` plays a tone
//    into each input; the process's own CPU time is measured.
// 2. Encoding speed: generated meeting audio (a microphone and a system side, in 10 ms callbacks
//    as the capture delivers them) goes through the recording writer (mix, AAC, fragments, final
//    rewrite); the same mixed samples go through the `ffmpeg` command-line AAC encoder at the
//    same bit rate, in the same run.
//
// Usage: bench_audio_encode [--minutes N] [--capture-seconds S]
// The last line is "encode_speed_vs_ffmpeg_cli: X" (ffmpeg's time ÷ the writer's; above 1 means
// the writer is faster).
#include "kestu/Audio/MeetingAACWriter.h"
#include "kestu/Audio/PulseAudioMeetingRecorder.h"
#include "platform/media/AudioFileDecoder.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <thread>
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

double measureCaptureCpu(double captureSeconds, const std::filesystem::path& work) {
    auto state = work / "pulse";
    std::string script = std::string(KESTU_SOURCE_DIR) + "/scripts/services/pulseaudio.sh";
    std::string env = "KESTU_PULSE_STATE='" + state.string() + "' ";
    std::string output = run(env + "'" + script + "' start");
    std::string server;
    if (size_t at = output.find("PULSE_SERVER="); at != std::string::npos)
        server = output.substr(at + 13, output.find('\n', at) - at - 13);
    auto tone = work / "tone.wav";
    run("sox -n -r 48000 -c 1 '" + tone.string() + "' synth " + std::to_string(int(captureSeconds) + 10) +
        " sine 440 vol 0.5 2>&1");
    std::string play = "PULSE_SERVER='" + server + "' paplay -d ";
    std::string players = "(" + play + "kestu_speakers '" + tone.string() + "' & " + play + "kestu_mic_sink '" +
                          tone.string() + "' & wait) >/dev/null 2>&1 &";
    run(players);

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
    std::printf("capture_seconds: %.1f\n", result.duration);
    std::printf("recorder_cpu_seconds: %.3f (wall %.1f s)\n", cpu, wall);
    double perMinute = cpu / result.duration * 60;
    std::printf("recorder_cpu_seconds_per_minute_of_capture: %.3f\n", perMinute);
    std::printf("recorder_cpu_share_of_one_core: %.2f%%\n", perMinute / 60 * 100);
    return perMinute;
}

}  // namespace

int main(int argc, char** argv) {
    int minutes = 60;
    double captureSeconds = 30;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--minutes") minutes = std::atoi(argv[i + 1]);
        if (flag == "--capture-seconds") captureSeconds = std::atof(argv[i + 1]);
    }
    char pattern[] = "/tmp/kestu-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    std::filesystem::path work = pattern;

    if (captureSeconds > 0) measureCaptureCpu(captureSeconds, work);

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
