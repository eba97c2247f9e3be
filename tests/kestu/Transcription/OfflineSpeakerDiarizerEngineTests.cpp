// The adapter over the real platform diarizer, preparing against a fake model hub on 127.0.0.1
// with the tiny random-weight networks.

#include <gtest/gtest.h>

#include <filesystem>

#include "kestu/Transcription/OfflineSpeakerDiarizer.h"
#include "kestu/Transcription/PipelineFakes.h"
#include "kestu/Transcription/TranscriptionFailure.h"
#include "platform/diarizer/OfflineDiarizer.h"
#include "platform/hub/testing/FakeModelHub.h"
#include "platform/parakeet/ParakeetTestSupport.h"
#include "support/TemporaryDirectory.h"

namespace kestu {
namespace {

namespace fs = std::filesystem;
using platform::diarizer::ModelKind;
using platform::diarizer::sourceOf;

std::string fixtureBytes(const std::string& name) {
    return parakeet_test::readText(fs::path(KESTU_SOURCE_DIR) / "tests/platform/diarizer/fixtures" / name);
}

TEST(OfflineSpeakerDiarizerEngineTests, PreparesFromTheHubAndDiarizes) {
    testing::TemporaryDirectory folder;
    platform::hub::testing::FakeModelHub hub;
    OfflineSpeakerDiarizer diarizer(offlineDiarizerFactory(folder.path(), hub.baseURL()));

    // Nothing published yet: the preparation fails and can be tried again.
    const std::string text = testing::failureOf<TranscriptionFailure>([&] { diarizer.prepare({}); });
    EXPECT_EQ(text.rfind("Could not prepare the offline models. Could not download the diarizer model "
                         "nvidia/Frame_VAD_Multilingual_MarbleNet_v2.0", 0), 0u) << text;
    EXPECT_FALSE(diarizer.isPrepared());

    hub.addFile(sourceOf(ModelKind::voiceActivity).repository, sourceOf(ModelKind::voiceActivity).fileName,
                fixtureBytes("tiny-vad.nemo"), true);
    hub.addFile(sourceOf(ModelKind::speakerEmbedding).repository, sourceOf(ModelKind::speakerEmbedding).fileName,
                fixtureBytes("tiny-titanet-a.nemo"), true);
    NormalizedAudio audio{parakeet_test::speechLike(6.0, 3), 16000};
    const std::vector<SpeakerInterval> first = diarizer.diarize(audio, {});
    EXPECT_TRUE(diarizer.isPrepared());
    EXPECT_TRUE(fs::exists(folder / "models/nvidia/speakerverification_en_titanet_large/model.nemo"));
    std::int64_t highest = 0;
    for (const SpeakerInterval& i : first) {
        EXPECT_GE(i.startTime, 0.0);
        EXPECT_LE(i.endTime, 6.0 + 1e-3);
        EXPECT_LE(i.speakerID.rawValue, highest + 1);  // numbered by first appearance
        highest = std::max(highest, i.speakerID.rawValue);
    }
    EXPECT_EQ(diarizer.diarize(audio, {}), first);
}

}  // namespace
}  // namespace kestu
