#pragma once

// Test helpers for real PulseAudio daemons: the shared one that scripts/run-tests.sh starts, a
// private one per test for tests that change devices or kill the daemon, and tone players.

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "support/TemporaryDirectory.h"

namespace kestu::testing {

// Names of the devices that scripts/services/pulseaudio.sh creates.
inline const std::string speakersSink = "kestu_speakers";
inline const std::string microphoneSink = "kestu_mic_sink";
inline const std::string microphoneSource = "kestu_microphone";

// The server of the shared test daemon ($PULSE_SERVER), or empty when the tests run without it.
std::string sharedPulseServer();

// A PulseAudio daemon of this test alone, started with the test service script.
class PrivatePulseDaemon {
public:
    PrivatePulseDaemon();  // throws std::runtime_error when the daemon does not start
    ~PrivatePulseDaemon();
    const std::string& server() const { return server_; }
    int pid() const { return pid_; }
    // Runs pactl against this daemon; returns its exit status.
    int pactl(const std::string& arguments) const;
    void kill();  // SIGKILL, as a crash would

private:
    TemporaryDirectory state_;
    std::string server_;
    int pid_ = 0;
};

// Plays a sine tone into a sink until destroyed.
class TonePlayer {
public:
    TonePlayer(const std::string& server, const std::string& sink, double frequency, double amplitude);
    ~TonePlayer();

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace kestu::testing
