#include "support/PulseTestSupport.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <signal.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace kestu::testing {
namespace {

std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The shell command that runs the test service script with `verb` for the daemon whose state
// lives in `stateFolder`.
std::string serviceCommand(const std::filesystem::path& stateFolder, const char* verb) {
    return "KESTU_PULSE_STATE=" + shellQuote(stateFolder.string()) + " " +
           shellQuote(std::string(KESTU_SOURCE_DIR) + "/scripts/services/pulseaudio.sh") + " " + verb;
}

}  // namespace

std::string sharedPulseServer() {
    const char* server = std::getenv("PULSE_SERVER");
    return server ? server : "";
}

PrivatePulseDaemon::PrivatePulseDaemon() {
    FILE* pipe = ::popen(serviceCommand(state_ / "pulse", "start").c_str(), "r");
    if (!pipe) throw std::runtime_error("could not run the PulseAudio service script");
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    int status = ::pclose(pipe);
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("PULSE_SERVER=", 0) == 0) server_ = line.substr(13);
        if (line.rfind("KESTU_PULSE_DAEMON_PID=", 0) == 0) pid_ = std::stoi(line.substr(23));
    }
    if (status != 0 || server_.empty() || pid_ == 0) {
        [[maybe_unused]] int ignored = std::system(serviceCommand(state_ / "pulse", "stop").c_str());
        throw std::runtime_error("the private PulseAudio daemon did not start: " + output);
    }
}

PrivatePulseDaemon::~PrivatePulseDaemon() {
    [[maybe_unused]] int ignored = std::system(serviceCommand(state_ / "pulse", "stop").c_str());
}

int PrivatePulseDaemon::pactl(const std::string& arguments) const {
    std::string command = "PULSE_SERVER=" + shellQuote(server_) + " pactl " + arguments + " >/dev/null 2>&1";
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void PrivatePulseDaemon::kill() { ::kill(pid_, SIGKILL); }

TonePlayer::TonePlayer(const std::string& server, const std::string& sink, double frequency, double amplitude) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 1};
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<uint32_t>(-1);
    // Half a second queued, so that a busy machine does not starve the tone; after an underrun
    // play again at once instead of waiting for the queue to fill up.
    attributes.tlength = 48000 * 4 / 2;
    attributes.prebuf = 480 * 4;
    attributes.minreq = static_cast<uint32_t>(-1);
    attributes.fragsize = static_cast<uint32_t>(-1);
    int error = 0;
    pa_simple* stream = pa_simple_new(server.empty() ? nullptr : server.c_str(), "Kestu tests", PA_STREAM_PLAYBACK,
                                      sink.c_str(), "test tone", &spec, nullptr, &attributes, &error);
    if (!stream) throw std::runtime_error(std::string("cannot play a tone: ") + pa_strerror(error));
    thread_ = std::thread([this, stream, frequency, amplitude] {
        std::vector<float> chunk(480);
        uint64_t at = 0;
        while (!stop_) {
            for (auto& sample : chunk) {
                sample = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * double(at++) / 48000));
            }
            int e = 0;
            // A failed write means the daemon went away: a test may kill it.
            if (pa_simple_write(stream, chunk.data(), chunk.size() * sizeof(float), &e) < 0) break;
        }
        pa_simple_free(stream);
    });
}

TonePlayer::~TonePlayer() {
    stop_ = true;
    thread_.join();
}

}  // namespace kestu::testing
