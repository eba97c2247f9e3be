#include "kestu/Audio/AudioStatusFailure.h"

#include <gtest/gtest.h>

using namespace kestu;

TEST(AudioStatusFailure, ShowsTheStatusAsAFourCharacterCodeOrANumber) {
    struct Case {
        std::int32_t status;
        const char* code;
    };
    for (auto c : {Case{0x6E6F7065, "'nope'"}, Case{0x7065726D, "'perm'"}, Case{-50, "-50"}, Case{1, "1"},
                   Case{0x20202020, "'    '"}, Case{0x7F6F7065, "2138009701"}, Case{0, "0"}})
        EXPECT_EQ(AudioStatusFailure::statusCode(c.status), c.code) << c.status;
}

TEST(AudioStatusFailure, DescribesTheOperationAndTheTechnique) {
    EXPECT_STREQ(FFmpegFailure(0x6E6F7065, "write meeting audio").what(),
                 "Could not write meeting audio (FFmpeg 'nope')");
    EXPECT_STREQ(FFmpegFailure(-50, "write meeting audio").what(), "Could not write meeting audio (FFmpeg -50)");
    PulseAudioFailure refused(1, "create the system audio tap");
    EXPECT_STREQ(refused.what(), "Could not create the system audio tap (PulseAudio 1)");
    EXPECT_TRUE(refused.isAccessDenied());
    EXPECT_FALSE(PulseAudioFailure(6, "find the default microphone").isAccessDenied());
}
