#include "platform/pulse/StreamTimeline.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform::pulse {

namespace {

// How often the drift loop looks at a stream's timing. Seconds.
constexpr double steerInterval = 0.1;
// How far back "the last few arrivals" reach when a stream's own recent timing is asked for.
constexpr double recentWindow = 0.5;
// How long the samples after a suspected pause are watched before the pause counts as real.
constexpr double settleTime = 0.2;
// The drift of a source against the arrival clock is measured over at least this long, and taken
// as no more than this (a busy private PipeWire runs 2 % slow).
constexpr double minimumDriftSpan = 0.5;
constexpr double maximumDrift = 0.05;
// The timing of a source is kept as the lowest offset of each stretch this long.
constexpr double stretch = 0.04;
constexpr double none = std::numeric_limits<double>::infinity();
// A stream that delivered nothing for this long while the server delivered others (its player
// paused) is not waited for at the end. Seconds.
constexpr double quietTime = 0.25;
// A server that delivered nothing at all, from any source, for longer than this stood still: the
// rest of such a stretch counts toward no source's quiet or stall. (Deliveries come every few
// hundredths of a second; a busy server holds them up for a tenth now and then.) Seconds.
constexpr double standstill = 0.1;
// How far below its timing a microphone delivery may come without saying anything, just after a
// jump of its clock. Seconds.
constexpr double jumpNoise = 0.00025;
// A stream's one-off jump is at least this many times the microphone's smallest.
constexpr double streamJumpFactor = 2;
// How far the one-off jumps left out of a stream's place and of the microphone's may differ in
// all. Seconds.
constexpr double leftOutLimit = 0.05;
// A source's first deliveries say nothing of its drift: a new recording on PipeWire often
// delivers its first quanta a quantum sooner than it goes on (its path still filling), which read
// as a drift of thousands of ppm, and the place moved by it once the jumps were looked for. Seconds.
constexpr double firstDeliveries = 0.5;

}  // namespace

// When a source's samples were captured: for each delivery, its arrival minus the source's
// position after it (in seconds at the nominal rate). Deliveries are late by a varying amount, so
// the lowest of these over a stretch is the time of the source's sample 0.
struct StreamTimeline::Timing {
    struct Entry {
        double arrival;
        double offset;
    };
    std::deque<Entry> entries;
    double driftFrom = -none;  // the first deliveries are left out of the drift

    // Deliveries are kept a stretch at a time: only the lowest offset of each stretch counts.
    void add(double arrival, double offset, double keepFrom) {
        if (driftFrom == -none) driftFrom = arrival + firstDeliveries;
        if (!entries.empty() && arrival - entries.back().arrival < stretch) {
            if (offset < entries.back().offset) entries.back() = {arrival, offset};
            return;
        }
        entries.push_back({arrival, offset});
        while (entries.size() > 2 && entries.front().arrival < keepFrom) entries.pop_front();
    }
    // The lowest offset of the deliveries that arrived at `from` or later, up to `until`;
    // infinity when none did.
    double lowest(double from, double until = none) const {
        double best = none;
        for (auto it = entries.rbegin(); it != entries.rend() && it->arrival >= from; ++it)
            if (it->arrival <= until) best = std::min(best, it->offset);
        return best;
    }
    // The offset at `now` by the deliveries that arrived from `from` until `until`, for a source
    // whose clock runs off the arrival clock: the lowest offsets of the two halves of that stretch
    // give the drift, and each delivery's offset is carried forward to `now` by it before the
    // lowest is taken. (Without that, the lowest of a steadily rising offset is just its oldest
    // value.) Infinity when no delivery arrived in that stretch.
    double lowestAt(double from, double now, double until = none) const {
        return lowestAt(from, now, until, drift(from, std::min(now, until)));
    }
    // The same, carried forward by a drift known apart.
    double lowestAt(double from, double now, double until, double drift) const {
        double best = none;
        for (auto it = entries.rbegin(); it != entries.rend() && it->arrival >= from; ++it)
            if (it->arrival < until) best = std::min(best, it->offset + drift * (now - it->arrival));
        return best;
    }
    // How fast the offsets rise over the deliveries from `from` until `until` (seconds per
    // second): by the lowest offsets of the two halves of that stretch; 0 over too short a one.
    double drift(double from, double until) const {
        from = std::max(from, driftFrom);
        double middle = (from + until) / 2;
        Entry early{0, none}, late{0, none};
        for (auto it = entries.rbegin(); it != entries.rend() && it->arrival >= from; ++it) {
            if (it->arrival >= until) continue;
            Entry& half = it->arrival >= middle ? late : early;
            if (it->offset < half.offset) half = *it;
        }
        if (late.offset == none || early.offset == none || late.arrival - early.arrival <= minimumDriftSpan) return 0;
        return std::clamp((late.offset - early.offset) / (late.arrival - early.arrival), -maximumDrift, maximumDrift);
    }
    bool empty() const { return entries.empty(); }

    // Takes a one-off jump of at least `minimum` out of these offsets (a quantum the source's path
    // lost, repeated or now holds back, a stop of the whole server), and returns it (0 when there
    // is none). A jump shows as every offset of the last `jumpSettle` standing off from what the
    // offsets before it say, carried forward by the drift of `clock` (the microphone's timing
    // without its jumps: the drift of its deliveries as they came runs wild for seconds after a
    // jump of tens of milliseconds, which then takes the offsets after it for jumps of their own);
    // a drift moves the offsets a little at a time. Offsets that are all raised may also be
    // deliveries held up for a while: when they come on time again, that shows as the opposite
    // jump, and the two cancel. `settlesAt` is the source's own: until then, a delivery that comes
    // sooner continues a jump.
    double takeOutJump(const Timing& clock, double first, double now, double minimum, double& settlesAt,
                       const Settings& settings) {
        const double until = now - settings.jumpSettle;
        if (entries.empty() || until - first < settings.timingWindow) return 0;
        const double drift = clock.drift(until - settings.timingWindow, until);
        double expected = lowestAt(until - settings.timingWindow, now, until, drift);
        if (expected == none) {
            // Nothing came for the whole stretch (the server stood still that long): the offsets
            // before it say what to expect.
            auto before = std::find_if(entries.rbegin(), entries.rend(), [&](const Entry& e) { return e.arrival < until; });
            if (before == entries.rend()) return 0;
            expected = lowestAt(before->arrival - settings.timingWindow, now, until, clock.drift(before->arrival - settings.timingWindow, until));
        }
        // Sooner than ever: samples came twice (a late delivery is never early). Such a jump shows
        // over a few deliveries; each part is taken out as it comes.
        const double sooner = entries.back().offset - expected;
        if (sooner < (now < settlesAt ? -jumpNoise : -minimum)) {
            entries.back().offset = expected;
            settlesAt = now + settings.jumpSettle;
            return sooner;
        }
        // Later than the offsets before say for all of the settling time: samples went missing
        // (or the deliveries are held up, which ends with the opposite jump).
        std::size_t from = entries.size();
        while (from > 0 && entries[from - 1].offset > expected + minimum) --from;
        if (from == 0 || from == entries.size() || entries[from].arrival > until) return 0;
        double later = none;
        for (std::size_t k = from; k < entries.size(); ++k)
            if (entries[k].arrival >= now - settings.jumpSettle / 2) later = std::min(later, entries[k].offset - expected);
        for (std::size_t k = from; k < entries.size(); ++k) entries[k].offset -= std::min(entries[k].offset - expected, later);
        return later;
    }
};

// How much of a source's one-off jumps its place leaves out: of all its jumps so far, up to the
// allowance either way from a level that follows them at a rate that PipeWire's lost, repeated or
// held-back quanta stay under (one every few seconds) and a source that keeps losing pieces does
// not. The rest is followed. A jump and its opposite (deliveries held up for a while) leave the
// source where it was.
struct StreamTimeline::JumpAllowance {
    // `quantaAllowance` (at least `allowance`) takes the place of `allowance` while the jumps of
    // the last `burst` seconds add up to less than `farJump`: a few quanta at a time, which a path
    // holds back far more often than it loses them. (A long stretch lost or repeated shows as one
    // jump, or as parts of one over a few deliveries.)
    explicit JumpAllowance(double allowance, double quantaAllowance = 0, double farJump = 0, double burst = 0)
        : allowance_(allowance), quantaAllowance_(std::max(allowance, quantaAllowance)), farJump_(farJump),
          burst_(burst) {}
    // The share of `jump` (seconds) that is left out.
    double leaveOut(double jump, double now) {
        level_ += std::clamp(jumps_ - level_, -allowanceRefill * (now - last_), allowanceRefill * (now - last_));
        last_ = now;
        jumps_ += jump;
        recent_.push_back({now, jump});
        while (recent_.front().first < now - burst_) recent_.pop_front();
        double lately = 0;
        for (const auto& [at, size] : recent_) lately += size;
        const double room = std::fabs(lately) < farJump_ ? quantaAllowance_ : allowance_;
        const double followed = jumps_ - level_ - std::clamp(jumps_ - level_, -room, room);
        const double share = jump - (followed - followed_);
        followed_ = followed;
        return share;
    }

    static constexpr double allowanceRefill = 0.002;  // seconds per second
    double allowance_, quantaAllowance_, farJump_, burst_;
    std::deque<std::pair<double, double>> recent_;  // the jumps of the last burst_: when, and how large
    double jumps_ = 0;     // all of them
    double level_ = 0;     // what the allowance is counted from
    double followed_ = 0;  // the share of them that was followed
    double last_ = 0;
};

// Samples indexed by a running position; what was consumed is dropped from the front.
struct StreamTimeline::Samples {
    std::vector<float> data;
    std::size_t head = 0;
    std::int64_t base = 0;  // the position of data[head]

    std::int64_t end() const { return base + static_cast<std::int64_t>(data.size() - head); }
    void push(const float* samples, std::size_t count) { data.insert(data.end(), samples, samples + count); }
    void pushSilence(std::size_t count) { data.insert(data.end(), count, 0.0f); }
    float at(std::int64_t position) const { return data[head + static_cast<std::size_t>(position - base)]; }
    const float* pointer(std::int64_t position) const { return data.data() + head + static_cast<std::size_t>(position - base); }
    void dropBefore(std::int64_t position) {
        if (position <= base) return;
        auto count = static_cast<std::size_t>(std::min(position, end()) - base);
        head += count;
        base += static_cast<std::int64_t>(count);
        if (head == data.size()) {
            data.clear();
            head = 0;
        } else if (head > 16384 && head * 2 > data.size()) {
            data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(head));
            head = 0;
        }
    }
};

// A stretch of one stream that arrived without a gap. Its samples are indexed from 0.
struct StreamTimeline::Run {
    explicit Run(const Settings& settings)
        : allowance(settings.jumpAllowance, settings.quantaAllowance, settings.jumpThreshold, settings.jumpSettle) {}

    Samples samples;
    Timing timing;        // without its one-off jumps
    double jumps = 0;  // taken out of its timing, in all
    // Of its jumps beyond the microphone's since it began, the share that places it all the same,
    // and the allowance that leaves out the rest: on one clock, what the two sources' paths hold
    // back alike (a graph that falls behind the arrival clock delays every source by quanta) is
    // no drift of one against the other.
    double followed = 0;
    JumpAllowance allowance;
    double jumpSettlesAt = 0;
    // The microphone's jumps left out of its place before the run began: the run is placed by the
    // microphone's timing as it was then, and keeps its place through its later jumps.
    double microphoneLeftOut = 0;
    double microphoneFollowedAtStart = 0;
    double firstArrival = 0;
    double lastArrival = 0;
    double firstHeardAt = 0, heardAt = 0;  // the timeline's heard_ at its first and last arrival
    bool open = true;      // more samples may come
    // Closed because later samples arrived late: until that is settled (a pause, or only a late
    // delivery to be joined on), mixing waits at its end as for an open run.
    bool awaitingSuccessor = false;
    bool started = false;  // mixing has begun
    double anchor = 0;     // the output position of sample 0, by the run's timing
    double read = 0;       // the run position mixed into the next output position
    double rate = 1;
    double integral = 0;
    double lastSteer = -none;
    // Until then the run keeps its place: it was joined across a hold-up of the whole server,
    // which its timing and the microphone's have not yet taken in.
    double keepPlaceUntil = -none;
    double error = 0;  // seconds
    // The output position from which the run goes on: it got ahead of its timing and waits.
    std::int64_t resumeAt = 0;

    bool finished() const { return !open && !awaitingSuccessor && started && read > static_cast<double>(samples.end() - 1); }
};

struct StreamTimeline::Stream {
    std::uint32_t id = 0;
    std::deque<std::unique_ptr<Run>> runs;
    bool ended = false;
    // The drift of the stream's last run: the next run of the same stream starts from it.
    double integral = 0;
};

StreamTimeline::StreamTimeline(Settings settings)
    : settings_(settings), rate_(settings.sampleRate), microphoneTiming_(std::make_unique<Timing>()),
      microphoneDeliveries_(std::make_unique<Timing>()), microphone_(std::make_unique<Samples>()),
      microphoneAllowance_(std::make_unique<JumpAllowance>(settings.jumpAllowance, settings.quantaAllowance,
                                                           settings.jumpThreshold, settings.jumpSettle)) {}

StreamTimeline::~StreamTimeline() = default;

void StreamTimeline::addMicrophone(std::span<const float> samples, double arrival) {
    if (!haveStart_) {
        haveStart_ = true;
        start_ = arrival;
    }
    noteDelivery(arrival);
    std::size_t skip = 0;
    if (microphoneStalled_) {
        // Back after a stall: the samples go where their timing says, after the silence that
        // stood in for them; what overlaps output already given is dropped.
        double first = (arrival - frozenMicrophoneOffset_) * rate_ - static_cast<double>(samples.size());
        auto at = static_cast<std::int64_t>(std::llround(first));
        std::int64_t end = microphone_->end();
        if (at > end)
            microphone_->pushSilence(static_cast<std::size_t>(at - end));
        else
            skip = std::min(samples.size(), static_cast<std::size_t>(end - at));
        microphoneStalled_ = false;
    }
    microphone_->push(samples.data() + skip, samples.size() - skip);
    noteMicrophone(samples.size() - skip, arrival);
}

void StreamTimeline::addMicrophoneHole(std::size_t count, double arrival) {
    std::vector<float> silence(count, 0.0f);
    addMicrophone(silence, arrival);
}

void StreamTimeline::noteMicrophone(std::size_t, double arrival) {
    if (!microphoneStarted_) firstMicrophoneArrival_ = arrival;
    microphoneStarted_ = true;
    microphoneHeardAt_ = heard_;
    const double offset = arrival - static_cast<double>(microphone_->end()) / rate_;
    microphoneTiming_->add(arrival, offset - microphoneJumps_, arrival - settings_.timingWindow * 2);
    microphoneDeliveries_->add(arrival, offset, arrival - settings_.timingWindow * 2);
    const double jump = microphoneTiming_->takeOutJump(*microphoneTiming_, firstMicrophoneArrival_, arrival,
                                                       settings_.jumpMinimum, jumpSettlesAt_, settings_);
    if (jump == 0) return;
    microphoneJumps_ += jump;
    // A hold-up of the whole server that a stream was joined across is left out of the
    // microphone's place as it was of the stream's; the rest of the jump counts against the
    // allowance.
    double heldUp = 0;
    if (arrival <= serverHoldUp_.until && jump > 0) {
        heldUp = std::min(jump, serverHoldUp_.size - serverHoldUp_.leftOut);
        serverHoldUp_.leftOut += heldUp;
    }
    microphoneFollowed_ += jump - heldUp - microphoneAllowance_->leaveOut(jump - heldUp, arrival);
    // Each stream being recorded is judged by its jumps beyond the microphone's (one split by a
    // late delivery too: it goes on once the pieces are joined).
    const double counted = -(jump - heldUp);
    for (auto& [id, stream] : streams_)
        for (auto& run : stream->runs)
            if (run->open || run->awaitingSuccessor) run->followed += counted - run->allowance.leaveOut(counted, arrival);
}

void StreamTimeline::addStream(std::uint32_t id, std::span<const float> samples, double arrival) {
    addToStream(id, samples.data(), samples.size(), arrival);
}

void StreamTimeline::addStreamHole(std::uint32_t id, std::size_t count, double arrival) {
    addToStream(id, nullptr, count, arrival);
}

void StreamTimeline::addToStream(std::uint32_t id, const float* samples, std::size_t count, double arrival) {
    if (!haveStart_) {
        haveStart_ = true;
        start_ = arrival;
    }
    noteDelivery(arrival);
    auto& slot = streams_[id];
    if (!slot) {
        slot = std::make_unique<Stream>();
        slot->id = id;
    }
    Stream& stream = *slot;
    if (stream.ended) return;
    Run* run = stream.runs.empty() || !stream.runs.back()->open ? nullptr : stream.runs.back().get();
    if (run) {
        // Samples that arrive much later than the run's own timing says were held up by a pause:
        // they start a new run, placed by their own timing. (A run split by a mere late delivery
        // is joined again once its timing settles.)
        double offset = arrival - static_cast<double>(run->samples.end() + static_cast<std::int64_t>(count)) / rate_ - run->jumps;
        double recent = run->timing.lowest(run->lastArrival - recentWindow);
        if (offset - recent > settings_.gapThreshold) {
            run->open = false;
            run->awaitingSuccessor = true;
            run = nullptr;
        }
    }
    if (!run) {
        auto fresh = std::make_unique<Run>(settings_);
        fresh->firstArrival = arrival;
        fresh->firstHeardAt = heard_;
        fresh->microphoneLeftOut = microphoneJumps_ - microphoneFollowed_;
        fresh->microphoneFollowedAtStart = microphoneFollowed_;
        fresh->integral = stream.integral;
        fresh->rate = 1 + stream.integral;
        run = fresh.get();
        stream.runs.push_back(std::move(fresh));
    }
    if (samples)
        run->samples.push(samples, count);
    else
        run->samples.pushSilence(count);
    run->lastArrival = arrival;
    run->heardAt = heard_;
    run->timing.add(arrival, arrival - static_cast<double>(run->samples.end()) / rate_ - run->jumps,
                    arrival - settings_.timingWindow * 2);
    // A stream's timing is carried forward by the microphone's drift, as where it is placed (see
    // anchor); its deliveries come in larger pieces than the microphone's, and its jumps are told
    // from their spread by a larger minimum.
    const double jump = run->timing.takeOutJump(*microphoneTiming_, run->firstArrival, arrival,
                                                streamJumpFactor * settings_.jumpMinimum, run->jumpSettlesAt, settings_);
    if (jump != 0) {
        // Now and then a stream's path loses or repeats a quantum, which its samples go on from;
        // a stream that keeps losing pieces is placed by its timing instead.
        run->jumps += jump;
        run->followed += jump - run->allowance.leaveOut(jump, arrival);
    }
}

void StreamTimeline::endStream(std::uint32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    it->second->ended = true;
    for (auto& run : it->second->runs) {
        run->open = false;
        run->awaitingSuccessor = false;
    }
}

double StreamTimeline::microphoneOffset(double from, double now, double drift) const {
    if (microphoneStalled_ || !microphoneStarted_) return microphoneStarted_ || microphoneStalled_ ? frozenMicrophoneOffset_ : start_;
    double offset = std::isnan(drift) ? microphoneTiming_->lowestAt(from, now) : microphoneTiming_->lowestAt(from, now, none, drift);
    if (offset == none) offset = microphoneTiming_->lowestAt(now - settings_.timingWindow, now);
    if (offset == none) offset = microphoneTiming_->lowest(-none);
    return offset + microphoneFollowed_;
}

double StreamTimeline::microphonePositionAt(double time) const {
    return (time - microphoneOffset(time - settings_.timingWindow, time)) * rate_;
}

void StreamTimeline::closeStalled(double now) {
    for (auto& [id, stream] : streams_)
        for (auto& run : stream->runs)
            if (run->open && heardSince(run->heardAt, now) > settings_.stallAllowance) run->open = false;
}

void StreamTimeline::noteDelivery(double arrival) {
    // After a standstill of the whole server, the sources' timings tell their places wrong until
    // their jumps across it have settled (PipeWire leaves the time it stood still out of every
    // source, and the first of them to deliver again shows it before the others): the streams
    // being mixed keep their places meanwhile.
    if (std::isfinite(lastDelivery_) && arrival - lastDelivery_ > settings_.stallAllowance)
        for (auto& [id, stream] : streams_)
            for (auto& run : stream->runs)
                if (run->started)
                    run->keepPlaceUntil = std::max(run->keepPlaceUntil, arrival + settings_.timingWindow + settings_.jumpSettle);
    if (std::isfinite(lastDelivery_)) heard_ += std::clamp(arrival - lastDelivery_, 0.0, standstill);
    lastDelivery_ = std::max(lastDelivery_, arrival);
}

double StreamTimeline::heardSince(double heardAt, double now) const {
    if (!std::isfinite(lastDelivery_)) return 0;
    return heard_ + std::clamp(now - lastDelivery_, 0.0, standstill) - heardAt;
}

// When the sample after the run's last one was captured. A run whose deliveries all came in at
// about one moment (a burst of held-up ones) says little about that by itself: its predecessor,
// if it has one, says it better, on the guess that the two are one.
double StreamTimeline::continuation(const std::deque<std::unique_ptr<Run>>& runs, std::size_t index) const {
    const Run& run = *runs[index];
    double length = static_cast<double>(run.samples.end()) / rate_;
    if (run.lastArrival - run.firstArrival < settleTime && index > 0 && !runs[index - 1]->open)
        return continuation(runs, index - 1) + length;
    return run.timing.lowest(run.lastArrival - recentWindow) + run.jumps + length;
}

void StreamTimeline::joinPieces(double now) {
    for (auto& [id, stream] : streams_) {
        auto& runs = stream->runs;
        // The latest pair first: joining it can settle the timing of the pair before it.
        for (bool joined = true; joined;) {
            joined = false;
            for (std::size_t i = runs.size(); i-- > 1;) {
                Run& before = *runs[i - 1];
                Run& after = *runs[i];
                if (before.open || after.started || after.samples.base != 0) continue;
                double offset = after.timing.lowest(-none) + after.jumps;
                const double step = offset - continuation(runs, i - 1);
                // A server that falls behind holds up every stream it serves, the microphone's
                // too: a piece late by as much as the microphone's deliveries of the same moments
                // continues its predecessor. (A paused player leaves the microphone on time.)
                const double microphoneLate =
                    microphoneDeliveries_->lowest(after.firstArrival, after.lastArrival) -
                    microphoneDeliveries_->lowest(before.lastArrival - recentWindow, before.lastArrival);
                // So does one across which the whole server stood still for longer than a stall
                // (it delivered nothing at all, from any source), whatever the microphone's
                // deliveries tell so far.
                const double stoodStill =
                    (after.firstArrival - before.lastArrival) - (after.firstHeardAt - before.heardAt);
                const bool heldUp = std::fabs(step) > settings_.joinTolerance &&
                                    (stoodStill > settings_.stallAllowance ||
                                     (std::isfinite(microphoneLate) &&
                                      std::fabs(step - microphoneLate) <= settings_.joinTolerance));
                if (!heldUp && std::fabs(step) > settings_.joinTolerance) {
                    // The samples after it must have come in over a while: a burst of held-up
                    // deliveries says little about when they were captured.
                    bool settled = after.lastArrival - after.firstArrival >= settleTime ||
                                   now - after.firstArrival >= settings_.stallAllowance;
                    if (settled) before.awaitingSuccessor = false;
                    continue;
                }
                // One run after all: the pause was only a late delivery, or the whole server's.
                if (heldUp) {
                    // The hold-up is a jump of the run's timing: it goes on by its samples, where
                    // it was, even where a stop of the server held it up a few quanta more or less
                    // than the microphone (each source's deliveries wait on graph cycles of their
                    // own; following the difference moved a stream 15-19 ms off the microphone).
                    // The microphone's timing takes its own hold-up out only once that has
                    // settled; until then, what it says of the run's place is off by the hold-up,
                    // and the run keeps its place.
                    // (How much the microphone was held up is not known yet after a standstill:
                    // as much as the stream, until its jump shows.)
                    const double serverLate = std::isfinite(microphoneLate) ? microphoneLate : step;
                    before.jumps += step;
                    before.keepPlaceUntil = now + settings_.timingWindow + settings_.jumpSettle;
                    if (now > serverHoldUp_.until)
                        serverHoldUp_ = {before.keepPlaceUntil, serverLate, 0};
                    else
                        serverHoldUp_.size = std::max(serverHoldUp_.size, serverLate);
                }
                double shift = static_cast<double>(before.samples.end()) / rate_;
                before.samples.push(after.samples.data.data() + after.samples.head,
                                    static_cast<std::size_t>(after.samples.end()));
                for (const auto& entry : after.timing.entries)
                    before.timing.entries.push_back({entry.arrival, entry.offset + after.jumps - shift - before.jumps});
                before.open = after.open;
                before.awaitingSuccessor = after.awaitingSuccessor;
                before.lastArrival = after.lastArrival;
                before.heardAt = after.heardAt;
                runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(i));
                joined = true;
                break;
            }
        }
    }
}

void StreamTimeline::anchor(Run& run, double now) {
    double from = std::max(run.firstArrival, now - settings_.timingWindow);
    // Both timings are carried forward by the microphone's drift against the arrival clock: a
    // stream on the microphone's clock has the same, and two estimates of it, each from a few
    // deliveries, would put their noise into the stream's place, for the loop to chase. (A stream
    // on a clock of its own is off by its drift against the microphone's over the stretch: a
    // lasting fraction of a millisecond, which the loop takes in.)
    const double drift = microphoneTiming_->drift(now - settings_.timingWindow, now);
    double offset = run.timing.lowestAt(from, now, none, drift);
    if (offset == none) offset = run.timing.lowest(-none);
    // The microphone's jumps left out since the run began are no more its than the run's own are:
    // the run moves by what it follows of its jumps beyond the microphone's, and the microphone's
    // place by what it follows of its own. Where what the two leave out differs by more than a few
    // quanta in all, the run's timing is followed again: what it goes on from is its samples, but
    // no further than that from where its timing says.
    const double own = run.followed + microphoneFollowed_ - run.microphoneFollowedAtStart;
    const double apart = (run.jumps - own) - (microphoneJumps_ - microphoneFollowed_ - run.microphoneLeftOut);
    const double followed = own + apart - std::clamp(apart, -leftOutLimit, leftOutLimit);
    run.anchor = (offset + followed - microphoneOffset(from, now, drift) - run.microphoneLeftOut) * rate_;
}

void StreamTimeline::steer(Run& run, double now) {
    if (now - run.lastSteer < steerInterval) return;
    double elapsed = std::min(now - run.lastSteer, 1.0);
    run.lastSteer = now;
    if (now < run.keepPlaceUntil) return;
    anchor(run, now);
    double target = static_cast<double>(output_) - run.anchor;
    double error = (target - run.read) / rate_;
    run.error = -error;
    if (std::fabs(error) > settings_.jumpThreshold) {
        // Far off (the stream was held up for long, or lost samples): move there rather than
        // drift there. Ahead of where it belongs, it waits with silence: what it mixed already
        // is not mixed again.
        if (target < run.read) {
            run.resumeAt = output_ + static_cast<std::int64_t>(std::llround(run.read - target));
        } else {
            leftOut_ += static_cast<std::uint64_t>(target - run.read);
            run.read = target;
        }
        return;
    }
    // A critically damped PI loop: it settles in about four control times and leaves no error
    // under a constant drift.
    double limit = settings_.maxRateDeviation;
    run.integral = std::clamp(run.integral + error / (4 * settings_.controlTime * settings_.controlTime) * elapsed,
                              -limit, limit);
    run.rate = 1 + std::clamp(run.integral + error / settings_.controlTime, -limit, limit);
}

std::int64_t StreamTimeline::coverage(const Run& run) const {
    double last = static_cast<double>(run.samples.end() - 3);
    if (run.started)
        return std::max(output_, run.resumeAt) + static_cast<std::int64_t>(std::floor((last - run.read) / run.rate));
    return static_cast<std::int64_t>(std::floor(run.anchor + last));
}

std::size_t StreamTimeline::mix(Run& run, std::size_t from, std::size_t count, float* out) {
    const std::int64_t end = run.samples.end();
    const double last = static_cast<double>(end - 1);
    const std::int64_t first = run.samples.base;
    std::size_t k = from;
    for (; k < count; ++k) {
        if (run.read > last) break;
        auto i = static_cast<std::int64_t>(run.read);
        float t = static_cast<float>(run.read - static_cast<double>(i));
        // Four-point Hermite: exact at the samples, smooth between them.
        float y0 = run.samples.at(std::max(i - 1, first));
        float y1 = run.samples.at(i);
        float y2 = run.samples.at(std::min(i + 1, end - 1));
        float y3 = run.samples.at(std::min(i + 2, end - 1));
        float c1 = 0.5f * (y2 - y0);
        float c2 = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
        float c3 = 0.5f * (y3 - y0) + 1.5f * (y1 - y2);
        out[k] += ((c3 * t + c2) * t + c1) * t + y1;
        run.read += run.rate;
    }
    run.samples.dropBefore(static_cast<std::int64_t>(run.read) - 1);
    return k;
}

void StreamTimeline::holdStart() { holdingStart_ = true; }

void StreamTimeline::startWith(const std::vector<std::uint32_t>& ids) {
    holdingStart_ = false;
    startStreams_ = ids;
    startPending_ = true;
}

void StreamTimeline::endAt(double moment) {
    end_ = moment;
    endPosition_ = microphonePositionAt(moment);
}

double StreamTimeline::positionOf(double moment) const {
    return moment == end_ ? endPosition_ : microphonePositionAt(moment);
}

bool StreamTimeline::hasArrived(double moment, double now) const {
    if (!microphoneStarted_ && !microphoneStalled_) return false;
    const double position = positionOf(moment);
    if (!microphoneStalled_ && static_cast<double>(microphone_->end()) < position) return false;
    for (const auto& [id, stream] : streams_)
        for (const auto& run : stream->runs)
            if (run->open && heardSince(run->heardAt, now) < quietTime && static_cast<double>(coverage(*run)) < position)
                return false;
    return true;
}

std::size_t StreamTimeline::take(double now, std::vector<float>& microphone, std::vector<float>& system, bool flush) {
    if (!haveStart_) {
        haveStart_ = true;
        start_ = now;
    }
    if (holdingStart_ && !flush) return 0;
    closeStalled(now);
    // The microphone stalled when the server delivered the other sources for a while without it
    // (not when the whole server stood still).
    if (!flush && !microphoneStalled_ &&
        heardSince(microphoneStarted_ ? microphoneHeardAt_ : 0, now) > settings_.stallAllowance) {
        frozenMicrophoneOffset_ = microphoneOffset(now - settings_.timingWindow, now);
        microphoneStalled_ = true;
    }
    if (microphoneStalled_ && !flush) {
        // The timeline goes on by the arrival clock, with silence for the microphone.
        auto until = static_cast<std::int64_t>(std::floor(microphonePositionAt(now - settings_.emissionDelay)));
        if (until > microphone_->end()) microphone_->pushSilence(static_cast<std::size_t>(until - microphone_->end()));
    }
    joinPieces(now);

    std::int64_t limit = microphone_->end();
    if (flush && std::isfinite(end_))
        limit = std::min(limit, std::max(output_, static_cast<std::int64_t>(std::floor(endPosition_))));
    if (!flush) {
        if (!microphoneStarted_ && !microphoneStalled_) return 0;
        limit = std::min(limit, static_cast<std::int64_t>(std::floor(microphonePositionAt(now - settings_.emissionDelay))));
        for (auto& [id, stream] : streams_) {
            for (auto& run : stream->runs) {
                if (!run->started && now >= run->keepPlaceUntil) anchor(*run, now);
                if (!run->open && !run->awaitingSuccessor) continue;
                if (run->started || run->anchor < static_cast<double>(limit)) limit = std::min(limit, coverage(*run));
            }
        }
    }
    if (startPending_) {
        // The output starts where the last of the streams that played at the start begins, once
        // their timing has settled over the emission delay.
        double first = static_cast<double>(output_);
        for (std::uint32_t id : startStreams_) {
            auto it = streams_.find(id);
            if (it == streams_.end() || it->second->runs.empty()) continue;
            Run& run = *it->second->runs.front();
            if (flush) anchor(run, now);
            first = std::max(first, run.anchor);
        }
        const auto at = std::min(static_cast<std::int64_t>(std::llround(first)), microphone_->end());
        if (!flush && limit < at) return 0;
        startPending_ = false;
        output_ = begin_ = std::max(output_, at);
        microphone_->dropBefore(output_);
        limit = std::max(limit, output_);
    }
    if (limit <= output_) return 0;
    auto count = static_cast<std::size_t>(limit - output_);

    std::size_t micAt = microphone.size();
    microphone.resize(micAt + count);
    std::copy_n(microphone_->pointer(output_), count, microphone.begin() + static_cast<std::ptrdiff_t>(micAt));
    std::size_t sysAt = system.size();
    system.resize(sysAt + count, 0.0f);
    float* out = system.data() + sysAt;

    for (auto& [id, stream] : streams_) {
        // The runs of a stream follow one another: one starts once the one before has ended.
        std::int64_t free = output_;
        for (auto& slot : stream->runs) {
            Run& run = *slot;
            if (free >= limit) break;
            std::size_t from = 0;
            if (!run.started) {
                if (flush) anchor(run, now);
                auto anchored = static_cast<std::int64_t>(std::llround(run.anchor));
                std::int64_t at = std::max(anchored, free);
                if (at >= limit) break;
                run.started = true;
                run.lastSteer = now;
                from = static_cast<std::size_t>(at - output_);
                // Samples for moments already given out are late: they are left out.
                run.read = static_cast<double>(at - anchored);
                // (What a stream played before the recording began is not part of it.)
                const std::int64_t lateFrom = std::max(anchored, begin_);
                if (lateFrom < output_) leftOut_ += static_cast<std::uint64_t>(std::min(output_ - lateFrom, run.samples.end()));
                run.samples.dropBefore(static_cast<std::int64_t>(run.read) - 1);
            } else {
                if (run.resumeAt <= output_) steer(run, now);
                // A run ahead of its place (the loop may have found it so just now) waits with
                // silence from this block on.
                if (run.resumeAt > output_)
                    from = static_cast<std::size_t>(std::min<std::int64_t>(run.resumeAt - output_, static_cast<std::int64_t>(count)));
            }
            std::size_t stopped = mix(run, from, count, out);
            free = run.finished() ? output_ + static_cast<std::int64_t>(stopped) : limit;
        }
        while (!stream->runs.empty() && stream->runs.front()->finished()) {
            stream->integral = stream->runs.front()->integral;
            stream->runs.pop_front();
        }
    }
    std::erase_if(streams_, [](const auto& entry) { return entry.second->ended && entry.second->runs.empty(); });

    output_ = limit;
    microphone_->dropBefore(output_);
    return count;
}

std::vector<StreamTimeline::StreamReport> StreamTimeline::streams() const {
    std::vector<StreamReport> reports;
    for (const auto& [id, stream] : streams_) {
        for (const auto& run : stream->runs) {
            if (!run->started) continue;
            reports.push_back({id, run->rate, run->error});
            break;
        }
    }
    return reports;
}

}  // namespace platform::pulse
