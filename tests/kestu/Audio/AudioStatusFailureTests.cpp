#include "kestu/Audio/AudioStatusFailure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <optional>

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

// A failed system call reaches FFmpeg's caller as the negated errno; only the disk's refusals of a
// write get a cause, and the text stays as it was.
TEST(AudioStatusFailure, KnowsWhenTheDiskRefusedTheWrite) {
    struct Case {
        std::int32_t status;
        std::optional<DiskWriteError> cause;
    };
    const Case cases[] = {
        {-ENOSPC, DiskWriteError::full},
        {-EDQUOT, DiskWriteError::quotaExceeded},
        {-EROFS, DiskWriteError::readOnly},
        {-EIO, DiskWriteError::inputOutput},
        {-EINVAL, std::nullopt},
        {-EACCES, std::nullopt},
        {ENOSPC, std::nullopt},
        {-0x20464F45, std::nullopt},  // AVERROR_EOF, a negated tag
        {std::numeric_limits<std::int32_t>::min(), std::nullopt},
        {0, std::nullopt},
    };
    for (const Case& c : cases) {
        const FFmpegFailure failure(c.status, "write meeting audio");
        EXPECT_EQ(failure.diskWriteError(), c.cause) << c.status;
        EXPECT_EQ(failure.description(), "Could not write meeting audio (FFmpeg " + AudioStatusFailure::statusCode(c.status) + ")");
    }
    // The sound server's codes are its own, not errno values (5 is PA_ERR_NOENTITY, not EIO).
    EXPECT_EQ(PulseAudioFailure(EIO, "find the default microphone").diskWriteError(), std::nullopt);
    EXPECT_EQ(PulseAudioFailure(-ENOSPC, "write to the stream").diskWriteError(), std::nullopt);
}
