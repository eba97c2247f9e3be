#include "platform/pulse/StreamTimeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using platform::pulse::StreamTimeline;

namespace {

constexpr double rate = 48000;
constexpr float clickLevel = 0.1f;
// A click is a sound after at least this much quiet (50 ms); its start is its first sample above
// `clickLevel`.
constexpr std::size_t quietBeforeClick = 2400;

// A click as the recorded traces hold it: a 20-ms burst of a 3-kHz tone.
float clickSample(std::size_t index) {
    return index < 960 ? static_cast<float>(0.5 * std::sin(2 * M_PI * 3000 * (static_cast<double>(index) + 1) / rate)) : 0.0f;
}

// Where each click starts, in samples.
std::vector<std::size_t> clickStarts(const std::vector<float>& samples) {
    std::vector<std::size_t> starts;
    std::size_t quiet = quietBeforeClick;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) > clickLevel) {
            if (quiet >= quietBeforeClick) starts.push_back(i);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return starts;
}

// One source's samples as the trace tells them: silence with clicks where it says.
struct ClickSource {
    std::size_t sinceClick = SIZE_MAX;
    std::vector<float> fill(std::size_t count, const std::vector<std::size_t>& clicks) {
        std::vector<float> samples(count);
        std::size_t next = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (next < clicks.size() && clicks[next] == i) {
                sinceClick = 0;
                ++next;
            }
            samples[i] = sinceClick == SIZE_MAX ? 0.0f : clickSample(sinceClick);
            if (sinceClick != SIZE_MAX) ++sinceClick;
        }
        return samples;
    }
};

struct Replayed {
    std::vector<float> microphone, system;
};

// What a source's samples hold in a replay: silence with clicks where the trace says, or each
// sample's own index in its source (from 1), which tells where every frame of the output came from.
enum class Samples { clicks, indices };

// One source's samples as a replay hands them over.
struct ReplaySource {
    ClickSource clicks;
    double next = 1;
    std::vector<float> fill(Samples kind, std::size_t count, const std::vector<std::size_t>& at) {
        if (kind == Samples::clicks) return clicks.fill(count, at);
        std::vector<float> samples(count);
        for (float& sample : samples) sample = static_cast<float>(next++);
        return samples;
    }
};

// Feeds the timeline the calls a recording against a real server made, in their order and with
// their times. A trace has a line per call (times in seconds, sample counts and click starts in
// samples from the start of the delivery):
//   m ARRIVAL COUNT d|h CLICK...      microphone samples (h: a hole)
//   s ID ARRIVAL COUNT d|h CLICK...   samples of stream ID
//   e ID                              the stream ended
//   t NOW FLUSH                       the frames ready at NOW taken
//   H                                 the start held for the streams already playing
//   W ID...                           the output starts with these streams
Replayed replay(const std::string& path, Samples kind = Samples::clicks) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << "cannot read " << path;
    StreamTimeline timeline(StreamTimeline::Settings{});
    ReplaySource microphone;
    std::map<std::uint32_t, ReplaySource> streams;
    Replayed out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        char call = 0;
        fields >> call;
        auto rest = [&](std::size_t& count, char& data) {
            std::vector<std::size_t> clicks;
            fields >> count >> data;
            for (std::size_t at; fields >> at;) clicks.push_back(at);
            return clicks;
        };
        if (call == 'm') {
            double arrival = 0;
            std::size_t count = 0;
            char data = 0;
            fields >> arrival;
            auto clicks = rest(count, data);
            if (data == 'h')
                timeline.addMicrophoneHole(count, arrival);
            else
                timeline.addMicrophone(microphone.fill(kind, count, clicks), arrival);
        } else if (call == 's') {
            std::uint32_t id = 0;
            double arrival = 0;
            std::size_t count = 0;
            char data = 0;
            fields >> id >> arrival;
            auto clicks = rest(count, data);
            if (data == 'h')
                timeline.addStreamHole(id, count, arrival);
            else
                timeline.addStream(id, streams[id].fill(kind, count, clicks), arrival);
        } else if (call == 'e') {
            std::uint32_t id = 0;
            fields >> id;
            timeline.endStream(id);
        } else if (call == 'H') {
            timeline.holdStart();
        } else if (call == 'W') {
            std::vector<std::uint32_t> ids;
            for (std::uint32_t id; fields >> id;) ids.push_back(id);
            timeline.startWith(ids);
        } else if (call == 't') {
            double now = 0;
            int flush = 0;
            fields >> now >> flush;
            timeline.take(now, out.microphone, out.system, flush != 0);
        }
    }
    return out;
}

}  // namespace

// Recordings of the click test against a private PipeWire beside busy loops (a load of 21 to 27 on
// 8 cores): every call the recorder made on the timeline, with its times. Under that load the
// server stops for 50 to 130 ms now and then and holds up every stream it serves, the
// microphone's too; a stream's samples then come late by as much as the microphone's. Each such
// piece was once placed anew by its own timing, which right after a hold-up says little: the
// system side moved by up to 35 ms within a try. Each click's two sides stay within 20 ms.
TEST(StreamTimelineReplay, TheTwoSidesOfAClickStayTogetherThroughTheServersHoldUps) {
    for (const char* name : {"pipewire-loaded-1", "pipewire-loaded-2", "pipewire-loaded-3"}) {
        SCOPED_TRACE(name);
        const Replayed out = replay(std::string(KESTU_SOURCE_DIR) + "/tests/platform/pulse/fixtures/" + name + ".trace");
        const auto microphone = clickStarts(out.microphone), system = clickStarts(out.system);
        // Five clicks on each side, as played.
        ASSERT_EQ(microphone.size(), 5u);
        ASSERT_EQ(system.size(), 5u);
        for (std::size_t k = 0; k < microphone.size(); ++k) {
            const double apart = (static_cast<double>(system[k]) - static_cast<double>(microphone[k])) / rate;
            std::printf("%s, click %zu: system side %+.1f ms from the microphone's\n", name, k, apart * 1000);
            EXPECT_LT(std::fabs(apart), 0.020) << "click " << k;
        }
    }
}

// Recordings of the one-clock test against a private PipeWire on a quiet machine: the microphone
// and one output on the server's one clock. Nothing drifts: each tenth of a second of the system
// side stays within a millisecond of where it was 5 s in.
// - The graph fell behind the arrival clock by quanta: every source's deliveries came 5.3 ms later
//   now and then from then on (43 ms in 25 s), the stream's ten quanta in the first 5 s and the
//   microphone's later. The stream's jumps were once judged by themselves: it followed what went
//   over its allowance, and the loop went after that at its limit, 10.4 ms in 10 s.
// - The microphone's first deliveries came a quantum sooner than the rest. That was once read as a
//   drift, and the place moved 4.0 ms over 20 s once the jumps were looked for.
TEST(StreamTimelineReplay, OnOneClockTheSystemSideKeepsItsPlace) {
    for (const char* name : {"pipewire-one-clock", "pipewire-one-clock-start"}) {
        SCOPED_TRACE(name);
        const Replayed out =
            replay(std::string(KESTU_SOURCE_DIR) + "/tests/platform/pulse/fixtures/" + name + ".trace", Samples::indices);
        // Which sample of the stream each tenth of a second holds, against the microphone's (ms).
        std::vector<double> apart;
        const std::size_t tenth = 4800;
        for (std::size_t at = 0; at + tenth <= std::min(out.microphone.size(), out.system.size()); at += tenth) {
            double sum = 0;
            std::size_t counted = 0;
            for (std::size_t i = at; i < at + tenth; ++i) {
                if (out.microphone[i] < 1 || out.system[i] < 1) continue;
                sum += double(out.system[i]) - double(out.microphone[i]);
                ++counted;
            }
            if (counted == tenth) apart.push_back(sum / double(counted) / rate * 1000);
        }
        ASSERT_GE(apart.size(), 190u) << "the stream is not in the output";
        double lowest = apart[50], highest = apart[50];
        for (std::size_t k = 50; k < apart.size(); ++k) {
            lowest = std::min(lowest, apart[k]);
            highest = std::max(highest, apart[k]);
        }
        std::printf("%s, %zu tenths of a second: the system side moved %.2f ms after the first 5 s\n", name, apart.size(),
                    highest - lowest);
        EXPECT_LT(highest - lowest, 1.0);
    }
}
