/*
 * Starts private sound servers for tests and plays and records through them. A private PulseAudio
 * or PipeWire server is started and stopped by the project's service scripts and driven with
 * pactl. Sound goes through libpulse clients: TonePlayer feeds a blocking simple stream from a
 * thread of its own, while TimedPlayer, SourceRecording and playTogether each run a threaded main
 * loop. Calls into those contexts and streams are made with the loop's lock held, and their
 * callbacks run on the loop's thread. openConnection returns holding that lock, waitWithLoopLock
 * drops it only while it sleeps, and closeConnection releases it before stopping the loop.
 */
#include "support/PulseTestSupport.h"
#include "support/Eventually.h"

#include <pulse/error.h>
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace kestu::testing {
namespace {

// Wraps text in single quotes for /bin/sh. Each embedded quote becomes '\'' (close, escaped quote,
// reopen), so it's becomes 'it'\''s' and reaches the program unchanged.
std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The shell command that runs the test service script with `verb` for the server whose state
// lives in `stateFolder`.
std::string serviceCommand(const std::filesystem::path& stateFolder, const char* verb) {
    // The variable and the script both follow KESTU_SOUND_SERVER, so start and stop reach the same
    // script as long as the environment does not change.
    const char* variable = testingPipeWire() ? "KESTU_PIPEWIRE_STATE=" : "KESTU_PULSE_STATE=";
    const char* script = testingPipeWire() ? "/scripts/services/pipewire.sh" : "/scripts/services/pulseaudio.sh";
    return variable + shellQuote(stateFolder.string()) + " " + shellQuote(std::string(KESTU_SOURCE_DIR) + script) +
           " " + verb;
}

// Waits, the loop's lock held, until `done` holds; false after a generous deadline.
template <class Done>
bool waitWithLoopLock(pa_threaded_mainloop* loop, Done done) {
    // The deadline bounds the whole wait, not each sleep.
    auto deadline = std::chrono::steady_clock::now() + generousDeadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // The lock is dropped while sleeping so the loop thread can run the callbacks that change
        // what done reads.
        pa_threaded_mainloop_unlock(loop);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        pa_threaded_mainloop_lock(loop);
    }
    return true;
}

// Disconnects and frees a client's context and loop; the loop's lock is held, and released.
void closeConnection(pa_threaded_mainloop* loop, pa_context* context) {
    // Disconnecting and unreferencing happen under the lock. The lock is released before
    // pa_threaded_mainloop_stop, which waits for the loop thread and must not be called with the
    // lock held.
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
}

// Connects a client with a loop of its own to `server`, and returns with the loop's lock held:
// whether the connection is ready.
bool openConnection(const std::string& server, pa_threaded_mainloop*& loop, pa_context*& context) {
    loop = pa_threaded_mainloop_new();
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), "Kestu tests");
    // An empty server name passes nullptr, so libpulse picks its default server;
    // PA_CONTEXT_NOAUTOSPAWN keeps it from starting a daemon of its own.
    pa_context_connect(context, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr);
    pa_threaded_mainloop_start(loop);
    pa_threaded_mainloop_lock(loop);
    pa_context* connecting = context;
    // The lock is still held when this returns false, so callers unlock or close on both outcomes.
    return waitWithLoopLock(loop, [&] { return pa_context_get_state(connecting) == PA_CONTEXT_READY; });
}

// Ends a client's stream (its callbacks first) and its connection; the loop's lock is taken here.
void closeStreamAndConnection(pa_threaded_mainloop* loop, pa_context* context, pa_stream* stream) {
    pa_threaded_mainloop_lock(loop);
    if (stream) {
        // Clearing the callbacks first, under the lock, means no later callback reaches the owner
        // being destroyed.
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
    closeConnection(loop, context);
}

}  // namespace

bool testingPipeWire() {
    // Only the exact value pipewire selects PipeWire; anything else, or no value, means
    // PulseAudio.
    const char* kind = std::getenv("KESTU_SOUND_SERVER");
    return kind && std::string(kind) == "pipewire";
}

std::string sharedPulseServer() {
    if (testingPipeWire()) {
        const char* server = std::getenv("KESTU_PIPEWIRE_SERVER");
        // An empty result lets clients use their default server.
        if (!server) return "";
        // Whatever plays or records without naming a server (GStreamer's pulsesink) goes there too.
        ::setenv("PULSE_SERVER", server, 1);
        return server;
    }
    const char* server = std::getenv("PULSE_SERVER");
    return server ? server : "";
}

int runWithServer(const std::string& server, const std::string& command) {
    // The export runs in the same shell as the command, so every program the command starts sees
    // it. A shell that did not exit normally, for example one killed by a signal, gives -1.
    int status = std::system(("export PULSE_SERVER=" + shellQuote(server) + "; " + command).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

PrivatePulseDaemon::PrivatePulseDaemon() {
    // The script's whole standard output is read first and then scanned for KEY=value lines.
    FILE* pipe = ::popen(serviceCommand(state_ / "pulse", "start").c_str(), "r");
    if (!pipe) throw std::runtime_error("could not run the PulseAudio service script");
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    int status = ::pclose(pipe);
    std::istringstream lines(output);
    const std::string serverKey = testingPipeWire() ? "KESTU_PIPEWIRE_SERVER=" : "PULSE_SERVER=";
    const std::string pidKey = testingPipeWire() ? "KESTU_PIPEWIRE_PULSE_PID=" : "KESTU_PULSE_DAEMON_PID=";
    for (std::string line; std::getline(lines, line);) {
        // rfind at position 0 tests for a prefix; when several lines match, the last one wins.
        if (line.rfind(serverKey, 0) == 0) server_ = line.substr(serverKey.size());
        if (line.rfind(pidKey, 0) == 0) pid_ = std::stoi(line.substr(pidKey.size()));
    }
    // A constructor that throws gets no destructor call, so whatever the script did start is
    // stopped here before throwing.
    if (status != 0 || server_.empty() || pid_ == 0) {
        [[maybe_unused]] int ignored = std::system(serviceCommand(state_ / "pulse", "stop").c_str());
        throw std::runtime_error("the private sound server did not start: " + output);
    }
}

PrivatePulseDaemon::~PrivatePulseDaemon() {
    [[maybe_unused]] int ignored = std::system(serviceCommand(state_ / "pulse", "stop").c_str());
}

int PrivatePulseDaemon::pactl(const std::string& arguments) const {
    return runWithServer(server_, "pactl " + arguments + " >/dev/null 2>&1");
}

std::string PrivatePulseDaemon::pactlOutput(const std::string& arguments) const {
    std::string text;
    // LC_ALL=C keeps pactl's output untranslated for tests that parse it. environment() also sets
    // XDG_RUNTIME_DIR under PipeWire, which pactl() through runWithServer does not.
    if (FILE* pipe = ::popen((environment() + "LC_ALL=C pactl " + arguments + " 2>/dev/null").c_str(), "r")) {
        char buffer[4096];
        for (size_t count; (count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, count);
        ::pclose(pipe);
    }
    return text;
}

int PrivatePulseDaemon::loadNullSink(const std::string& name, unsigned rate) const {
    // For name out and rate 44100 the arguments read: load-module module-null-sink sink_name=out
    // format=float32le rate=44100 channels=2 sink_properties=device.description=out.
    return pactl("load-module module-null-sink sink_name=" + name + " format=float32le rate=" + std::to_string(rate) +
                 " channels=2 sink_properties=device.description=" + name);
}

std::string PrivatePulseDaemon::environment() const {
    std::string exports = "export PULSE_SERVER=" + shellQuote(server_) + "; ";
    // Under PipeWire, the runtime folder inside the state folder is exported as well.
    if (testingPipeWire()) exports += "export XDG_RUNTIME_DIR=" + shellQuote((state_ / "pulse" / "runtime").string()) + "; ";
    return exports;
}

// SIGKILL gives the server no chance to clean up. Only the pid the start script reported is
// signalled.
void PrivatePulseDaemon::kill() { ::kill(pid_, SIGKILL); }

std::vector<int> PrivatePulseDaemon::serverPids() const {
    std::vector<int> pids{pid_};
    // Under PulseAudio the reported daemon pid is the only one.
    if (!testingPipeWire()) return pids;
    // scripts/services/pipewire.sh lists what it started, in order: the bus, then PipeWire.
    std::ifstream list(state_ / "pulse" / "pids");
    std::string bus, pipewire;
    // The first line, the bus, is skipped. A file with fewer than two lines, or an empty second
    // line, adds nothing.
    if (std::getline(list, bus) && std::getline(list, pipewire) && !pipewire.empty()) pids.push_back(std::stoi(pipewire));
    return pids;
}

TonePlayer::TonePlayer(const std::string& server, const std::string& sink, double frequency, double amplitude) {
    play(server, sink, [frequency, amplitude](std::uint64_t at) {
        // At is a frame index at 48000 Hz: with frequency 1000 one cycle spans 48 samples.
        return static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * double(at) / 48000));
    });
}

TonePlayer::TonePlayer(const std::string& server, const std::string& sink, std::vector<float> loop) {
    if (loop.empty()) throw std::invalid_argument("nothing to play");
    // The samples repeat without end: a loop of three values plays v0 v1 v2 v0 and so on. The
    // check above matters because an empty vector would make at % loop.size() divide by zero.
    play(server, sink, [loop = std::move(loop)](std::uint64_t at) { return loop[at % loop.size()]; });
}

void TonePlayer::play(const std::string& server, const std::string& sink, std::function<float(std::uint64_t)> sample) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 1};
    pa_buffer_attr attributes{};
    // Fields set to -1 leave the choice to the server.
    attributes.maxlength = static_cast<uint32_t>(-1);
    // Half a second queued, so that a busy machine does not starve the tone; after an underrun
    // play again at once instead of waiting for the queue to fill up.
    attributes.tlength = 48000 * 4 / 2;
    // 480 frames of 4 bytes, 1920 bytes or 10 ms, must be queued before playback starts or
    // restarts.
    attributes.prebuf = 480 * 4;
    attributes.minreq = static_cast<uint32_t>(-1);
    attributes.fragsize = static_cast<uint32_t>(-1);
    int error = 0;
    pa_simple* stream = pa_simple_new(server.empty() ? nullptr : server.c_str(), "Kestu tests", PA_STREAM_PLAYBACK,
                                      sink.c_str(), "test tone", &spec, nullptr, &attributes, &error);
    if (!stream) throw std::runtime_error(std::string("cannot play a tone: ") + pa_strerror(error));
    // The thread owns the stream and frees it when it leaves, whether it stopped or a write
    // failed. pa_simple_write blocks while the queue is full, so the server sets the pace.
    thread_ = std::thread([this, stream, sample = std::move(sample)] {
        // 480 frames is 10 ms at 48000 Hz.
        std::vector<float> chunk(480);
        uint64_t at = 0;
        while (!stop_) {
            for (auto& value : chunk) value = sample(at++);
            int e = 0;
            // A failed write means the daemon went away: a test may kill it.
            if (pa_simple_write(stream, chunk.data(), chunk.size() * sizeof(float), &e) < 0) break;
        }
        pa_simple_free(stream);
    });
}

TonePlayer::~TonePlayer() {
    // stop_ is checked only between writes, so the join waits for any write in progress to return.
    stop_ = true;
    thread_.join();
}

struct TimedPlayer::State {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    std::function<float(std::uint64_t)> sample;
    std::uint64_t written = 0;
    std::vector<float> chunk;

    ~State() {
        if (loop) closeStreamAndConnection(loop, context, stream);
    }

    // Runs on the loop thread, with the lock held, whenever the server asks for more. Written
    // carries the sample index from call to call, so the waveform continues across chunks; a
    // request of 1920 bytes is 480 mono float frames.
    static void onWrite(pa_stream* s, size_t bytes, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        std::size_t frames = bytes / sizeof(float);
        self->chunk.resize(frames);
        for (auto& value : self->chunk) value = self->sample(self->written++);
        pa_stream_write(s, self->chunk.data(), frames * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
    }
};

TimedPlayer::TimedPlayer(const std::string& server, const std::string& sink, double frequency, double amplitude,
                         unsigned latencyMilliseconds)
    : TimedPlayer(
          server, sink,
          [frequency, amplitude](std::uint64_t at) {
              return static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * double(at) / 48000));
          },
          latencyMilliseconds) {}

TimedPlayer::TimedPlayer(const std::string& server, const std::string& sink, std::function<float(std::uint64_t)> sample,
                         unsigned latencyMilliseconds)
    : state_(std::make_unique<State>()) {
    using namespace std::chrono_literals;
    State& d = *state_;
    d.sample = std::move(sample);
    auto waitUntil = [&](auto done) { return waitWithLoopLock(d.loop, done); };
    bool ready = openConnection(server, d.loop, d.context);
    if (ready) {
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 1};
        d.stream = pa_stream_new(d.context, "test tone", &spec, nullptr);
        pa_stream_set_write_callback(d.stream, &State::onWrite, &d);
        // 48 frames per millisecond at 48000 Hz, 4 bytes each: 20 ms gives 48*20*4 = 3840 bytes as
        // the target length.
        const auto bytes = static_cast<uint32_t>(48 * latencyMilliseconds * sizeof(float));
        pa_buffer_attr attributes{static_cast<uint32_t>(-1), bytes, static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                                  static_cast<uint32_t>(-1)};
        // PA_STREAM_ADJUST_LATENCY makes the target length the whole latency. The timing flags
        // keep pa_stream_get_time current between server updates, so playedSeconds advances
        // smoothly.
        pa_stream_connect_playback(
            d.stream, sink.c_str(), &attributes,
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                           PA_STREAM_AUTO_TIMING_UPDATE),
            nullptr, nullptr);
        ready = waitUntil([&] { return pa_stream_get_state(d.stream) == PA_STREAM_READY; });
    }
    // The lock is released on both outcomes. If this constructor throws, state_ is destroyed, and
    // its destructor closes the stream and connection because loop is set.
    pa_threaded_mainloop_unlock(d.loop);
    if (!ready) throw std::runtime_error("cannot play a timed tone");
}

TimedPlayer::~TimedPlayer() = default;

double TimedPlayer::playedSeconds() {
    State& d = *state_;
    pa_threaded_mainloop_lock(d.loop);
    pa_usec_t played = 0;
    // Before the stream has timing data pa_stream_get_time fails, and that counts as nothing
    // played.
    if (pa_stream_get_time(d.stream, &played) < 0) played = 0;
    pa_threaded_mainloop_unlock(d.loop);
    return double(played) / PA_USEC_PER_SEC;
}

bool TimedPlayer::waitUntilPlayed(double seconds) {
    using namespace std::chrono_literals;
    auto deadline = std::chrono::steady_clock::now() + generousDeadline;
    // Polls every millisecond, taking the loop lock briefly for each reading.
    while (playedSeconds() < seconds) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct SourceRecording::State {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    unsigned channels = 1;
    std::vector<float> samples;
    std::size_t lostFrames = 0;
    std::vector<Delivery> deliveries;

    ~State() {
        if (loop) closeStreamAndConnection(loop, context, stream);
    }

    // Drains every fragment that is readable in one callback. A null data pointer with a size
    // marks frames the server lost; they are filled with silence and counted in lostFrames.
    static void onRead(pa_stream* s, size_t, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
            // Only the first channel of each frame is kept: with 2 channels, values[0], values[2]
            // and so on.
            const std::size_t frames = bytes / (sizeof(float) * self->channels);
            if (!data) {
                self->samples.insert(self->samples.end(), frames, 0.0f);
                self->lostFrames += frames;
            } else {
                const auto* values = static_cast<const float*>(data);
                for (std::size_t i = 0; i < frames; ++i) self->samples.push_back(values[i * self->channels]);
            }
            // Each peek needs its drop, holes included, or the next peek returns the same
            // fragment.
            pa_stream_drop(s);
        }
        // Each callback records its steady-clock time and the running total of frames, which
        // capturedAt uses to date frames.
        const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        self->deliveries.push_back({now, self->samples.size()});
    }
};

SourceRecording::SourceRecording(const std::string& server, const std::string& source, unsigned channels)
    : state_(std::make_unique<State>()) {
    connect(server, source, nullptr, channels);
}

SourceRecording::SourceRecording(const std::string& server, const OfPlayer& player, unsigned channels)
    : state_(std::make_unique<State>()) {
    // No source name: the recording is tied to the player's stream through a monitor stream
    // instead.
    connect(server, {}, &player, channels);
}

void SourceRecording::connect(const std::string& server, const std::string& source, const OfPlayer* player,
                              unsigned channels) {
    State& d = *state_;
    d.channels = channels;
    bool ready = openConnection(server, d.loop, d.context);
    uint32_t sinkInput = PA_INVALID_INDEX;
    if (ready && player) {
        // The player's stream: its sink's index first, then the stream of that name on it.
        struct Search {
            const OfPlayer* player;
            uint32_t sink = PA_INVALID_INDEX;
            uint32_t input = PA_INVALID_INDEX;
            bool done = false;
        } search{player};
        // The callbacks run on the loop thread and fill search; done is set when the end of the
        // list arrives.
        pa_operation_unref(pa_context_get_sink_info_by_name(
            d.context, player->sink.c_str(),
            [](pa_context*, const pa_sink_info* info, int eol, void* data) {
                auto* s = static_cast<Search*>(data);
                if (eol) s->done = true;
                else if (info) s->sink = info->index;
            },
            &search));
        // When no sink has the player's name, sink stays invalid and the connection fails.
        ready = waitWithLoopLock(d.loop, [&] { return search.done; }) && search.sink != PA_INVALID_INDEX;
        // PipeWire announces a new stream before it links it to its sink: asked again until it is.
        const auto deadline = std::chrono::steady_clock::now() + generousDeadline;
        while (ready && search.input == PA_INVALID_INDEX) {
            if (std::chrono::steady_clock::now() > deadline) {
                ready = false;
                break;
            }
            // done is reset before each list query, so the wait below sees the end of this query
            // and not of the one before.
            search.done = false;
            pa_operation_unref(pa_context_get_sink_input_info_list(
                d.context,
                [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
                    auto* s = static_cast<Search*>(data);
                    if (eol) s->done = true;
                    else if (info && info->sink == s->sink && info->name && s->player->streamName == info->name)
                        s->input = info->index;
                },
                &search));
            ready = waitWithLoopLock(d.loop, [&] { return search.done; });
            // Between tries the lock is dropped so the server can link the stream; the queries
            // repeat every 20 ms until the deadline.
            if (ready && search.input == PA_INVALID_INDEX) {
                pa_threaded_mainloop_unlock(d.loop);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                pa_threaded_mainloop_lock(d.loop);
            }
        }
        sinkInput = search.input;
    }
    if (ready) {
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, static_cast<uint8_t>(channels)};
        pa_channel_map map;
        pa_channel_map_init_auto(&map, channels, PA_CHANNEL_MAP_DEFAULT);
        d.stream = pa_stream_new(d.context, "reference recording", &spec, &map);
        pa_stream_set_read_callback(d.stream, &State::onRead, &d);
        // With the stream found, the recording takes only that stream's audio from its sink, not a
        // named source.
        if (sinkInput != PA_INVALID_INDEX) pa_stream_set_monitor_stream(d.stream, sinkInput);
        // Read every 10 ms, with seconds of room: a busy machine that is slow to read this
        // recording must not make the server drop what it holds for it.
        const auto fragment = static_cast<uint32_t>(480 * sizeof(float) * channels);
        // maxlength is 1000 fragments, ten seconds, and fragsize one fragment, 10 ms. With 2
        // channels a fragment is 480*4*2 = 3840 bytes.
        pa_buffer_attr attributes{fragment * 1000, static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                                  static_cast<uint32_t>(-1), fragment};
        // With a player, no source is named and the monitor stream set above chooses what is
        // recorded.
        pa_stream_connect_record(d.stream, player ? nullptr : source.c_str(), &attributes, PA_STREAM_ADJUST_LATENCY);
        ready = waitWithLoopLock(d.loop, [&] { return pa_stream_get_state(d.stream) == PA_STREAM_READY; });
    }
    pa_threaded_mainloop_unlock(d.loop);
    // The lock was released above, so throwing here leaves state_'s destructor to close the
    // connection.
    if (!ready) throw std::runtime_error("cannot record " + (player ? player->streamName + " on " + player->sink : source));
}

SourceRecording::~SourceRecording() = default;

std::vector<float> SourceRecording::samples() {
    pa_threaded_mainloop_lock(state_->loop);
    // Copied under the loop lock because onRead appends on the loop thread.
    std::vector<float> copy = state_->samples;
    pa_threaded_mainloop_unlock(state_->loop);
    return copy;
}

std::size_t SourceRecording::lostFrames() {
    pa_threaded_mainloop_lock(state_->loop);
    const std::size_t count = state_->lostFrames;
    pa_threaded_mainloop_unlock(state_->loop);
    return count;
}

std::vector<SourceRecording::Delivery> SourceRecording::deliveries() {
    pa_threaded_mainloop_lock(state_->loop);
    std::vector<Delivery> copy = state_->deliveries;
    pa_threaded_mainloop_unlock(state_->loop);
    return copy;
}

double SourceRecording::capturedAt(std::size_t frame, double gap) {
    const std::vector<Delivery> all = deliveries();
    // The first delivery whose running total passes the frame brought it. A frame not yet
    // delivered gives NaN.
    auto holding = std::find_if(all.begin(), all.end(), [&](const Delivery& d) { return d.frames > frame; });
    if (holding == all.end()) return std::nan("");
    // The deliveries between the gaps around the one that held the frame: across a gap (the
    // server stopped) what came before says nothing of what comes after.
    auto first = holding, last = holding;
    while (first != all.begin() && first->arrival - (first - 1)->arrival < gap) --first;
    while (last + 1 != all.end() && (last + 1)->arrival - last->arrival < gap) ++last;
    // Each delivery's arrival minus its total frames over 48000 estimates when frame 0 was
    // captured; the lowest estimate is the one least delayed. Example: deliveries (10.00 s, 480)
    // and (10.02 s, 960) give 9.99 and 10.00, so frame 600 dates 9.99 + 0.0125 = 10.0025.
    double lowest = std::numeric_limits<double>::infinity();
    for (auto it = first; it <= last; ++it) lowest = std::min(lowest, it->arrival - double(it->frames) / 48000);
    return lowest + double(frame) / 48000;
}

// Every stream starts corked, is filled as far as it will take, and then all are uncorked together
// so that their starts line up. The rest is fed until all is written, and each stream is drained.
void playTogether(const std::string& server, const std::vector<Playback>& playbacks) {
    using namespace std::chrono_literals;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    std::string failure;
    // After a failure the later steps are skipped, but cleanup still runs. The exception comes
    // last, after the connection is closed.
    if (!openConnection(server, loop, context)) failure = "no connection";
    auto waitUntil = [&](auto done) { return waitWithLoopLock(loop, done); };
    std::vector<pa_stream*> streams;
    std::vector<std::size_t> written(playbacks.size(), 0);
    for (const auto& playback : playbacks) {
        if (!failure.empty()) break;
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 1};
        pa_channel_map map;
        pa_channel_map_init_mono(&map);
        pa_stream* stream = pa_stream_new(context, "test sound", &spec, &map);
        // Room for all of it: the streams are filled first and then started together.
        auto bytes = static_cast<uint32_t>(playback.samples.size() * sizeof(float));
        // maxlength and tlength are both the whole sound: one second of mono float is 192000
        // bytes.
        pa_buffer_attr attributes{bytes, bytes, static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                                  static_cast<uint32_t>(-1)};
        pa_stream_connect_playback(stream, playback.sink.c_str(), &attributes, PA_STREAM_START_CORKED, nullptr, nullptr);
        streams.push_back(stream);
    }
    auto ready = [&] {
        return std::all_of(streams.begin(), streams.end(),
                           [](pa_stream* s) { return pa_stream_get_state(s) == PA_STREAM_READY; });
    };
    if (failure.empty() && !waitUntil(ready)) failure = "streams did not connect";
    // Writes what each stream takes now; true when everything is written.
    auto feed = [&] {
        bool all = true;
        for (std::size_t i = 0; i < streams.size(); ++i) {
            const auto& samples = playbacks[i].samples;
            // pa_stream_writable_size counts bytes; room counts mono float samples.
            std::size_t room = pa_stream_writable_size(streams[i]) / sizeof(float);
            std::size_t count = std::min(room, samples.size() - written[i]);
            if (count > 0)
                pa_stream_write(streams[i], samples.data() + written[i], count * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
            written[i] += count;
            all = all && written[i] == samples.size();
        }
        return all;
    };
    if (failure.empty()) {
        // The first feed fills the corked buffers before any stream starts.
        feed();
        // The uncork requests go out one after another under one hold of the lock, so none is
        // delayed by feeding.
        for (pa_stream* stream : streams) pa_operation_unref(pa_stream_cork(stream, 0, nullptr, nullptr));
        // feed is the wait's condition, so each poll writes more until everything is written.
        if (!waitUntil(feed)) failure = "the sound was not taken";
    }
    std::vector<pa_operation*> drains;
    // Drains are requested even after a failure; a null operation counts as finished.
    for (pa_stream* stream : streams) drains.push_back(pa_stream_drain(stream, nullptr, nullptr));
    if (failure.empty() && !waitUntil([&] {
            return std::all_of(drains.begin(), drains.end(), [](pa_operation* op) {
                return !op || pa_operation_get_state(op) != PA_OPERATION_RUNNING;
            });
        }))
        failure = "the sound did not finish";
    for (pa_operation* op : drains)
        if (op) pa_operation_unref(op);
    for (pa_stream* stream : streams) {
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
    // The streams are released first; closeConnection then drops the lock held since
    // openConnection.
    closeConnection(loop, context);
    if (!failure.empty()) throw std::runtime_error("cannot play together: " + failure);
}

void writeToneFile(const std::filesystem::path& file, double frequency, double amplitude, double seconds,
                   double silenceBefore) {
    // sox synthesizes a stereo 32-bit float sine at 48000 Hz, padded at the start with
    // silenceBefore seconds; 2>&1 merges its messages into one output.
    std::string command = "sox -n -r 48000 -c 2 -e floating-point -b 32 " + shellQuote(file.string()) + " synth " +
                          std::to_string(seconds) + " sine " + std::to_string(frequency) + " vol " +
                          std::to_string(amplitude) + " pad " + std::to_string(silenceBefore) + " 0 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("sox could not write " + file.string());
}

ChildProcess::ChildProcess(const std::string& command) {
    // Running through /bin/sh -c lets the command carry variable assignments and exec, as
    // OtherApplication's does.
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    if (::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        throw std::runtime_error("cannot start " + command);
}

// SIGTERM and then waitpid reap the child, so it does not stay behind as a zombie. When the
// command used exec, the signal reaches that program rather than a shell.
ChildProcess::~ChildProcess() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

// exec replaces the shell with paplay, so the destructor's SIGTERM ends paplay. The inline
// PULSE_SERVER applies to paplay alone.
OtherApplication::OtherApplication(const std::string& server, const std::string& sink,
                                   const std::filesystem::path& file)
    : ChildProcess("PULSE_SERVER=" + shellQuote(server) + " exec paplay -d " + shellQuote(sink) + " " +
                   shellQuote(file.string())) {}

}  // namespace kestu::testing
