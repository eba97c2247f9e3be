// The adapter over the real platform diarizer, preparing against a fake model hub on 127.0.0.1
// with the tiny random-weight networks, and with tiny networks trained on espeak-ng voices.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <set>

#include "kestu/Transcription/OfflineSpeakerDiarizer.h"
#include "kestu/Transcription/PipelineFakes.h"
#include "kestu/Transcription/TranscriptionFailure.h"
#include "kestu/Transcription/TranscriptionPipeline.h"
#include "platform/diarizer/DiarizationScoring.h"
#include "platform/diarizer/OfflineDiarizer.h"
#include "platform/hub/testing/FakeModelHub.h"
#include "platform/parakeet/ParakeetTestSupport.h"
#include "support/TemporaryDirectory.h"

namespace kestu {
namespace {

namespace fs = std::filesystem;
using platform::diarizer::ModelKind;
using platform::diarizer::sourceOf;

// Fixture archives are read from the source tree, located through KESTU_SOURCE_DIR, rather than
// from the build directory.
std::string fixtureBytes(const std::string& name) {
    return parakeet_test::readText(fs::path(KESTU_SOURCE_DIR) / "tests/platform/diarizer/fixtures" / name);
}

// Publishes the two networks the diarizer fetches, from the named fixture archives.
void publishModels(platform::hub::testing::FakeModelHub& hub, const std::string& voiceActivity,
                   const std::string& speakerEmbedding) {
    // Each network is published under the repository and file name that sourceOf gives for its
    // kind, which is where the diarizer looks for it.
    for (const auto& [kind, file] : {std::pair{ModelKind::voiceActivity, voiceActivity},
                                     std::pair{ModelKind::speakerEmbedding, speakerEmbedding}})
        hub.addFile(sourceOf(kind).repository, sourceOf(kind).fileName, fixtureBytes(file), true);
}

// Preparing before anything is published fails without leaving the diarizer prepared. After
// publishing, diarize prepares on its own and saves the downloaded files under the folder. The
// intervals stay inside the audio, and a second run on the same audio gives identical intervals.
TEST(OfflineSpeakerDiarizerEngineTests, PreparesFromTheHubAndDiarizes) {
    testing::TemporaryDirectory folder;
    platform::hub::testing::FakeModelHub hub;
    OfflineSpeakerDiarizer diarizer(offlineDiarizerFactory(folder.path(), hub.baseURL()));

    // Nothing published yet (the hub refuses an unknown repository, as the public one does): the
    // preparation fails, says so without the hub's addresses, and can be tried again.
    const std::string text = testing::failureOf<TranscriptionFailure>([&] { diarizer.prepare({}); });
    EXPECT_EQ(text, "Could not prepare the offline models. The speaker detection models could not be downloaded: "
                    "the model hub refused access to the files. Try again later.");
    EXPECT_FALSE(diarizer.isPrepared());

    publishModels(hub, "tiny-vad-speech.nemo", "tiny-titanet-a.nemo");
    NormalizedAudio audio{parakeet_test::speechLike(6.0, 3), 16000};
    const std::vector<SpeakerInterval> first = diarizer.diarize(audio, {}, {});
    EXPECT_TRUE(diarizer.isPrepared());
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front().speakerID, SpeakerID{1});
    EXPECT_TRUE(fs::exists(folder / "models/nvidia/speakerverification_en_titanet_large/model.nemo"));
    // highest is the largest ID seen so far, and each ID may exceed it by at most one. So 1, 1, 2,
    // 1, 3 passes, while 1, 3 fails because speaker 2 never appeared first.
    std::int64_t highest = 0;
    for (const SpeakerInterval& i : first) {
        EXPECT_GE(i.startTime, 0.0);
        // The 1 ms allowance covers rounding at the end of the audio.
        EXPECT_LE(i.endTime, 6.0 + 1e-3);
        EXPECT_LE(i.speakerID.rawValue, highest + 1);  // numbered by first appearance
        highest = std::max(highest, i.speakerID.rawValue);
    }
    EXPECT_EQ(diarizer.diarize(audio, {}, {}), first);
}

// Closing the server after taking its address makes connections fail, which the adapter words
// differently from the refusal in the test above.
TEST(OfflineSpeakerDiarizerEngineTests, AnUnreachableHubIsSaidInPlainWords) {
    testing::TemporaryDirectory folder;
    platform::hub::testing::FakeModelHub hub;
    const std::string address = hub.baseURL();
    hub.server().close();
    OfflineSpeakerDiarizer diarizer(offlineDiarizerFactory(folder.path(), address));
    const std::string text = testing::failureOf<TranscriptionFailure>([&] { diarizer.prepare({}); });
    EXPECT_EQ(text, "Could not prepare the offline models. The speaker detection models could not be downloaded: "
                    "the model hub cannot be reached. Check the network connection.");
}

TEST(OfflineSpeakerDiarizerEngineTests, ATranscriptionRunsThroughTheRealDiarizerAndTheAssembler) {
    // Random weights cannot tell voices apart: only the structure of the turns is checked.
    testing::TemporaryDirectory folder;
    platform::hub::testing::FakeModelHub hub;
    publishModels(hub, "tiny-vad-speech.nemo", "tiny-titanet-b.nemo");
    auto loader = std::make_shared<testing::FakeLoader>();
    // Each run loads the same audio at 16000 samples per second, with ends checked against 8 s.
    loader->behaviour = [](const fs::path&) { return NormalizedAudio{parakeet_test::speechLike(8.0, 4), 16000}; };
    auto transcriber = std::make_shared<testing::FakeTranscriber>();
    transcriber->session->behaviour = [](const NormalizedAudio&, const TranscriptionLanguageID&, std::stop_token) {
        std::vector<TimedWord> words;
        // Word i spans 0.5·i+0.1 to 0.5·i+0.4. For example, word13 spans 6.6 to 6.9 s, so all 14
        // words fall inside the 8 s of audio.
        for (int i = 0; i < 14; ++i) words.push_back({"word" + std::to_string(i), 0.5 * i + 0.1, 0.5 * i + 0.4});
        return words;
    };
    TranscriptionPipeline pipeline(loader, transcriber,
                                   std::make_shared<OfflineSpeakerDiarizer>(offlineDiarizerFactory(folder.path(), hub.baseURL())));
    const auto transcribe = [&] {
        return pipeline.run("meeting.m4a", TranscriptionModelID::parakeetTDTv3, TranscriptionLanguageID{"en"},
                            [](TranscriptionProgress) {}, {});
    };
    const Transcript transcript = transcribe();
    ASSERT_FALSE(transcript.turns.empty());
    size_t words = 0;
    std::int64_t highest = 0;
    for (const TranscriptTurn& turn : transcript.turns) {
        words += turn.words.size();
        ASSERT_TRUE(turn.speakerID.has_value());
        EXPECT_LE(turn.speakerID->rawValue, highest + 1);
        highest = std::max(highest, turn.speakerID->rawValue);
        EXPECT_GE(turn.startTime, 0.0);
        EXPECT_LE(turn.endTime, 8.0);
    }
    // The assembler keeps the word count: the 14 words spread across the turns add up to 14.
    EXPECT_EQ(words, 14u);
    EXPECT_EQ(transcript.turns.front().speakerID, SpeakerID{1});
    // A second run must give the same turns, with the same speakers and the same words.
    const Transcript again = transcribe();
    ASSERT_EQ(again.turns.size(), transcript.turns.size());
    for (size_t i = 0; i < again.turns.size(); ++i) {
        EXPECT_EQ(again.turns[i].speakerID, transcript.turns[i].speakerID);
        EXPECT_EQ(again.turns[i].words, transcript.turns[i].words);
    }
}

// Diarizing a recorded three-voice meeting must find exactly three speakers and score within 10 %
// against the ten reference spans. Running the full pipeline must then put each voice's words
// under its own speaker.
TEST(OfflineSpeakerDiarizerEngineTests, AMeetingOfThreeVoicesGetsThreeSpeakersInItsTranscript) {
    // Trained networks; the meeting's sentences were never heard in training.
    testing::TemporaryDirectory folder;
    platform::hub::testing::FakeModelHub hub;
    publishModels(hub, "voices-vad.nemo", "voices-titanet.nemo");
    const fs::path fixtures = fs::path(KESTU_SOURCE_DIR) / "tests/platform/diarizer/fixtures";
    int rate = 0;
    // readWav16 returns the file's rate through its argument, and the assert checks that it
    // matches the 16000 given to NormalizedAudio.
    const NormalizedAudio audio{diarizer_test::readWav16(fixtures / "voices-meeting.wav", rate), 16000};
    ASSERT_EQ(rate, 16000);
    const std::vector<diarizer_test::LabelledSpan> reference = diarizer_test::readRttm(fixtures / "voices-meeting.rttm");
    ASSERT_EQ(reference.size(), 10u);
    auto diarizer = std::make_shared<OfflineSpeakerDiarizer>(offlineDiarizerFactory(folder.path(), hub.baseURL()));

    // The adapter's intervals against the reference.
    std::vector<diarizer_test::LabelledSpan> hypothesis;
    for (const SpeakerInterval& i : diarizer->diarize(audio, {}, {}))
        hypothesis.push_back({i.startTime, i.endTime, std::to_string(i.speakerID.rawValue)});
    const diarizer_test::ErrorRate der = diarizer_test::diarizationErrorRate(reference, hypothesis, 0.25);
    EXPECT_EQ(diarizer_test::speakerCount(hypothesis), 3u);
    EXPECT_LE(der.rate(), 0.10) << "missed " << der.missed << " s, false alarm " << der.falseAlarm
                                << " s, confusion " << der.confusion << " s of " << der.scored << " s";
    std::cout << "[ DER      ] " << 100 * der.rate() << " % through the adapter\n";

    // The whole transcription: words every 0.4 s inside each sentence, assembled into turns.
    auto loader = std::make_shared<testing::FakeLoader>();
    loader->behaviour = [&](const fs::path&) { return audio; };
    auto transcriber = std::make_shared<testing::FakeTranscriber>();
    std::map<std::string, std::string> voiceOfWord;
    std::vector<TimedWord> words;
    for (const diarizer_test::LabelledSpan& sentence : reference)
        for (double t = sentence.start + 0.1; t + 0.3 <= sentence.end; t += 0.4) {
            words.push_back({"w" + std::to_string(words.size()), t, t + 0.3});
            // Word texts are unique, from w0 upward, so the map finds each word's reference voice.
            voiceOfWord[words.back().text] = sentence.label;
        }
    transcriber->session->behaviour = [&](const NormalizedAudio&, const TranscriptionLanguageID&, std::stop_token) {
        return words;
    };
    TranscriptionPipeline pipeline(loader, transcriber, diarizer);
    const Transcript transcript = pipeline.run("meeting.m4a", TranscriptionModelID::parakeetTDTv3,
                                               TranscriptionLanguageID{"en"}, [](TranscriptionProgress) {}, {});
    // Each voice's words go to the speaker that most of them got; every word lies inside its
    // sentence, so all of them agree.
    std::map<std::string, std::map<std::int64_t, size_t>> votes;
    std::set<std::int64_t> speakers;
    for (const TranscriptTurn& turn : transcript.turns) {
        ASSERT_TRUE(turn.speakerID.has_value());
        speakers.insert(turn.speakerID->rawValue);
        // votes counts, for each reference voice, how many of its words each assigned speaker
        // received.
        for (const AttributedWord& w : turn.words) ++votes[voiceOfWord.at(w.word.text)][turn.speakerID->rawValue];
    }
    EXPECT_EQ(speakers.size(), 3u);
    // agreeing adds each voice's best count, so it equals the word total only if every voice's
    // words all went to one speaker. chosen then needs those three speakers to be different.
    size_t agreeing = 0;
    std::set<std::int64_t> chosen;
    for (const auto& [voice, counts] : votes) {
        const auto best = std::max_element(counts.begin(), counts.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
        agreeing += best->second;
        chosen.insert(best->first);
    }
    EXPECT_EQ(chosen.size(), 3u);  // three voices, three different speakers
    EXPECT_EQ(agreeing, words.size());
    // Turns are numbered by first appearance, so the first turn belongs to speaker 1.
    EXPECT_EQ(transcript.turns.front().speakerID, SpeakerID{1});
}

}  // namespace
}  // namespace kestu
