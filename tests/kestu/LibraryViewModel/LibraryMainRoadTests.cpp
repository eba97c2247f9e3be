// The library's main road with real parts: the PulseAudio recorder on the shared test daemon, the
// library database, the GStreamer player, the transcription pipeline (the resampling loader, the
// speech-model manager with the Whisper engine, the transcript assembler) and the Ollama provider
// and summary service on a fake Ollama server. The speech model is the Whisper engine's "scripted"
// fixture installed as Whisper Small: whatever it hears, it says "Hello world". The diarizer is the
// real one over the diarizer's tiny random-weight models (a voice-activity head biased to speech),
// which cannot tell voices apart: only the structure of the speaker turns is checked.

// Before any Qt header: the bundles reach the Ollama client's headers, which name `forever`.
#include "kestu/Workflow/ServiceBundles.h"

#include "kestu/AI/AIProviderRegistry.h"
#include "kestu/AI/DiscussionSummaryService.h"
#include "kestu/AI/OllamaProvider.h"
#include "kestu/Audio/PulseAudioMeetingRecorder.h"
#include "kestu/LibraryViewModel/MeetingLibraryFactory.h"
#include "kestu/Model/TextExports.h"
#include "kestu/Transcription/LocalMeetingTranscriber.h"
#include "kestu/Transcription/LocalTranscriptionService.h"
#include "kestu/Transcription/OfflineSpeakerDiarizer.h"
#include "kestu/Transcription/ResamplingAudioFileLoader.h"
#include "kestu/Transcription/TranscriptionPipeline.h"
#include "kestu/Transcription/WhisperTranscriptionModelBackend.h"
#include "platform/diarizer/OfflineDiarizer.h"
#include "platform/ollama/testing/FakeOllamaServer.h"
#include "platform/whisper/Fixtures.h"
#include "../AI/AITestSupport.h"
#include "../Audio/RecorderTestSupport.h"
#include "support/PulseTestSupport.h"
#include "LibraryViewModelFakes.h"
#include "kestu/Workflow/WorkflowFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace kestu {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Stage = MeetingLibraryViewModel::Stage;

// Places the diarizer's tiny random-weight models in its store at `root`, as a download leaves them.
void installTinyDiarizerModels(const std::filesystem::path& root) {
    const std::filesystem::path fixtures = std::filesystem::path(KESTU_SOURCE_DIR) / "tests/platform/diarizer/fixtures";
    const platform::diarizer::ModelStore store{root};
    for (const auto& [kind, name] : {std::pair{platform::diarizer::ModelKind::voiceActivity, "tiny-vad-speech.nemo"},
                                     std::pair{platform::diarizer::ModelKind::speakerEmbedding, "tiny-titanet-a.nemo"}}) {
        std::filesystem::create_directories(platform::diarizer::modelFile(store, kind).parent_path());
        std::filesystem::copy_file(fixtures / name, platform::diarizer::modelFile(store, kind));
    }
}

// Copies the Whisper engine's scripted fixture model into `modelFolder`, as a download leaves it.
void installScriptedWhisper(const std::filesystem::path& modelFolder) {
    std::filesystem::create_directories(modelFolder);
    for (const char* name : {"config.json", "generation_config.json", "preprocessor_config.json", "model.safetensors",
                             "tokenizer.json", "tokenizer_config.json"}) {
        std::filesystem::copy_file(fixtureFolder("scripted") / name, modelFolder / name);
    }
}

class LibraryMainRoad : public WorkflowFixture {
protected:
    void SetUp() override {
        testApplication();
        server = sharedPulseServer();
        if (server.empty()) GTEST_SKIP() << "no test PulseAudio daemon: run through scripts/run-tests.sh";
        ollama.setModels({{.name = "qwen3:8b"}});
        ollama.setResponder([](const std::string&) {
            return std::string(R"({"overview":"We reviewed the budget.","key_points":["Costs are down"],)"
                               R"("decisions":["Ship on Friday"],)"
                               R"("action_items":[{"task":"Send the notes","assignee":"Ann","due_date":"Monday"}]})");
        });
        aiDefaults->saveDefaultSelection({AIProviderID("ollama"), AIModelID("qwen3:8b")});
    }

    std::string server;
    platform::ollama::testing::FakeOllamaServer ollama;
    std::shared_ptr<OllamaProvider> provider =
        std::make_shared<OllamaProvider>(ollama.baseURL(), std::make_shared<FakeServerRuntime>());
    std::shared_ptr<AIProviderRegistry> providers =
        std::make_shared<AIProviderRegistry>(std::vector<std::shared_ptr<AIProvider>>{provider});
    std::shared_ptr<RecordingAnalytics> analytics = std::make_shared<RecordingAnalytics>();

    // The real pipeline over the Whisper engine, the scripted model installed as Whisper Small in
    // the temporary application folder and chosen as the default model (the language stays
    // automatic, so the engine detects it). The diarizer's models are in place as well. The hub
    // addresses are never reached: the models are there.
    std::shared_ptr<LocalMeetingTranscriber> realTranscriber() {
        auto whisper = std::make_shared<WhisperTranscriptionModelBackend>(folder / "Kestu" / "Models" / "WhisperEngine",
                                                                          "http://127.0.0.1:9");
        installScriptedWhisper(*whisper->modelFolder(TranscriptionModelID::whisperSmall));
        speechDefaults->saveDefaultModel(TranscriptionModelID::whisperSmall);
        speech = std::make_shared<LocalTranscriptionService>(
            LocalTranscriptionService::Backends{{TranscriptionModelFamily::whisper, whisper}}, speechDefaults,
            speechDefaults);
        const std::filesystem::path diarizerModels = folder / "Kestu" / "Models" / "DiarizerEngine";
        installTinyDiarizerModels(diarizerModels);
        auto diarizer =
            std::make_shared<OfflineSpeakerDiarizer>(offlineDiarizerFactory(diarizerModels, "http://127.0.0.1:9"));
        auto pipeline = std::make_shared<TranscriptionPipeline>(std::make_shared<ResamplingAudioFileLoader>(), speech,
                                                                diarizer);
        return std::make_shared<LocalMeetingTranscriber>(*assets, pipeline);
    }

    std::shared_ptr<LocalTranscriptionService> speech;
};

TEST_F(LibraryMainRoad, RecordStopTranscribeAndSummarise) {
    auto recorder = std::make_shared<PulseAudioMeetingRecorder>(*assets, authorized(), server);
    auto player = std::make_shared<GStreamerMeetingAudioPlayer>(*assets, "fakesink");
    auto summaries = std::make_shared<DiscussionSummaryService>(providers, [] { return Date(1772361000); });
    MeetingLibraryFactory factory(MeetingServices{library, assets, recorder, realTranscriber(), player},
                                  TranscriptionServices{modelManager, speechDefaults, speechDefaults},
                                  AIServices{providers, aiDefaults, summaries, provider, nullptr}, nullptr, analytics);
    MeetingLibraryViewModel& viewModel = *factory.viewModel();
    ASSERT_TRUE(finished(viewModel.load()));
    ASSERT_TRUE(processUntil([&] { return !viewModel.aiProviders().empty(); }));
    EXPECT_EQ(viewModel.aiModels().at(AIProviderID("ollama")).size(), 1u);

    TonePlayer speakers(server, speakersSink, 440, 0.5);
    TonePlayer microphone(server, microphoneSink, 1000, 0.4);
    ASSERT_TRUE(finished(viewModel.startMeeting()));
    ASSERT_FALSE(viewModel.hasError()) << *viewModel.errorMessage();
    const MeetingID id = *viewModel.selectedMeetingID();
    EXPECT_TRUE(viewModel.hasRecordingMeeting());
    std::this_thread::sleep_for(2500ms);

    std::vector<Stage> stages;
    QObject::connect(&viewModel, &MeetingLibraryViewModel::transcriptionProgressChanged, [&] {
        stages.push_back(viewModel.property("transcriptionProgress").value<Stage>());
    });
    WatchedOperation stopping = viewModel.stopMeeting();
    // The speech engine runs for real (a window's encoder, decoding and the word-alignment pass):
    // more time than the other operations, on a loaded machine.
    ASSERT_TRUE(processUntil([&] { return stopping->isFinished(); }, 60s));
    EXPECT_TRUE(stopping->result().toBool()) << viewModel.errorMessage().value_or("");
    EXPECT_EQ(stages, (std::vector{Stage::Preparing, Stage::Processing, Stage::Assembling, Stage::None}));

    const Meeting completed = stored(id);
    EXPECT_EQ(completed.status(), MeetingStatus::completed);
    EXPECT_EQ(completed.transcriptModelID(), TranscriptionModelID::whisperSmall);
    ASSERT_TRUE(completed.transcript());
    // Random weights: the words may fall to any speakers, or to none, but the turns keep their
    // structure. Each turn's speaker is its words' leading speaker, numbered from 1, and two
    // neighbouring turns never share one.
    const std::vector<TranscriptTurn>& turns = completed.transcript()->turns;
    ASSERT_FALSE(turns.empty());
    std::vector<AttributedWord> words;
    std::string text;
    for (size_t i = 0; i < turns.size(); ++i) {
        const TranscriptTurn& turn = turns[i];
        ASSERT_FALSE(turn.words.empty());
        text += (text.empty() ? "" : " ") + turn.text();
        if (i > 0) {
            EXPECT_NE(turn.speakerID, turns[i - 1].speakerID) << "turn " << i;
        }
        if (turn.speakerID) {
            EXPECT_GE(turn.speakerID->rawValue, 1);
        }
        for (const AttributedWord& word : turn.words) {
            const std::optional<SpeakerID> leading =
                word.attributions.empty() ? std::nullopt : std::optional(word.attributions[0].speakerID);
            EXPECT_EQ(leading, turn.speakerID) << word.word.text;
            for (size_t a = 1; a < word.attributions.size(); ++a)
                EXPECT_GE(word.attributions[a - 1].overlapDuration, word.attributions[a].overlapDuration);
            words.push_back(word);
        }
        EXPECT_GE(turn.startTime, 0.0);
        // Whisper's word alignment may give a word no length (its start and end on one frame), and
        // a turn may be that one word: the recording's length, which differs with the machine's
        // load, decides where the random model's words fall.
        EXPECT_LE(turn.startTime, turn.endTime);
        EXPECT_LE(turn.endTime, completed.duration());
    }
    EXPECT_EQ(text, "Hello world");
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].word.text, " Hello");
    EXPECT_EQ(words[1].word.text, " world");
    // Word timing comes from the model's (random) cross attention: within the recording, in order.
    EXPECT_LE(words[0].word.endTime, words[1].word.startTime);
    EXPECT_GT(completed.duration(), 2.0);
    ASSERT_TRUE(viewModel.selectedMeeting());
    EXPECT_EQ(viewModel.selectedMeeting()->status(), MeetingStatus::completed);
    EXPECT_NEAR(viewModel.playback().duration, completed.duration(), 0.1) << "the recording is loaded";
    EXPECT_FALSE(viewModel.hasRecordingMeeting());

    ASSERT_TRUE(finished(viewModel.generateSummary()));
    EXPECT_TRUE(viewModel.summaryErrors().empty()) << viewModel.summaryErrors().begin()->second;
    const QString markdown = viewModel.property("selectedMeeting").value<MeetingValue>().summaryMarkdown();
    EXPECT_EQ(markdown.toStdString(),
              "## Overview\n\nWe reviewed the budget.\n\n## Key Points\n\n- Costs are down\n\n## Decisions\n\n"
              "- Ship on Friday\n\n## Action Items\n\n- [ ] Send the notes\n  - Assignee: Ann\n  - Due: Monday");
    EXPECT_EQ(stored(id).summary(), viewModel.selectedMeeting()->summary());

    EXPECT_EQ(analytics->events(), (std::vector<std::string>{"meeting_recording_started",
                                                              "meeting_transcription_completed",
                                                              "meeting_summary_generated"}));
}

} // namespace
} // namespace kestu
