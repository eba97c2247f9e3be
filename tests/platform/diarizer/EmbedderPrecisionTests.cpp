// The speaker embedder's default precision against float32 on a TitaNet-L-sized network whose
// channels differ as a trained network's do: per-channel weight scales, BatchNorm scales and shifts,
// and running statistics measured on speech-like input, so that the running variances spread over
// more than an order of magnitude. Random networks with alike channels hide what a low precision
// loses: there an 8-bit embedder stayed within a cosine of 0.99999 of float32, while on networks
// like these it fell below 0.97 and changed who spoke.
//
// The network (about 100 MB) is written for the run by the fixture generator (Debian's python3 with
// python3-torch, as the other fixtures).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "platform/diarizer/DiarizationScoring.h"
#include "platform/diarizer/OfflineDiarizer.h"
#include "platform/parakeet/ParakeetTestSupport.h"
#include "support/TemporaryDirectory.h"

namespace platform::diarizer {
namespace {

namespace fs = std::filesystem;

fs::path fixture(const std::string& name) { return fs::path(KESTU_SOURCE_DIR) / "tests/platform/diarizer/fixtures" / name; }

// The trained-like network of the run, written once into a folder that lives as long as the program.
const fs::path& trainedLikeEmbedder() {
    static kestu::testing::TemporaryDirectory folder;
    static const fs::path file = [] {
        const std::string command = "/usr/bin/python3 " + std::string(KESTU_SOURCE_DIR) +
                                    "/tests/platform/diarizer/generate_fixtures.py trained-like " + folder.path().string() +
                                    " 3";
        const int status = std::system(command.c_str());
        const fs::path written = folder / "titanet-trained-like-3.nemo";
        if (status != 0 || !fs::exists(written))
            throw std::runtime_error("could not write the trained-like embedder (" + command +
                                     "): install python3-torch and python3-numpy (scripts/packages/inference.txt)");
        return written;
    }();
    return file;
}

// NeMo's own CPU path (float32 under autocast, bfloat16 products) keeps a cosine of 0.9989 to
// float32 over a meeting's windows; the default precision must stay at least that close.
TEST(EmbedderPrecisionTests, DefaultPrecisionStaysWithinNemosOwnDistanceOfFloat32) {
    const auto exact = SpeakerEmbeddingNetwork::loadArchive(trainedLikeEmbedder(), EmbedderPrecision::float32);
    const auto standard = SpeakerEmbeddingNetwork::loadArchive(trainedLikeEmbedder());
    std::cout << "[ PRECISION] default " << embedderPrecisionName(standard->precision()) << "\n";
    // Windows of the six scales' lengths, as a meeting's are.
    double worst = 1;
    unsigned seed = 200;
    for (double seconds : {3.0, 2.5, 2.0, 1.5, 1.0, 0.5}) {
        std::vector<std::vector<float>> audio;
        for (int i = 0; i < 6; ++i) audio.push_back(parakeet_test::speechLike(seconds, seed++));
        const std::vector<inference::AudioSamples> windows(audio.begin(), audio.end());
        const std::vector<float> a = exact->embed(windows), b = standard->embed(windows);
        const int64_t size = exact->embeddingSize();
        for (size_t w = 0; w < windows.size(); ++w) {
            const double c = diarizer_test::cosine(a.data() + w * size, b.data() + w * size, size);
            EXPECT_GE(c, 0.9985) << seconds << " s, window " << w;
            worst = std::min(worst, c);
        }
    }
    std::cout << "[ COSINE   ] smallest " << worst << "\n";
}

// A meeting diarized with the default precision gets float32's speakers and segments.
TEST(EmbedderPrecisionTests, MeetingSpeakersDoNotChangeWithTheDefaultPrecision) {
    int rate = 0;
    const std::vector<float> audio = diarizer_test::readWav16(fixture("voices-meeting.wav"), rate);
    ASSERT_EQ(rate, 16000);
    const auto vad = FrameVadNetwork::loadArchive(fixture("voices-vad.nemo"));
    const auto diarize = [&](EmbedderPrecision precision) {
        OfflineDiarizer diarizer;
        diarizer.setModels({vad, SpeakerEmbeddingNetwork::loadArchive(trainedLikeEmbedder(), precision)});
        return diarizer.process(audio);
    };
    const std::vector<SpeakerSegment> exact = diarize(EmbedderPrecision::float32);
    const std::vector<SpeakerSegment> standard = diarize(EmbedderPrecision::automatic);
    std::set<std::string> speakers;
    for (const SpeakerSegment& s : exact) speakers.insert(s.speaker);
    std::cout << "[ MEETING  ] " << exact.size() << " segments of " << speakers.size() << " speakers in float32\n";
    ASSERT_GE(speakers.size(), 2u) << "the meeting must have speakers to tell apart";
    ASSERT_EQ(standard.size(), exact.size());
    for (size_t i = 0; i < exact.size(); ++i) {
        EXPECT_EQ(standard[i].speaker, exact[i].speaker) << "segment " << i;
        EXPECT_EQ(standard[i].start, exact[i].start) << "segment " << i;
        EXPECT_EQ(standard[i].end, exact[i].end) << "segment " << i;
    }
}

// Where the processor has neither product (oneDNN held to AVX2, as its own ctest entry), the
// embedder runs in float32 by the same self-tested decision as the speech model, and a precision it
// cannot run is refused with the reason.
TEST(EmbedderPrecisionFallback, WithoutTheInstructionsTheEmbedderRunsInFloat32) {
    if (!std::getenv("DNNL_MAX_CPU_ISA")) GTEST_SKIP() << "runs under DNNL_MAX_CPU_ISA=AVX2, as its own test";
    ASSERT_FALSE(inference::lowPrecisionAvailable(inference::LowPrecision::bfloat16));
    ASSERT_FALSE(inference::quantisedProductsAvailable());
    EXPECT_EQ(SpeakerEmbeddingNetwork::loadArchive(fixture("tiny-titanet-a.nemo"))->precision(), EmbedderPrecision::float32);
    for (const auto& [precision, reason] : {std::pair{EmbedderPrecision::int8, "VNNI"},
                                            std::pair{EmbedderPrecision::bfloat16, "BF16"}}) {
        try {
            SpeakerEmbeddingNetwork::loadArchive(fixture("tiny-titanet-a.nemo"), precision);
            ADD_FAILURE() << embedderPrecisionName(precision) << " accepted";
        } catch (const nemo::NemoFormatError& e) {
            EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace platform::diarizer
