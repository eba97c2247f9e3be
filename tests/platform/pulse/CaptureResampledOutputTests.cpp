#include "ClickPairing.h"
#include "support/PulseTestSupport.h"

#include <gtest/gtest.h>

using namespace kestu::testing;

// Clicks on an output at 44.1 kHz, which the server resamples to the microphone's rate for the
// recording, land with the microphone's clicks. The output is loaded for the test, as a headset is
// when it is plugged in: PulseAudio renders a new output's first block at its longest (two
// seconds), which held the clicks back by what was left of it (0.1 to 0.6 s here; a 48-kHz output
// loaded the same way was as late: the rate had no part in it).
TEST(ResampledOutput, TheTwoSidesOfAClickStayTogetherWithA44kHzOutput) {
    const std::string output = "kestu_output_44k";
    PrivatePulseDaemon daemon;
    ASSERT_EQ(daemon.loadNullSink(output, 44100), 0);
    // Read at low latency, as the test servers read their own outputs.
    ChildProcess reader(daemon.environment() + "exec parec --raw --latency-msec=10 -d " + output + ".monitor >/dev/null");
    expectClicksTogether(daemon.server(), output);
}

