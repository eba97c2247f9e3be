#include "platform/pulse/PlaybackRelay.h"

#include <gtest/gtest.h>

using namespace platform::pulse;

// The rule for streams the server feeds itself, with the cases the test servers cannot make (a
// hardware source).
TEST(PlaybackOrigin, TellsAnApplicationFromSoundPassedOn) {
    const std::set<std::uint32_t> microphone{7, 3};  // the microphone and the hardware source it is made from
    struct Case {
        const char* name;
        RelayGroup group;
        RelayFeeds feeds;
        PlaybackOrigin expected;
    };
    const Case cases[] = {
        {"an application", {}, {}, PlaybackOrigin::application},
        {"a filter's output", {"module 5", true}, {true, {}}, PlaybackOrigin::relay},
        {"an echo canceller's output", {"module 5", true}, {true, {{3, true}}}, PlaybackOrigin::relay},
        {"a loopback of the microphone", {"module 5", true}, {false, {{7, false}}}, PlaybackOrigin::relay},
        {"a loopback of the microphone's hardware", {"link 1", false}, {false, {{3, true}}}, PlaybackOrigin::relay},
        {"a loopback of a monitor", {"link 1", false}, {false, {{9, false}}}, PlaybackOrigin::relay},
        {"a loopback of a line-in", {"module 5", true}, {false, {{9, true}}}, PlaybackOrigin::application},
        {"a module's own sound", {"module 5", true}, {}, PlaybackOrigin::application},
        {"a group not fully announced", {"link 1", false}, {}, PlaybackOrigin::unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(playbackOrigin(c.group, c.feeds, microphone), c.expected) << c.name;
}
