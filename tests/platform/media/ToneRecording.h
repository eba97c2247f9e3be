#pragma once
// A finished recording of a 440-Hz tone, for the player's tests.

#include "platform/media/AacFileWriter.h"
#include "support/TemporaryDirectory.h"
#include "support/ToneAnalysis.h"

#include <filesystem>

namespace kestu::testing {

inline std::filesystem::path writeToneRecording(const TemporaryDirectory& dir, double seconds) {
    auto path = dir / "recording.m4a";
    platform::media::AacFileWriter writer(path, 48000);
    writer.write(makeTone(440, 0.3, 48000, seconds));
    writer.finish();
    return path;
}

}  // namespace kestu::testing
