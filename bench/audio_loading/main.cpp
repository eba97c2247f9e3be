// Loads a one-hour AAC meeting recording into 16 kHz mono floats and compares the time with the
// ffmpeg command line doing the same conversion (`ffmpeg -i F -ar 16000 -ac 1 -f f32le`) on the
// same file in the same run. Also measures the loader's peak memory against the size of the
// decoded samples.
//
// Usage: bench_audio_loading [--file recording.m4a] [--minutes N] [--runs N]
// Without --file it makes the recording itself with ffmpeg (mono, 48 kHz, AAC in MPEG-4, as the
// recorder writes it): a mix of tones and noise that keeps the encoder busy like speech does.
// Last line: load_speed_vs_ffmpeg_cli: X  (greater than 1 means the loader is faster)

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "kestu/Transcription/ResamplingAudioFileLoader.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

long statusKilobytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

int run(const std::string& command) {
    int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// One load in a child process, so that its peak resident memory is its own.
// Writes "seconds samples peakBytesAboveBaseline" to the pipe.
struct LoadResult {
    double seconds = 0;
    std::size_t samples = 0;
    long peakBytes = 0;
};

LoadResult loadInChild(const fs::path& file) {
    int fds[2];
    if (pipe(fds) != 0) std::exit(2);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        long baseline = statusKilobytes("VmRSS:");
        auto start = Clock::now();
        kestu::ResamplingAudioFileLoader loader;
        kestu::NormalizedAudio audio = loader.loadAudio(file);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        long peak = statusKilobytes("VmHWM:");
        std::string line = std::to_string(seconds) + " " + std::to_string(audio.samples.size()) + " " +
                           std::to_string((peak - baseline) * 1024) + "\n";
        if (write(fds[1], line.data(), line.size()) < 0) _exit(3);
        _exit(0);
    }
    close(fds[1]);
    char buffer[256] = {0};
    ssize_t n = read(fds[0], buffer, sizeof buffer - 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    LoadResult r;
    if (n <= 0 || std::sscanf(buffer, "%lf %zu %ld", &r.seconds, &r.samples, &r.peakBytes) != 3) {
        std::cerr << "the loader failed\n";
        std::exit(1);
    }
    return r;
}

double ffmpegSeconds(const fs::path& file) {
    auto start = Clock::now();
    if (run("ffmpeg -nostdin -v error -i '" + file.string() + "' -ar 16000 -ac 1 -f f32le -y /dev/null") != 0) {
        std::cerr << "ffmpeg failed\n";
        std::exit(1);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    fs::path file;
    int minutes = 60, runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--file") file = argv[i + 1];
        else if (a == "--minutes") minutes = std::atoi(argv[i + 1]);
        else if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    }
    fs::path scratch;
    if (file.empty()) {
        char pattern[] = "/tmp/kestu-bench-XXXXXX";
        scratch = mkdtemp(pattern);
        file = scratch / "recording.m4a";
        std::cout << "making a " << minutes << "-minute recording..." << std::endl;
        std::string seconds = std::to_string(minutes * 60);
        std::string make =
            "ffmpeg -nostdin -v error -f lavfi -i 'sine=frequency=220:sample_rate=48000:duration=" + seconds +
            "' -f lavfi -i 'anoisesrc=color=pink:sample_rate=48000:amplitude=0.2:duration=" + seconds +
            "' -filter_complex 'amix=inputs=2:duration=shortest,aformat=channel_layouts=mono' "
            "-c:a aac -b:a 96k -ar 48000 -ac 1 -y '" + file.string() + "'";
        if (run(make) != 0) {
            std::cerr << "could not make the recording\n";
            return 1;
        }
    }

    std::vector<double> ours, theirs;
    LoadResult last;
    for (int i = 0; i < runs; ++i) {
        theirs.push_back(ffmpegSeconds(file));
        last = loadInChild(file);
        ours.push_back(last.seconds);
    }
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    double oursMedian = ours[ours.size() / 2], theirsMedian = theirs[theirs.size() / 2];
    double decodedBytes = double(last.samples) * sizeof(float);

    std::cout << "file: " << file << " (" << fs::file_size(file) / 1e6 << " MB)\n";
    std::cout << "samples: " << last.samples << " (" << last.samples / 16000.0 / 60 << " min at 16 kHz, "
              << decodedBytes / 1e6 << " MB)\n";
    std::cout << "loader median: " << oursMedian << " s; ffmpeg cli median: " << theirsMedian << " s (" << runs
              << " runs each)\n";
    std::cout << "peak_memory_vs_decoded_samples: " << double(last.peakBytes) / decodedBytes << "\n";
    if (!scratch.empty()) fs::remove_all(scratch);
    std::cout << "load_speed_vs_ffmpeg_cli: " << theirsMedian / oursMedian << std::endl;
    return 0;
}
