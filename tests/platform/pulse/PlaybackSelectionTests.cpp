#include "platform/pulse/PlaybackSelection.h"

#include <gtest/gtest.h>

#include <vector>

using namespace platform::pulse;

namespace {

constexpr std::uint32_t unlinked = PlaybackStream::unlinked;

// A desktop as the capture learns it: speakers (sink 1) and a headset (sink 2); the microphone
// (source 20) made by module 9 from the monitor (source 30) of the sink it is played into (sink
// 3); a line-in (source 21, hardware); a filter sink (sink 4) of module 5 whose output plays into
// the speakers; loopbacks of the microphone (module 6) and of the line-in (module 7). Kestu's own
// process is 42.
PlaybackSelection desktop() {
    PlaybackSelection selection({"42", "kestu.own"});
    selection.learnSource(20, false);
    selection.learnSource(21, true);
    selection.learnSource(30, false);
    selection.learnSourceOutput(100, "module 9", 30);  // the microphone's remap takes the monitor
    selection.learnSourceOutput(101, "module 6", 20);
    selection.learnSourceOutput(102, "module 7", 21);
    selection.settleMicrophone(20, "module 9", {{30, 3}});
    selection.learnSink(1, "");
    selection.learnSink(2, "");
    selection.learnSink(3, "");
    selection.learnSink(4, "module 5");
    return selection;
}

PlaybackStream application(std::uint32_t sink, std::string processId = "7", bool marked = false) {
    return PlaybackStream{sink, {}, std::move(processId), marked};
}

PlaybackStream groupMember(std::uint32_t sink, const char* group, bool complete = true) {
    return PlaybackStream{sink, {group, complete}, "", false};
}

}  // namespace

TEST(PlaybackSelection, ChoosesWhatToDoAboutEachStream) {
    struct Case {
        const char* name;
        PlaybackStream stream;
        std::optional<std::uint32_t> recordedOn;
        PlaybackStep expected;
    };
    const std::vector<Case> cases{
        {"an application on the speakers", application(1), {}, PlaybackStep::record},
        {"an application on the headset", application(2), {}, PlaybackStep::record},
        {"an application on an output not learnt yet", application(8), {}, PlaybackStep::learnSinkFirst},
        {"an application not linked yet", application(unlinked), {}, PlaybackStep::record},
        {"Kestu's own playback", application(1, "42", true), {}, PlaybackStep::leaveOut},
        {"Kestu's process, unmarked", application(1, "42", false), {}, PlaybackStep::record},
        {"another process, marked", application(1, "43", true), {}, PlaybackStep::record},
        {"what the microphone hears", application(3), {}, PlaybackStep::leaveOut},
        {"a filter's output", groupMember(1, "module 5"), {}, PlaybackStep::leaveOut},
        {"a loopback of the microphone", groupMember(2, "module 6"), {}, PlaybackStep::leaveOut},
        {"a loopback of the line-in", groupMember(2, "module 7"), {}, PlaybackStep::record},
        {"a group not fully announced", groupMember(2, "link 8", false), {}, PlaybackStep::leaveOut},
        {"recorded where it plays", application(1), 1, PlaybackStep::keep},
        {"recorded, now shown unlinked", application(unlinked), 1, PlaybackStep::keep},
        {"recorded unlinked, now linked", application(2), unlinked, PlaybackStep::followLink},
        {"moved to the headset", application(2), 1, PlaybackStep::record},
        {"moved to an output not learnt yet", application(8), 1, PlaybackStep::learnSinkFirst},
        {"recorded, now Kestu's own", application(1, "42", true), 1, PlaybackStep::leaveOut},
        {"moved into what the microphone hears", application(3), 1, PlaybackStep::leaveOut},
    };
    const PlaybackSelection selection = desktop();
    for (const auto& c : cases) EXPECT_EQ(selection.step(c.stream, c.recordedOn), c.expected) << c.name;
}

TEST(PlaybackSelection, LeavesNothingOutWithoutOwnPlayback) {
    for (const OwnPlayback& own : {OwnPlayback{}, OwnPlayback{"42", ""}, OwnPlayback{"", "kestu.own"}}) {
        PlaybackSelection selection(own);
        selection.learnSink(1, "");
        EXPECT_EQ(selection.step(application(1, "42", true), {}), PlaybackStep::record) << own.processId << own.property;
        EXPECT_EQ(selection.step(application(1, "", true), {}), PlaybackStep::record) << own.processId << own.property;
    }
}

// What the capture learns later changes its choice, and it is told when to look at the streams
// again: only news about relay groups can change a stream's origin.
TEST(PlaybackSelection, LearnsWhatSettlesARelay) {
    PlaybackSelection selection = desktop();
    const auto loopback = groupMember(2, "link 8", false);
    EXPECT_EQ(selection.step(loopback, {}), PlaybackStep::leaveOut);

    // The loopback's input turns up: it records the line-in, which nothing else records.
    EXPECT_TRUE(selection.learnSourceOutput(103, "link 8", 21));
    EXPECT_FALSE(selection.learnSourceOutput(103, "link 8", 21)) << "nothing new";
    EXPECT_EQ(selection.step(loopback, {}), PlaybackStep::record);
    // It now records the microphone instead.
    EXPECT_TRUE(selection.learnSourceOutput(103, "link 8", 20));
    EXPECT_EQ(selection.step(loopback, {}), PlaybackStep::leaveOut);
    // It goes: the group is announced no further.
    selection.forgetSourceOutput(103);
    EXPECT_EQ(selection.step(loopback, {}), PlaybackStep::leaveOut);
    EXPECT_FALSE(selection.learnSourceOutput(104, "", 21)) << "in no group";

    // A sink of the group (a filter's input) makes its stream a relay.
    EXPECT_FALSE(selection.learnSink(9, "")) << "in no group";
    EXPECT_TRUE(selection.learnSink(9, "link 8"));
    EXPECT_FALSE(selection.learnSink(9, "link 8")) << "nothing new";
    EXPECT_EQ(selection.step(groupMember(2, "link 8", true), {}), PlaybackStep::leaveOut);
    selection.forgetSink(9);
    EXPECT_FALSE(selection.knowsSink(9));
    EXPECT_EQ(selection.step(groupMember(2, "link 8", true), {}), PlaybackStep::record);

    // A source that goes is no longer taken for hardware.
    EXPECT_TRUE(selection.learnSourceOutput(105, "link 10", 21));
    selection.forgetSource(21);
    EXPECT_EQ(selection.step(groupMember(2, "link 10", true), {}), PlaybackStep::leaveOut);
}

// The outputs that feed the microphone are those whose monitor the microphone's own group records.
TEST(PlaybackSelection, FindsTheOutputsThatFeedTheMicrophone) {
    struct Case {
        const char* name;
        std::string microphoneGroup;
        std::uint32_t recordedSource;
        bool fedSinkLeftOut;
    };
    for (const auto& c : {Case{"a remapped monitor", "module 9", 30, true},
                          Case{"a microphone of no group", "", 30, false},
                          Case{"its group records another source", "module 9", 21, false}}) {
        PlaybackSelection selection;
        selection.learnSourceOutput(100, "module 9", c.recordedSource);
        selection.settleMicrophone(20, c.microphoneGroup, {{30, 3}});
        selection.learnSink(3, "");
        EXPECT_EQ(selection.isLeftOut(application(3)), c.fedSinkLeftOut) << c.name;
    }
}
