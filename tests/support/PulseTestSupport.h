#pragma once

// Test helpers for real sound servers: the shared one that scripts/run-tests.sh starts, a private
// one per test for tests that change devices or kill the server, and tone players.
//
// The same tests run against PulseAudio and against PipeWire's pulse server: ctest runs the
// PipeWire variant with KESTU_SOUND_SERVER=pipewire (its cases' names start with "pipewire.").

#include <atomic>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/TemporaryDirectory.h"

namespace kestu::testing {

// Names of the devices that scripts/services/pulseaudio.sh and pipewire.sh create.
inline const std::string speakersSink = "kestu_speakers";
inline const std::string headsetSink = "kestu_headset";
inline const std::string microphoneSink = "kestu_mic_sink";
inline const std::string microphoneSource = "kestu_microphone";

// Whether this run tests PipeWire's pulse server rather than PulseAudio.
bool testingPipeWire();

// The server of the shared test daemon ($PULSE_SERVER, or for PipeWire $KESTU_PIPEWIRE_SERVER,
// which then also becomes this process's default server), or empty when the tests run without it.
std::string sharedPulseServer();

// Runs a shell command with `server` as its sound server; returns its exit status.
int runWithServer(const std::string& server, const std::string& command);

// A sound server of this test alone (PulseAudio, or PipeWire when testing it), started with the
// test service script.
class PrivatePulseDaemon {
public:
    PrivatePulseDaemon();  // throws std::runtime_error when the daemon does not start
    ~PrivatePulseDaemon();
    const std::string& server() const { return server_; }
    int pid() const { return pid_; }  // the process that serves libpulse's clients
    // The processes that make the sound server: that one, and on PipeWire the daemon that runs
    // the graph too.
    std::vector<int> serverPids() const;
    // Runs pactl against this daemon; returns its exit status.
    int pactl(const std::string& arguments) const;
    // What pactl prints against this daemon, in the C locale (its standard error dropped).
    std::string pactlOutput(const std::string& arguments) const;
    // Loads a stereo float null sink, an output nobody uses; returns pactl's exit status.
    int loadNullSink(const std::string& name, unsigned rate = 48000) const;
    // Exports what a client of this server needs (its libpulse address and, for PipeWire's own
    // tools, its runtime folder), for the start of a shell command.
    std::string environment() const;
    void kill();  // SIGKILL, as a crash would

private:
    TemporaryDirectory state_;
    std::string server_;
    int pid_ = 0;
};

// Plays a sine tone, or mono 48 kHz samples over and over, into a sink until destroyed.
class TonePlayer {
public:
    TonePlayer(const std::string& server, const std::string& sink, double frequency, double amplitude);
    TonePlayer(const std::string& server, const std::string& sink, std::vector<float> loop);
    ~TonePlayer();

private:
    void play(const std::string& server, const std::string& sink, std::function<float(std::uint64_t)> sample);
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Plays a sine tone into a sink, as another application would, until destroyed, and tells how much
// of it the server has played by its own clock (what a loaded machine's wall clock cannot tell).
class TimedPlayer {
public:
    // `latencyMilliseconds`: what the player asks the server to keep queued.
    TimedPlayer(const std::string& server, const std::string& sink, double frequency, double amplitude,
                unsigned latencyMilliseconds = 40);
    // Plays sample(0), sample(1), ... at 48 kHz.
    TimedPlayer(const std::string& server, const std::string& sink, std::function<float(std::uint64_t)> sample,
                unsigned latencyMilliseconds = 40);
    ~TimedPlayer();
    TimedPlayer(const TimedPlayer&) = delete;
    TimedPlayer& operator=(const TimedPlayer&) = delete;

    // Seconds of the tone the server has played until now (0 before its first sound).
    double playedSeconds();
    // Waits until the server has played `seconds` of the tone; false after a generous deadline.
    bool waitUntilPlayed(double seconds);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Plays mono samples into several sinks at the same moment (the streams start together) and
// returns once all have played.
struct Playback {
    std::string sink;
    std::vector<float> samples;  // at 48 kHz
};
void playTogether(const std::string& server, const std::vector<Playback>& playbacks);

// A plain recording of one source (the microphone, or an output's monitor) as the server delivers
// it, made beside a capture under test: what the server itself did to the test players' sound,
// told apart from what the capture did. It records `channels` float channels at 48 kHz (the
// source's own count, so that the server mixes nothing) and keeps the first, from its start until
// destroyed.
class SourceRecording {
public:
    SourceRecording(const std::string& server, const std::string& source, unsigned channels);
    // A plain recording of what one player plays (the stream named `streamName` on `sink`),
    // as the server passes it to a recording of that player alone: the path the capture records
    // other applications by, which on PipeWire can lose sound the output's monitor keeps.
    struct OfPlayer {
        std::string sink;
        std::string streamName;
    };
    SourceRecording(const std::string& server, const OfPlayer& player, unsigned channels);
    ~SourceRecording();
    SourceRecording(const SourceRecording&) = delete;
    SourceRecording& operator=(const SourceRecording&) = delete;

    // What arrived so far; frames the server said were lost (holes) are silence in it.
    std::vector<float> samples();
    // Frames the server said were lost. (What it drops when this recording is read too slowly
    // shows only in the sound.)
    std::size_t lostFrames();
    // When each delivery arrived (steady clock, seconds) and the frame count after it. Arrival is
    // late by a varying amount, never early: the lowest "arrival - frames / 48000" over a stretch
    // tells when the server captured the stretch, and a jump of it tells frames the server dropped
    // on the way (the sound after them comes sooner by count, not by time).
    struct Delivery {
        double arrival;
        std::size_t frames;
    };
    std::vector<Delivery> deliveries();
    // When the server captured frame `frame` (steady clock, seconds), by the deliveries around the
    // one that held it that came without a gap of `gap` seconds or more (a stop of the server).
    double capturedAt(std::size_t frame, double gap = 0.06);

private:
    void connect(const std::string& server, const std::string& source, const OfPlayer* player, unsigned channels);
    struct State;
    std::unique_ptr<State> state_;
};

// Writes a stereo 48 kHz WAV file of a sine tone (both channels alike) with sox, after
// `silenceBefore` seconds of silence.
void writeToneFile(const std::filesystem::path& file, double frequency, double amplitude, double seconds,
                   double silenceBefore = 0);

// A shell command run in a process of its own until destroyed.
class ChildProcess {
public:
    explicit ChildProcess(const std::string& command);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

private:
    int pid_ = 0;
};

// Another application playing a sound file: `paplay` in a process of its own, until destroyed.
class OtherApplication : public ChildProcess {
public:
    OtherApplication(const std::string& server, const std::string& sink, const std::filesystem::path& file);
};

}  // namespace kestu::testing
