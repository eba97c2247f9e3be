#pragma once

// Feeds a StreamTimeline with simulated sources: a microphone and playback streams, each with its
// own clock, start, pauses and end, delivered in chunks that arrive late by a random amount, the
// way a sound server delivers them. Time is simulated: a two-hour meeting runs in seconds.

#include "platform/pulse/StreamTimeline.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <utility>
#include <vector>

namespace kestu::testing {

struct SimulatedSource {
    double start = 0;                                         // true time of the first sample
    double end = std::numeric_limits<double>::infinity();     // no samples after this
    double clock = 1;                                         // its real rate ÷ the nominal rate
    double chunkSeconds = 0.01;                               // samples per delivery
    double latency = 0.01;                                    // least delay of a delivery
    double jitterMean = 0.003;                                // mean of the random extra delay
    double spikeChance = 0;                                   // chance of a long hold-up
    double spikeMax = 0.3;                                    // longest hold-up
    double firstDelay = 0;                                    // extra delay of the first delivery
    std::vector<std::pair<double, double>> pauses;            // stretches without any samples
    std::vector<std::pair<double, double>> holdUps;           // (true time, extra delay): the
                                                              // delivery holding that moment is
                                                              // held up, those after it wait too
    std::vector<std::pair<double, double>> clockJumps;        // (true time, seconds): the source's
                                                              // clock jumps that far once (ahead:
                                                              // samples lost; back: repeated)
    std::vector<std::pair<double, double>> latencySteps;      // (true time, seconds): from then on
                                                              // every delivery comes that much
                                                              // later (the path holds more)
    std::function<float(double)> signal = [](double) { return 0.0f; };  // value by capture time
};

// A sawtooth of the capture time: any sample tells when it was captured (modulo the period).
constexpr double sawtoothPeriod = 8.0;
constexpr double sawtoothHeight = 0.8;
inline float sawtooth(double time) {
    double phase = std::fmod(time, sawtoothPeriod) / sawtoothPeriod;
    return static_cast<float>(phase * sawtoothHeight);
}
inline double sawtoothTime(float value) { return double(value) / sawtoothHeight * sawtoothPeriod; }
// The difference of two sawtooth times, taken the short way round the period.
inline double sawtoothDifference(double a, double b) {
    double d = std::fmod(a - b, sawtoothPeriod);
    if (d > sawtoothPeriod / 2) d -= sawtoothPeriod;
    if (d < -sawtoothPeriod / 2) d += sawtoothPeriod;
    return d;
}

// A triangle of the capture time: continuous, so a resampled stream stays exact; with the
// direction it moves in, a sample tells when it was captured (modulo the period).
inline float triangle(double time) {
    double phase = std::fmod(time, sawtoothPeriod) / sawtoothPeriod;
    return static_cast<float>(sawtoothHeight * (1 - std::fabs(2 * phase - 1)));
}
inline double triangleTime(float value, bool rising) {
    double half = double(value) / sawtoothHeight * sawtoothPeriod / 2;
    return rising ? half : sawtoothPeriod - half;
}

class TimelineSimulation {
public:
    // Output frames of one take: the first output position, and the two sides.
    using Consumer = std::function<void(std::int64_t first, const std::vector<float>& microphone,
                                        const std::vector<float>& system)>;

    explicit TimelineSimulation(platform::pulse::StreamTimeline::Settings settings)
        : timeline_(settings), rate_(settings.sampleRate) {}

    platform::pulse::StreamTimeline& timeline() { return timeline_; }

    void addMicrophone(SimulatedSource source) { sources_.emplace_back(std::move(source), rate_, true, 0, 7); }
    void addStream(std::uint32_t id, SimulatedSource source) {
        sources_.emplace_back(std::move(source), rate_, false, id, 11 + id);
    }

    // Runs until `until` (true time), taking every `takeEvery` seconds; `flush` takes everything
    // the microphone delivered at the end, as a stop does.
    void run(double until, const Consumer& consume, bool flush = true, double takeEvery = 0.01) {
        for (auto& source : sources_) source.prepare();
        double nextTake = takeEvery;
        std::vector<float> microphone, system;
        for (;;) {
            Source* next = nullptr;
            for (auto& source : sources_)
                if (!source.done && (!next || source.arrival < next->arrival)) next = &source;
            double eventTime = next ? next->arrival : std::numeric_limits<double>::infinity();
            if (nextTake <= eventTime) {
                if (nextTake > until) break;
                take(nextTake, consume, microphone, system, false);
                nextTake += takeEvery;
                continue;
            }
            next->deliver(*this);
        }
        if (flush) take(until, consume, microphone, system, true);
    }

private:
    struct Source {
        Source(SimulatedSource s, double r, bool microphone, std::uint32_t i, unsigned seedValue)
            : spec(std::move(s)), rate(r), isMicrophone(microphone), id(i), seed(seedValue) {}
        SimulatedSource spec;
        double rate;
        bool isMicrophone;
        std::uint32_t id;
        unsigned seed;
        std::mt19937 random{};
        double cursor = 0;   // true time of the next sample
        double arrival = 0;  // when the next chunk arrives
        double previousArrival = 0;
        std::size_t jumped = 0;  // clock jumps made so far
        std::vector<float> pending;
        bool done = false;

        void prepare() {
            random.seed(seed);
            cursor = spec.start;
            fill();
        }
        // Captures the next chunk and works out when it arrives.
        void fill() {
            pending.clear();
            for (const auto& [from, to] : spec.pauses)
                if (cursor >= from && cursor < to) cursor = to;
            if (cursor >= spec.end) {
                done = true;
                return;
            }
            double step = 1.0 / (rate * spec.clock);
            auto count = static_cast<std::size_t>(std::llround(spec.chunkSeconds * rate));
            double stop = spec.end;
            for (const auto& [from, to] : spec.pauses)
                if (from > cursor) stop = std::min(stop, from);
            const double first = cursor;
            for (std::size_t i = 0; i < count && cursor < stop; ++i) {
                pending.push_back(spec.signal(cursor));
                double next = cursor + step;
                for (; jumped < spec.clockJumps.size() && spec.clockJumps[jumped].first < next; ++jumped)
                    next += spec.clockJumps[jumped].second;
                cursor = next;
            }
            std::exponential_distribution<double> jitter(1.0 / spec.jitterMean);
            std::uniform_real_distribution<double> unit(0, 1);
            double delay = spec.latency + jitter(random);
            if (unit(random) < spec.spikeChance) delay += unit(random) * spec.spikeMax;
            if (previousArrival == 0) delay += spec.firstDelay;
            for (const auto& [at, extra] : spec.holdUps)
                if (at >= first && at < cursor) delay += extra;
            for (const auto& [at, extra] : spec.latencySteps)
                if (first >= at) delay += extra;
            arrival = std::max(previousArrival, cursor + delay);
            previousArrival = arrival;
        }
        void deliver(TimelineSimulation& simulation) {
            if (isMicrophone)
                simulation.timeline_.addMicrophone(pending, arrival);
            else
                simulation.timeline_.addStream(id, pending, arrival);
            fill();
            if (done && !isMicrophone) simulation.timeline_.endStream(id);
        }
    };

    void take(double now, const Consumer& consume, std::vector<float>& microphone, std::vector<float>& system,
              bool flush) {
        microphone.clear();
        system.clear();
        std::size_t count = timeline_.take(now, microphone, system, flush);
        if (count > 0) consume(position_, microphone, system);
        position_ += static_cast<std::int64_t>(count);
    }

    platform::pulse::StreamTimeline timeline_;
    double rate_;
    std::vector<Source> sources_;
    std::int64_t position_ = 0;
};

}  // namespace kestu::testing
