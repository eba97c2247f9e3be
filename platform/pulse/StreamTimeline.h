#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <vector>

namespace platform::pulse {

// Pairs the microphone with playback streams that each run on a clock of their own, on one
// timeline whose clock is the microphone's.
//
// Each source hands over its samples as they arrive, with the time of arrival (any monotonic
// clock, in seconds). Arrival is late by a varying amount, never early, so the lowest
// "arrival − position ÷ rate" over a stretch tells when a source's samples were captured. A
// stream is placed where its timing says: one that starts, pauses or ends mid-meeting lands at
// that moment, with silence around it. While a stream plays, its samples are resampled to the
// microphone's clock by a rate that a slow control loop adjusts to how far the stream has drifted
// from the microphone (no steps: the rate changes by millionths). A one-off jump of a source's
// timing (a quantum its path lost, repeated or now holds back, a stop of the whole server) is no
// drift: a stream goes on by its samples, where it was, rather than follow its own jump or the
// microphone's; only a source whose jumps keep coming, faster than such quanta do, is followed
// (see JumpAllowance). A stream's jumps count only beyond the microphone's: those that every
// source shares (a graph that falls behind the arrival clock) move neither against the other.
// A stream that stops delivering for a while (a paused player)
// and then delivers again is placed anew by its timing; one whose samples were only held up (by
// as much as the microphone's were, when the whole server fell behind) goes on where it was.
// Stream samples that come too late to be placed are counted.
//
// When the microphone delivers nothing for a while in which the streams deliver, the timeline goes
// on by the arrival clock with silence in the microphone's place, and takes the microphone back
// where its timing says. While the whole server stands still, nothing counts as paused or stalled:
// every source is waited for.
//
// Not thread-safe: one caller at a time.
class StreamTimeline {
public:
    struct Settings {
        std::uint32_t sampleRate = 48000;
        // How far the output stays behind the microphone, so that stream data for the same moment
        // has arrived before it is mixed. Seconds.
        double emissionDelay = 0.3;
        // A source that has delivered nothing for this long while the server delivered others is
        // taken as paused (a stream) or stalled (the microphone). Seconds.
        double stallAllowance = 1.0;
        // A stream whose samples arrive this much later than its own earlier ones had a gap (its
        // player paused). Seconds.
        double gapThreshold = 0.05;
        // A piece of a stream that turns out to continue the previous one within this is joined
        // to it. Seconds.
        double joinTolerance = 0.02;
        // How much history the timing estimates look at. Seconds.
        double timingWindow = 2.0;
        // Time constant of the drift loop, and the furthest its rate may move from 1.
        double controlTime = 10.0;
        double maxRateDeviation = 0.001;
        // A placement error this large is corrected at once rather than by the loop. Seconds.
        double jumpThreshold = 0.1;
        // A one-off jump of a source's timing at least this large, which has held for
        // `jumpSettle`, is taken out of it (a drift shows as no such jump); where the source is
        // placed leaves out up to `jumpAllowance` of its jumps at a time (see JumpAllowance) and
        // follows the rest. Seconds.
        double jumpMinimum = 0.002;
        double jumpSettle = 0.5;
        double jumpAllowance = 0.020;
        // The allowance for jumps smaller than `jumpThreshold` in all within `jumpSettle`: the
        // microphone's, and a stream's beyond the microphone's. A busy PipeWire holds a source's
        // deliveries back a few quanta at a time, in bursts of 30 ms and more within a second,
        // with nothing lost; a jump the size of a real loss at once is left out only up to
        // `jumpAllowance`. Seconds.
        double quantaAllowance = 0.050;
    };

    // One stream's state, for measurements.
    struct StreamReport {
        std::uint32_t id = 0;
        double rate = 1;          // stream samples consumed per microphone sample
        double errorSeconds = 0;  // where the stream is read minus where its timing says
    };

    explicit StreamTimeline(Settings settings);
    ~StreamTimeline();

    StreamTimeline(const StreamTimeline&) = delete;
    StreamTimeline& operator=(const StreamTimeline&) = delete;

    // Microphone samples; `hole` true means `count` samples went missing (silence is kept in
    // their place).
    void addMicrophone(std::span<const float> samples, double arrival);
    void addMicrophoneHole(std::size_t count, double arrival);
    // Samples of one stream (mono). A stream appears with its first samples.
    void addStream(std::uint32_t id, std::span<const float> samples, double arrival);
    void addStreamHole(std::uint32_t id, std::size_t count, double arrival);
    // No more samples come for this stream: what it delivered is still mixed.
    void endStream(std::uint32_t id);

    // The recording begins where the streams playing when it started begin to be heard (their
    // sound from before that cannot be had): until startWith names them, nothing is ready; then
    // the output starts at the latest first moment of those streams, the microphone's samples
    // before it left out. Without holdStart, the output starts with the microphone's first sample.
    void holdStart();
    void startWith(const std::vector<std::uint32_t>& ids);
    // The recording ends at `moment` (on the arrival clock): a flush hands over nothing after it.
    // Its place on the microphone is taken from the deliveries so far: those that come later may
    // follow a jump of the microphone's clock that happened after it (PipeWire's, after a
    // standstill of the whole server, leaves out the time it stood still), and a long wait for
    // them forgets the deliveries before it.
    void endAt(double moment);
    // Whether what the microphone and the streams captured until `moment` has arrived (a stream
    // that stopped delivering a while ago, while the server delivered others, is not waited for).
    bool hasArrived(double moment, double now) const;

    // Appends the frames that are ready at `now` to both vectors (the same count to each) and
    // returns that count. With `flush`, every frame the microphone delivered is ready (up to the
    // end set by endAt).
    std::size_t take(double now, std::vector<float>& microphone, std::vector<float>& system, bool flush = false);

    std::vector<StreamReport> streams() const;
    // Stream samples that could not be placed: they arrived for moments already given out, or
    // the stream was far behind its timing and skipped ahead.
    std::uint64_t framesLeftOut() const noexcept { return leftOut_; }
    std::uint32_t sampleRate() const noexcept { return settings_.sampleRate; }

private:
    struct Timing;
    struct JumpAllowance;
    struct Samples;
    struct Run;
    struct Stream;

    void noteMicrophone(std::size_t count, double arrival);
    // Any source's delivery: counts the time the server was heard delivering, and after a
    // standstill of the whole server keeps the streams being mixed in place.
    void noteDelivery(double arrival);
    // How long the server was heard delivering, from any source, from when it had been heard for
    // `heardAt` (a value of heard_) until `now`. While the whole server stands still (a machine
    // too busy to run it), the time does not count: a source quiet through that was held up with
    // the others, neither paused nor stalled.
    double heardSince(double heardAt, double now) const;
    void addToStream(std::uint32_t id, const float* samples, std::size_t count, double arrival);
    // With a drift given, the timing is carried forward by it rather than by its own.
    double microphoneOffset(double from, double now, double drift = std::numeric_limits<double>::quiet_NaN()) const;
    double microphonePositionAt(double time) const;
    // A moment's place on the microphone: end_'s as endAt took it.
    double positionOf(double moment) const;
    void closeStalled(double now);
    double continuation(const std::deque<std::unique_ptr<Run>>& runs, std::size_t index) const;
    void joinPieces(double now);
    void anchor(Run& run, double now);
    void steer(Run& run, double now);
    std::int64_t coverage(const Run& run) const;
    // Mixes the run into out[from, count) and returns where it stopped (count unless it ended).
    std::size_t mix(Run& run, std::size_t from, std::size_t count, float* out);

    Settings settings_;
    double rate_;
    std::unique_ptr<Timing> microphoneTiming_;
    // The microphone's deliveries as they came, its jumps left in: how late the server was.
    std::unique_ptr<Timing> microphoneDeliveries_;
    std::unique_ptr<Samples> microphone_;  // indexed by output position
    bool microphoneStarted_ = false;
    bool microphoneStalled_ = false;
    double firstMicrophoneArrival_ = 0;
    double microphoneHeardAt_ = 0;  // heard_ when the microphone last delivered
    double heard_ = 0;              // until the last delivery
    double lastDelivery_ = -std::numeric_limits<double>::infinity();
    // The microphone's one-off jumps taken out of its timing: all of them, and the share of them
    // that places it all the same. Seconds.
    double microphoneJumps_ = 0;
    double microphoneFollowed_ = 0;
    double jumpSettlesAt_ = 0;
    // The last hold-up of the whole server that a stream was joined across: until when the
    // microphone's jump for it is looked for, its size, and how much of it was left out.
    struct ServerHoldUp {
        double until = -std::numeric_limits<double>::infinity();
        double size = 0;
        double leftOut = 0;
    } serverHoldUp_;
    double frozenMicrophoneOffset_ = 0;   // used while the microphone delivers nothing
    bool haveStart_ = false;
    double start_ = 0;
    // Set by holdStart until startWith: the streams whose first moment starts the output.
    bool holdingStart_ = false;
    std::vector<std::uint32_t> startStreams_;
    bool startPending_ = false;
    std::int64_t begin_ = 0;  // the output's first position
    double end_ = std::numeric_limits<double>::infinity();
    double endPosition_ = 0;  // end_'s place on the microphone
    std::int64_t output_ = 0;  // the next output position
    std::map<std::uint32_t, std::unique_ptr<Stream>> streams_;
    std::uint64_t leftOut_ = 0;
    std::vector<float> scratch_;
    std::unique_ptr<JumpAllowance> microphoneAllowance_;
};

}  // namespace platform::pulse
