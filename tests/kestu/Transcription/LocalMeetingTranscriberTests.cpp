/*
 * Checks how LocalMeetingTranscriber hands a meeting to its runner: the recording path it picks in
 * the meeting's asset folder, the meeting's model and language, the progress callback, and what
 * reaches the caller when the runner throws. RecordingRunner stands in for the pipeline and keeps
 * the arguments of its latest call.
 */
#include "kestu/Transcription/LocalMeetingTranscriber.h"

#include <gtest/gtest.h>

#include <fstream>

#include "kestu/Transcription/TranscriptionFailure.h"
#include "support/TemporaryDirectory.h"

using namespace kestu;

namespace {

// Each call overwrites the stored arguments, reports one preparing stage, then throws `failure` if
// one is set or returns an empty transcript.
struct RecordingRunner : TranscriptionRunning {
    std::filesystem::path file;
    std::optional<TranscriptionModelID> model;
    TranscriptionLanguageID language;
    std::optional<TranscriptionFailure> failure;

    Transcript run(const std::filesystem::path& recording, TranscriptionModelID m, const TranscriptionLanguageID& l,
                   const TranscriptionProgressHandler& progress, std::stop_token) override {
        file = recording;
        model = m;
        language = l;
        progress(TranscriptionProgress::preparing);
        if (failure) throw *failure;
        return Transcript{};
    }
};

Meeting meetingWith(MeetingID id) {
    return Meeting({.id = id,
                    .title = "Meeting",
                    .startedAt = Date::now(),
                    .transcriptionModelID = TranscriptionModelID::whisperSmall,
                    .transcriptionLanguageID = TranscriptionLanguageID("fr")});
}

TEST(LocalMeetingTranscriber, RunsThePipelineOnTheMeetingsRecordingWithItsModelAndLanguage) {
    kestu::testing::TemporaryDirectory dir;
    MeetingAssetStore assets(dir.path());
    MeetingID id = MeetingID::random();
    assets.prepareMeetingFolder(id);
    // Only the .mov name exists at this point, so the runner must be given that path.
    std::ofstream(assets.meetingFolder(id) / "recording.mov") << "older recording";

    auto runner = std::make_shared<RecordingRunner>();
    LocalMeetingTranscriber transcriber(assets, runner);
    int reports = 0;
    transcriber.transcribe(meetingWith(id), [&](TranscriptionProgress) { ++reports; });
    EXPECT_EQ(runner->file, assets.meetingFolder(id) / "recording.mov");  // only the older name exists
    EXPECT_EQ(runner->model, TranscriptionModelID::whisperSmall);
    EXPECT_EQ(runner->language, TranscriptionLanguageID("fr"));
    // One report here means the runner's single progress call was forwarded once, with none added
    // by the transcriber.
    EXPECT_EQ(reports, 1);

    // With both names present, the .m4a file is the one chosen.
    std::ofstream(assets.meetingFolder(id) / "recording.m4a") << "newer recording";
    transcriber.transcribe(meetingWith(id), [](TranscriptionProgress) {});
    EXPECT_EQ(runner->file, assets.meetingFolder(id) / "recording.m4a");
}

TEST(LocalMeetingTranscriber, PassesTheRunnersFailureOnUnchanged) {
    kestu::testing::TemporaryDirectory dir;
    auto runner = std::make_shared<RecordingRunner>();
    runner->failure = TranscriptionFailure::audioLoading("No such file or directory");
    // No meeting folder is prepared here; the runner's audio-loading failure must reach the caller
    // unchanged, and FAIL fires if transcribe returns normally.
    LocalMeetingTranscriber transcriber(MeetingAssetStore(dir.path()), runner);
    try {
        transcriber.transcribe(meetingWith(MeetingID::random()), [](TranscriptionProgress) {});
        FAIL();
    } catch (const TranscriptionFailure& f) {
        EXPECT_EQ(f, TranscriptionFailure::audioLoading("No such file or directory"));
    }
}

}  // namespace
