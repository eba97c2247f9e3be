/*
 * Tests the use cases that change a meeting's transcription model, transcription language and
 * summary model. A model change goes through the model manager, which must report the model
 * downloaded, and may replace the meeting's language. A language change must suit the meeting's
 * model. Both changes need a meeting with a recording that is neither recording nor processing,
 * and each marks the meeting busy in the shared workflow state. The summary model is checked only
 * against the AI registry and is accepted in any status.
 */
#include "kestu/Workflow/MeetingConfigurationUseCases.h"

#include "kestu/Transcription/TranscriptionFailure.h"
#include "WorkflowFixture.h"

#include <gtest/gtest.h>

#include <future>

namespace kestu {
namespace {

using testing::eventually;
using testing::failureOf;

class MeetingConfigurationTest : public testing::WorkflowFixture {
protected:
    // The summary model use case gets no workflow state, so busy flags never block it.
    DefaultSelectMeetingTranscriptionModelUseCase selectModel{repository, modelManager, workflow};
    DefaultSelectMeetingTranscriptionLanguageUseCase selectLanguage{repository, workflow};
    DefaultSelectMeetingSummaryModelUseCase selectSummaryModel{repository, registry};

    void SetUp() override {
        // Every model starts out downloaded; a test erases the ones it needs to be missing.
        for (TranscriptionModelID model : TranscriptionModelID::allCases()) modelManager->downloaded.insert(model);
    }
};

TEST_F(MeetingConfigurationTest, NewModelKeepsOrReplacesTheLanguage) {
    struct Case {
        TranscriptionModelID model;
        std::string language;
        std::string expected;
    };
    // Observed outcomes: whisperSmall keeps "en", parakeetTDTv2 replaces "de" with "en", the
    // Japanese model replaces "automatic" with "ja", and parakeetTDTv3 replaces "en" with
    // "automatic".
    const Case cases[] = {
        {TranscriptionModelID::whisperSmall, "en", "en"},
        {TranscriptionModelID::parakeetTDTv2, "de", "en"},
        {TranscriptionModelID::parakeetTDTJapanese, "automatic", "ja"},
        {TranscriptionModelID::parakeetTDTv3, "en", "automatic"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model.rawValue()) + " / " + c.language);
        const Meeting meeting = storeMeeting(MeetingStatus::completed, [&](Meeting::Fields& fields) {
            fields.transcriptionLanguageID = TranscriptionLanguageID(c.language);
        });
        selectModel.execute(meeting.id(), c.model);
        const Meeting changed = stored(meeting.id());
        EXPECT_EQ(changed.transcriptionModelID(), c.model);
        EXPECT_EQ(changed.transcriptionLanguageID().rawValue, c.expected);
        EXPECT_FALSE(workflow->isBusy(meeting.id()));
    }
}

// The manager's error passes through unchanged, nothing is saved, and the busy flag is released.
TEST_F(MeetingConfigurationTest, ModelThatIsNotDownloadedIsRefused) {
    modelManager->downloaded.erase(TranscriptionModelID::whisperLargeV3);
    const Meeting meeting = storeMeeting(MeetingStatus::completed);
    EXPECT_THROW(selectModel.execute(meeting.id(), TranscriptionModelID::whisperLargeV3),
                 TranscriptionModelServiceError);
    EXPECT_EQ(stored(meeting.id()), meeting);
    EXPECT_FALSE(workflow->isBusy(meeting.id()));
}

// Every case must refuse both the model change and the language change alike.
TEST_F(MeetingConfigurationTest, MeetingsThatCannotBeReconfigured) {
    struct Case {
        const char* name;
        std::function<void(Meeting::Fields&)> change;
    };
    const Case cases[] = {
        {"processing", [](Meeting::Fields& f) { f.status = MeetingStatus::processing; }},
        {"recording", [](Meeting::Fields& f) { f.status = MeetingStatus::recording; }},
        {"no recording", [](Meeting::Fields& f) { f.recordingAssetName.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each meeting is stored as failed, then altered by its case.
        const Meeting meeting = storeMeeting(MeetingStatus::failed, c.change);
        EXPECT_EQ(failureOf([&] { selectModel.execute(meeting.id(), TranscriptionModelID::whisperLargeV3); }),
                  MeetingFailure::Kind::invalidState);
        EXPECT_EQ(failureOf([&] { selectLanguage.execute(meeting.id(), TranscriptionLanguageID("fr")); }),
                  MeetingFailure::Kind::invalidState);
        EXPECT_EQ(stored(meeting.id()), meeting);
        EXPECT_FALSE(workflow->isBusy(meeting.id()));
    }
    // An unknown meeting is reported as invalidState, not as a separate kind.
    EXPECT_EQ(failureOf([&] { selectLanguage.execute(MeetingID::random(), TranscriptionLanguageID("fr")); }),
              MeetingFailure::Kind::invalidState);
}

// parakeetTDTv2 refuses "ja", while a meeting stored with the fixture's default model accepts it.
TEST_F(MeetingConfigurationTest, LanguageMustSuitTheMeetingsModel) {
    const Meeting meeting = storeMeeting(MeetingStatus::interrupted, [](Meeting::Fields& fields) {
        fields.transcriptionModelID = TranscriptionModelID::parakeetTDTv2;
    });
    EXPECT_EQ(failureOf([&] { selectLanguage.execute(meeting.id(), TranscriptionLanguageID("ja")); }),
              MeetingFailure::Kind::invalidState);
    EXPECT_EQ(stored(meeting.id()), meeting);

    const Meeting whisper = storeMeeting(MeetingStatus::completed);
    selectLanguage.execute(whisper.id(), TranscriptionLanguageID("ja"));
    EXPECT_EQ(stored(whisper.id()).transcriptionLanguageID(), TranscriptionLanguageID("ja"));
}

// The model manager's validateGate holds the model change inside validation while the meeting is
// marked busy.
TEST_F(MeetingConfigurationTest, OneConfigurationChangePerMeeting) {
    const Meeting meeting = storeMeeting(MeetingStatus::completed);
    modelManager->validateGate.close();
    auto first = std::async(std::launch::async,
                            [&] { selectModel.execute(meeting.id(), TranscriptionModelID::whisperLargeV3); });
    // Waits until validation has started, so the busy mark is certain.
    ASSERT_TRUE(eventually([&] { return modelManager->validateGate.arrivals() == 1; }));
    EXPECT_EQ(failureOf([&] { selectLanguage.execute(meeting.id(), TranscriptionLanguageID("fr")); }),
              MeetingFailure::Kind::busy);
    // The configuration change also blocks the start of transcription for this meeting.
    EXPECT_EQ(failureOf([&] { workflow->beginTranscribing(meeting.id()); }), MeetingFailure::Kind::busy);
    modelManager->validateGate.open();
    first.get();
    EXPECT_EQ(stored(meeting.id()).transcriptionModelID(), TranscriptionModelID::whisperLargeV3);

    // The reverse holds too: a summary in progress blocks configuration changes.
    workflow->beginSummarizing(meeting.id());
    EXPECT_EQ(failureOf([&] { selectLanguage.execute(meeting.id(), TranscriptionLanguageID("fr")); }),
              MeetingFailure::Kind::busy);
}

// The meeting is both stored as recording and marked recording in the workflow, yet the selection
// is saved.
TEST_F(MeetingConfigurationTest, SummaryModelIsAcceptedInAnyStatus) {
    registry->addProvider("ollama", {"qwen3:8b"});
    const AIModelSelection selection{AIProviderID("ollama"), AIModelID("qwen3:8b")};
    const Meeting meeting = storeMeeting(MeetingStatus::recording);
    workflow->beginRecording(meeting.id());
    selectSummaryModel.execute(meeting.id(), selection);
    EXPECT_EQ(stored(meeting.id()).summaryModelSelection(), selection);

    // The apple provider is not registered, so the registry refuses it and the earlier selection
    // stays stored.
    EXPECT_THROW(selectSummaryModel.execute(meeting.id(), {AIProviderID("apple"), AIModelID("system-default")}),
                 AIFailure);
    EXPECT_EQ(stored(meeting.id()).summaryModelSelection(), selection);
    EXPECT_EQ(failureOf([&] { selectSummaryModel.execute(MeetingID::random(), selection); }),
              MeetingFailure::Kind::invalidState);
}

} // namespace
} // namespace kestu
