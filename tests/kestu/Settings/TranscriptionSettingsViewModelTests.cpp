// The transcription settings view model over scripted use cases: busy marks and refused requests,
// how each action's operation ends, which states allow a download or a selection, download progress
// from other threads, failure texts and what clears them, analytics events, and change
// notifications.

#include "SettingsFakes.h"

#include "kestu/Settings/SettingsFactory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace kestu;
using namespace kestu::testing;

namespace {

using Kind = TranscriptionModelState::Kind;
// The two models the tests script: SetUp makes small downloaded and large not downloaded, so a
// download of large and a selection of small both go ahead unless a test changes their states.
constexpr auto small = TranscriptionModelID::whisperSmall;
constexpr auto large = TranscriptionModelID::whisperLargeV3;

// Deriving from both gtest's Test and the fixture puts the use-case scripts (load, download,
// selectModel, selectLanguage) and the view model in scope of every test body and helper.
struct TranscriptionSettings : ::testing::Test, TranscriptionSettingsFixture {
    // small downloaded, large not downloaded; loaded once.
    void SetUp() override {
        // The states are set before the first load so that load copies them; after SetUp, the load
        // use case has been called once, which later tests count on.
        load->setState(small, TranscriptionModelState::downloaded());
        load->setState(large, TranscriptionModelState::notDownloaded());
        ASSERT_TRUE(finishes(Operation(viewModel->load())));
    }

    // The Operation wrapper takes the pending operation. An ASSERT inside this void helper ends
    // only the helper, so a caller goes on with its next step even when an operation did not
    // finish.
    void run(PendingOperation* operation) { ASSERT_TRUE(finishes(Operation(operation))); }

    // A failed download of `model`, then a failed selection of it, then a failed language choice.
    void recordAllFailures(TranscriptionModelID model) {
        // The download only goes ahead from notDownloaded, failed or no entry, so the model is
        // first reloaded as notDownloaded.
        load->setState(model, TranscriptionModelState::notDownloaded());
        run(viewModel->load());
        download->failWith("download failed");
        run(viewModel->downloadModel(model));
        // Each failWith(std::nullopt) turns the script back to success, so the next action is not
        // scripted to fail as well.
        download->failWith(std::nullopt);
        // A selection only goes ahead for a downloaded model unless a selection of it failed
        // before, so the model is reloaded as downloaded first.
        load->setState(model, TranscriptionModelState::downloaded());
        run(viewModel->load());
        selectModel->failWith("selection failed");
        run(viewModel->selectDefaultModel(model));
        selectModel->failWith(std::nullopt);
        selectLanguage->failWith("language failed");
        run(viewModel->selectDefaultLanguage(TranscriptionLanguageID("de")));
        selectLanguage->failWith(std::nullopt);
        // All three texts must exist here, because EachActionClearsItsOwnFailureTexts reads their
        // absence afterwards as the action having cleared them.
        ASSERT_TRUE(viewModel->downloadErrors().contains(model));
        ASSERT_TRUE(viewModel->selectionErrors().contains(model));
        ASSERT_TRUE(viewModel->languageError().has_value());
    }
};

}  // namespace

// A plain TEST: the fixture is built but nothing is loaded, so these are the view model's own
// starting values.
TEST(TranscriptionSettingsInitial, ValuesBeforeTheFirstLoad) {
    TranscriptionSettingsFixture fixture;
    auto& viewModel = *fixture.viewModel;
    EXPECT_EQ(viewModel.selectedModelID(), TranscriptionModelID::parakeetTDTv3);
    EXPECT_EQ(viewModel.selectedLanguageID(), TranscriptionLanguageID::automatic());
    EXPECT_FALSE(viewModel.hasLoaded());
    EXPECT_FALSE(viewModel.isBusy());
    EXPECT_TRUE(viewModel.states().empty());
    // A model with no entry in states() is reported as notDownloaded, here for every model because
    // the map is still empty.
    for (auto model : TranscriptionModelID::allCases()) EXPECT_EQ(viewModel.state(model).kind(), Kind::notDownloaded);
    EXPECT_FALSE(viewModel.property("languageError").isValid());  // QML sees undefined, not ""
    EXPECT_EQ(viewModel.property("selectingModelID").toString(), "");
}

// The snapshot names small as default, German as language and one state entry, so every copied
// value differs from the SetUp load's.
TEST_F(TranscriptionSettings, LoadCopiesTheSnapshotAndMarksItselfWhileItRuns) {
    load->setSnapshot({TranscriptionModelID::whisperSmall, TranscriptionLanguageID("de"),
                       {{small, TranscriptionModelState::downloaded()}}});
    load->hold();
    Operation operation(viewModel->load());
    // reached(2) counts this test's load as the second call, SetUp's load being the first; at that
    // point the view model is inside the held use case.
    ASSERT_TRUE(load->reached(2));
    EXPECT_TRUE(viewModel->isLoading());
    EXPECT_TRUE(viewModel->isBusy());
    load->release();
    ASSERT_TRUE(finishes(operation));
    EXPECT_FALSE(viewModel->isLoading());
    EXPECT_TRUE(viewModel->hasLoaded());
    EXPECT_EQ(viewModel->selectedModelID(), TranscriptionModelID::whisperSmall);
    EXPECT_EQ(viewModel->selectedLanguageID(), TranscriptionLanguageID("de"));
    EXPECT_EQ(viewModel->states().size(), 1u);
    // Through Qt properties, as QML reads them, the language is its plain string and states is a
    // map keyed by the model's raw name whose entries carry kind as text.
    EXPECT_EQ(viewModel->property("selectedLanguageID").toString(), "de");
    EXPECT_EQ(viewModel->property("states").toMap().value("whisperSmall").toMap().value("kind").toString(), "downloaded");
}

// While any action runs, a second request of any kind is refused: it fails at once, reaches no use
// case and changes no mark; the running one still succeeds.
TEST_F(TranscriptionSettings, EveryPairOfActionsRefusesTheSecond) {
    using Start = std::function<PendingOperation*(TranscriptionSettingsViewModel&)>;
    // Each action pairs a way to start it with a way to read its use case's call count, so the
    // loops below stay generic.
    const struct Action {
        const char* name;
        Start start;
        std::function<int(TranscriptionSettingsFixture&)> calls;
    } actions[] = {
        {"load", [](auto& vm) { return vm.load(); }, [](auto& f) { return f.load->calls(); }},
        {"download", [](auto& vm) { return vm.downloadModel(large); }, [](auto& f) { return f.download->calls(); }},
        {"select model", [](auto& vm) { return vm.selectDefaultModel(small); },
         [](auto& f) { return f.selectModel->calls(); }},
        {"select language", [](auto& vm) { return vm.selectDefaultLanguage(TranscriptionLanguageID("fr")); },
         [](auto& f) { return f.selectLanguage->calls(); }},
    };
    // Sixteen pairs, each action also paired with itself; every pair builds a fresh fixture so
    // counters and marks from one pair cannot leak into the next.
    for (const auto& first : actions) {
        for (const auto& second : actions) {
            SCOPED_TRACE(std::string(first.name) + " then " + second.name);
            TranscriptionSettingsFixture fixture;
            // small is downloaded so selecting it goes ahead; large has no entry, which lets its
            // download go ahead.
            fixture.load->setState(small, TranscriptionModelState::downloaded());
            ASSERT_TRUE(finishes(Operation(fixture.viewModel->load())));
            // Every script is held, so whichever action runs first blocks inside its use case and
            // stays running while the second is tried.
            for (Scripted* s : std::initializer_list<Scripted*>{fixture.load.get(), fixture.download.get(),
                                                                 fixture.selectModel.get(), fixture.selectLanguage.get()}) {
                s->hold();
            }
            const int before = first.calls(fixture);
            Operation running(first.start(*fixture.viewModel));
            // The first action's call count rising by one shows it entered its use case and is
            // blocked there.
            ASSERT_TRUE(runUntil([&] { return first.calls(fixture) == before + 1; }));
            // The busy marks as they stand while the first action runs; the refused second request
            // must leave all four unchanged.
            const bool loading = fixture.viewModel->isLoading();
            const auto downloading = fixture.viewModel->downloadingModelID();
            const auto selecting = fixture.viewModel->selectingModelID();
            const bool language = fixture.viewModel->isSelectingLanguage();

            const int secondBefore = second.calls(fixture);
            Operation dropped(second.start(*fixture.viewModel));
            // A refusal is decided when the call is made: the returned operation is already
            // finished and failed.
            EXPECT_TRUE(dropped->isFinished());
            EXPECT_EQ(outcome(dropped), refusedWhileBusy);
            // Queued work is run first, so a use-case call the refused request had posted would
            // show in the counter.
            drainEvents();
            EXPECT_EQ(second.calls(fixture), secondBefore);
            EXPECT_EQ(fixture.viewModel->isLoading(), loading);
            EXPECT_EQ(fixture.viewModel->downloadingModelID(), downloading);
            EXPECT_EQ(fixture.viewModel->selectingModelID(), selecting);
            EXPECT_EQ(fixture.viewModel->isSelectingLanguage(), language);
            EXPECT_FALSE(running->isFinished());

            // Releasing every script lets the first action complete; the refused one never reached
            // a script, so its release has no effect on it.
            for (Scripted* s : std::initializer_list<Scripted*>{fixture.load.get(), fixture.download.get(),
                                                                 fixture.selectModel.get(), fixture.selectLanguage.get()}) {
                s->release();
            }
            EXPECT_EQ(outcome(running), "succeeded");
            EXPECT_FALSE(fixture.viewModel->isBusy());
        }
    }
}

// Without an earlier failed selection only a downloaded model may be selected; once a selection of
// large has failed, a retry goes ahead from any state, even with no entry at all.
TEST_F(TranscriptionSettings, SelectionGoesAheadOnlyWhenDownloadedOrRetryingAFailedSelection) {
    const struct {
        std::optional<TranscriptionModelState> state;  // none: no entry in the snapshot
        bool selectionFailed;
        bool goesAhead;
    } cases[] = {
        {TranscriptionModelState::downloaded(), false, true},
        {TranscriptionModelState::notDownloaded(), false, false},
        {TranscriptionModelState::downloading(0.3), false, false},
        {TranscriptionModelState::validating(), false, false},
        {TranscriptionModelState::failed("broken"), false, false},
        {std::nullopt, false, false},
        {TranscriptionModelState::downloaded(), true, true},
        {TranscriptionModelState::notDownloaded(), true, true},
        {TranscriptionModelState::downloading(0.3), true, true},
        {TranscriptionModelState::validating(), true, true},
        {TranscriptionModelState::failed("broken"), true, true},
        {std::nullopt, true, true},
    };
    for (const auto& c : cases) {
        // The trace shows the kind as a number, or -1 when the snapshot has no entry.
        SCOPED_TRACE(::testing::Message() << "state " << (c.state ? int(c.state->kind()) : -1) << ", failed "
                                          << c.selectionFailed);
        TranscriptionSettingsFixture fixture;
        InstalledAnalytics analytics;
        auto& vm = *fixture.viewModel;
        // A failed selection of large is recorded first: it must be downloaded for that selection
        // to go ahead, and success is restored right after.
        if (c.selectionFailed) {
            fixture.load->setState(large, TranscriptionModelState::downloaded());
            ASSERT_TRUE(finishes(Operation(vm.load())));
            fixture.selectModel->failWith("could not validate");
            ASSERT_TRUE(finishes(Operation(vm.selectDefaultModel(large))));
            fixture.selectModel->failWith(std::nullopt);
        }
        // The case's state replaces the earlier one; the reload keeps the recorded selection
        // failure, as EachActionClearsItsOwnFailureTexts shows for load.
        c.state ? fixture.load->setState(large, *c.state) : fixture.load->removeState(large);
        ASSERT_TRUE(finishes(Operation(vm.load())));
        const int before = fixture.selectModel->calls();
        Operation operation(vm.selectDefaultModel(large));
        // An accepted selection returns an operation that is still pending; only a refusal is
        // finished on return.
        EXPECT_EQ(operation->isFinished(), !c.goesAhead) << "a refusal fails at once";
        EXPECT_EQ(outcome(operation), c.goesAhead ? "succeeded" : "failed: Download this model before selecting it");
        EXPECT_EQ(fixture.selectModel->calls(), before + (c.goesAhead ? 1 : 0));
        // The event is recorded only when the selection went ahead and succeeded; a refusal
        // records nothing.
        EXPECT_EQ(analytics.events(), c.goesAhead ? std::vector<std::string>{"transcription_model_selected"}
                                                  : std::vector<std::string>{});
        // A successful retry also clears the failure text it was retrying.
        if (c.goesAhead) EXPECT_FALSE(vm.selectionErrors().contains(large));
    }
}

// notDownloaded, failed and no entry go ahead; downloaded is refused with one text, downloading
// and validating with another.
TEST_F(TranscriptionSettings, DownloadGoesAheadOnlyFromFailedOrNotDownloaded) {
    const struct {
        std::optional<TranscriptionModelState> state;
        bool goesAhead;
        std::string outcome;
    } cases[] = {
        {TranscriptionModelState::notDownloaded(), true, "succeeded"},
        {TranscriptionModelState::failed("broken"), true, "succeeded"},
        {std::nullopt, true, "succeeded"},
        {TranscriptionModelState::downloaded(), false, "failed: This model is downloaded already"},
        {TranscriptionModelState::validating(), false, "failed: This model is being downloaded or checked already"},
        {TranscriptionModelState::downloading(0.5), false, "failed: This model is being downloaded or checked already"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state ? int(c.state->kind()) : -1);
        TranscriptionSettingsFixture fixture;
        auto& vm = *fixture.viewModel;
        c.state ? fixture.load->setState(large, *c.state) : fixture.load->removeState(large);
        ASSERT_TRUE(finishes(Operation(vm.load())));
        // Held, an accepted download stays inside its use case so the marks it set can be read.
        fixture.download->hold();
        Operation operation(vm.downloadModel(large));
        if (c.goesAhead) {
            ASSERT_TRUE(fixture.download->reached());
            // Marked downloading at 0 before the manager is asked.
            EXPECT_EQ(vm.state(large), TranscriptionModelState::downloading(0));
            EXPECT_EQ(vm.downloadingModelID(), large);
            EXPECT_TRUE(vm.downloadOperationID().has_value());
            fixture.download->release();
        } else {
            EXPECT_TRUE(operation->isFinished());
            EXPECT_FALSE(vm.isBusy());
        }
        // Whether refused or finished, both the operation id and the downloading model are cleared
        // afterwards.
        EXPECT_EQ(outcome(operation), c.outcome);
        EXPECT_EQ(fixture.download->calls(), c.goesAhead ? 1 : 0);
        EXPECT_FALSE(vm.downloadOperationID().has_value());
        EXPECT_FALSE(vm.downloadingModelID().has_value());
    }
}

// Reports reach the state only while their own download runs, finite and clamped to 0...1.
TEST_F(TranscriptionSettings, DownloadProgressIsClampedAndStaleOrNonFiniteReportsAreDropped) {
    // Each case reports 0.4 and then its fraction; a dropped fraction leaves 0.4. For example -0.5
    // is clamped to 0 and 1.7 to 1, while NaN and both infinities are dropped, so the state stays
    // downloading(0.4).
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double fraction;
        double shown;  // the progress after the report; the previous 0.4 when dropped
    } cases[] = {{0.25, 0.25}, {-0.5, 0}, {0, 0}, {1, 1}, {1.7, 1}, {nan, 0.4}, {inf, 0.4}, {-inf, 0.4}};

    download->hold();
    Operation operation(viewModel->downloadModel(large));
    ASSERT_TRUE(download->reached());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fraction);
        download->reportFromAnotherThread(0.4);
        download->reportFromAnotherThread(c.fraction);
        // Reports are posted from another thread, so events are run until the state reads
        // downloading and then drained, leaving both queued reports applied.
        ASSERT_TRUE(runUntil([&] { return viewModel->state(large).kind() == Kind::downloading; }));
        drainEvents();
        EXPECT_EQ(viewModel->state(large), TranscriptionModelState::downloading(c.shown));
    }

    // A report of another operation id is dropped.
    viewModel->applyDownloadProgress(UUID::random(), large, 0.9);
    EXPECT_EQ(viewModel->state(large), TranscriptionModelState::downloading(0.4));

    // After the call returned, the snapshot decides and late reports are dropped.
    load->setState(large, TranscriptionModelState::downloaded());
    download->release();
    ASSERT_TRUE(finishes(operation));
    EXPECT_EQ(viewModel->state(large), TranscriptionModelState::downloaded());
    // Posted after the operation finished, this report carries a download id the view model no
    // longer holds.
    download->reportFromAnotherThread(0.7);
    drainEvents();
    EXPECT_EQ(viewModel->state(large), TranscriptionModelState::downloaded());
}

TEST_F(TranscriptionSettings, ProgressReportedOnTheDownloadThreadBeforeItReturnsIsShownInOrder) {
    // These fractions are reported on the download thread before it reaches the hold, so they
    // arrive while the call has not returned; waiting for 0.8, the last one, checks they were
    // applied in order.
    download->reportsBeforeGate = {0.1, 0.5, 0.8};
    download->hold();
    Operation operation(viewModel->downloadModel(large));
    ASSERT_TRUE(download->reached());
    ASSERT_TRUE(runUntil([&] { return viewModel->state(large) == TranscriptionModelState::downloading(0.8); }));
    download->release();
    ASSERT_TRUE(finishes(operation));
}

// Going, the view model waits for the download it runs to return. What was queued for it by then
// (a progress report, the download's outcome) finds it gone and is dropped: the action does not go
// on to read the manager's snapshot or to record its event.
TEST_F(TranscriptionSettings, ReportsQueuedForAViewModelThatIsGoneAreDropped) {
    InstalledAnalytics analytics;
    download->hold();
    Operation operation(viewModel->downloadModel(large));
    ASSERT_TRUE(download->reached());
    download->reportFromAnotherThread(0.5);
    // Once the download returns, the action reads the manager's snapshot through load; an
    // unchanged count shows that step never ran.
    const int loads = load->calls();
    download->release();
    // The view model is destroyed after the download was released but before its queued report and
    // outcome are delivered by drainEvents.
    viewModel.reset();
    drainEvents();
    EXPECT_EQ(load->calls(), loads);
    EXPECT_TRUE(analytics.events().empty());
}

// One name no model has and one empty name; both are refused at once with a text naming the
// missing model.
TEST_F(TranscriptionSettings, ModelNamesThatNameNoModelAreRefused) {
    const struct {
        const char* name;
        std::function<PendingOperation*(TranscriptionSettingsViewModel&)> action;
    } actions[] = {
        {"download", [](auto& vm) { return vm.downloadModel(QStringLiteral("whisperHuge")); }},
        {"select", [](auto& vm) { return vm.selectDefaultModel(QStringLiteral("")); }},
    };
    for (const auto& a : actions) {
        SCOPED_TRACE(a.name);
        Operation operation(a.action(*viewModel));
        EXPECT_TRUE(operation->isFinished());
        EXPECT_TRUE(operation->failed());
        EXPECT_NE(operation->error().indexOf("There is no transcription model named"), -1) << operation->error().toStdString();
    }
    // Known names go ahead.
    EXPECT_EQ(outcome(Operation(viewModel->selectDefaultModel(QStringLiteral("whisperSmall")))), "succeeded");
    EXPECT_EQ(outcome(Operation(viewModel->downloadModel(QStringLiteral("whisperLargeV3")))), "succeeded");
    // Only large's download reached the use case, so the refused download by name never called it.
    EXPECT_EQ(download->models(), std::vector<TranscriptionModelID>{large});
    EXPECT_FALSE(viewModel->isBusy());
}

// The use case fails and the manager's snapshot reports the same failure, so afterwards both the
// stored text and the failed state are visible.
TEST_F(TranscriptionSettings, AFailedDownloadKeepsItsTextAndTheManagersState) {
    download->failWith("The downloaded model could not be validated. Try downloading it again");
    load->setState(large, TranscriptionModelState::failed("The downloaded model could not be validated. Try downloading it again"));
    run(viewModel->downloadModel(large));
    EXPECT_EQ(viewModel->downloadErrors().at(large), "The downloaded model could not be validated. Try downloading it again");
    EXPECT_EQ(viewModel->state(large).kind(), Kind::failed);
    // QML reads downloadErrors as a map keyed by the model's raw name.
    EXPECT_EQ(viewModel->property("downloadErrors").toMap().value("whisperLargeV3").toString(),
              "The downloaded model could not be validated. Try downloading it again");
}

// Shown in the settings window, a failure does not send the user to the settings window; other
// texts are shown as they are.
TEST_F(TranscriptionSettings, AFailureShownHereDoesNotSendTheUserToSettings) {
    struct Case {
        std::string failure;
        std::string shown;
    };
    // Only the first text changes: its closing clause that points to Settings is cut, ending the
    // sentence after the network advice. The third text also names Settings yet is shown as given.
    const Case cases[] = {
        {"Whisper Large v3 could not be downloaded: the model hub cannot be reached. Check the network connection, or "
         "download a model in Settings.",
         "Whisper Large v3 could not be downloaded: the model hub cannot be reached. Check the network connection."},
        {"Could not prepare the offline models. The speaker detection models could not be downloaded: the files could "
         "not be saved. Check that the disk has free space.",
         "Could not prepare the offline models. The speaker detection models could not be downloaded: the files could "
         "not be saved. Check that the disk has free space."},
        {"Choose another model in Settings", "Choose another model in Settings"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        // The state is reset to notDownloaded on each pass so the download goes ahead again.
        load->setState(large, TranscriptionModelState::notDownloaded());
        run(viewModel->load());
        download->failWith(c.failure);
        load->setState(large, TranscriptionModelState::failed(c.failure));
        run(viewModel->downloadModel(large));
        EXPECT_EQ(viewModel->property("downloadErrors").toMap().value("whisperLargeV3").toString().toStdString(), c.shown);
        // After a reload, the failed state's message shows the same adjusted text as
        // downloadErrors.
        run(viewModel->load());
        EXPECT_EQ(viewModel->property("states").toMap().value("whisperLargeV3").toMap().value("message").toString().toStdString(),
                  c.shown);
    }
}

// Which action clears which failure text, after a download failure, a selection failure and a
// language failure have all been recorded.
TEST_F(TranscriptionSettings, EachActionClearsItsOwnFailureTexts) {
    // Load keeps all three texts; a language choice clears the language text; a successful
    // selection clears selection and language texts; a failed selection keeps all; a download
    // clears download and selection texts.
    const struct {
        const char* name;
        std::function<PendingOperation*(TranscriptionSettings&)> action;
        bool downloadError, selectionError, languageError;  // still present afterwards
    } cases[] = {
        {"load", [](auto& t) { return t.viewModel->load(); }, true, true, true},
        {"language", [](auto& t) { return t.viewModel->selectDefaultLanguage(TranscriptionLanguageID("fr")); }, true, true,
         false},
        {"selection", [](auto& t) { return t.viewModel->selectDefaultModel(large); }, true, false, false},
        {"failed selection",
         [](auto& t) {
             t.selectModel->failWith("again");
             return t.viewModel->selectDefaultModel(large);
         },
         true, true, true},
        {"download",
         [](auto& t) {
             // recordAllFailures left large downloaded, so it is reloaded as notDownloaded for the
             // download to go ahead; that load itself clears nothing.
             t.load->setState(large, TranscriptionModelState::notDownloaded());
             t.run(t.viewModel->load());
             return t.viewModel->downloadModel(large);
         },
         false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Run on every pass over the same fixture, this puts all three texts back before the next
        // action.
        recordAllFailures(large);
        run(c.action(*this));
        // Undoes the failure the failed-selection case scripts, so the next pass starts with a
        // succeeding selection.
        selectModel->failWith(std::nullopt);
        EXPECT_EQ(viewModel->downloadErrors().contains(large), c.downloadError);
        EXPECT_EQ(viewModel->selectionErrors().contains(large), c.selectionError);
        EXPECT_EQ(viewModel->languageError().has_value(), c.languageError);
    }
}

// An action's operation fails with its use case's error, or succeeds and records the event.
TEST_F(TranscriptionSettings, EachActionRecordsItsEventOnceAndOnlyOnSuccess) {
    // The actions capture this test's fixture by reference, so each call reaches the same view
    // model and scripts.
    const struct {
        const char* name;
        Scripted* useCase;
        std::function<PendingOperation*()> action;
        const char* event;
    } cases[] = {
        {"language", selectLanguage.get(), [&] { return viewModel->selectDefaultLanguage(TranscriptionLanguageID("de")); },
         "transcription_language_selected"},
        {"model", selectModel.get(), [&] { return viewModel->selectDefaultModel(small); }, "transcription_model_selected"},
        {"download", download.get(), [&] { return viewModel->downloadModel(large); }, "transcription_model_downloaded"},
    };
    for (const auto& c : cases) {
        for (bool fails : {true, false}) {
            SCOPED_TRACE(::testing::Message() << c.name << (fails ? " failing" : " succeeding"));
            // States are reloaded each pass, so small can be selected and large downloaded again
            // after an earlier pass changed them.
            load->setState(small, TranscriptionModelState::downloaded());
            load->setState(large, TranscriptionModelState::notDownloaded());
            run(viewModel->load());
            // A fresh analytics recorder per pass, so only this action's events are seen.
            InstalledAnalytics analytics;
            c.useCase->failWith(fails ? std::optional<std::string>("no") : std::nullopt);
            EXPECT_EQ(outcome(Operation(c.action())), fails ? "failed: no" : "succeeded");
            c.useCase->failWith(std::nullopt);
            EXPECT_EQ(analytics.events(), fails ? std::vector<std::string>{} : std::vector<std::string>{c.event});
        }
    }
    // A load alone records no event.
    InstalledAnalytics analytics;
    run(viewModel->load());
    EXPECT_TRUE(analytics.events().empty());
}

TEST_F(TranscriptionSettings, AFailedLanguageChoiceShowsTheStoredLanguageAgain) {
    // The stored language is German; the choice below fails, so the view model falls back to it.
    load->setSnapshot({TranscriptionModelID::whisperSmall, TranscriptionLanguageID("de"), {}});
    selectLanguage->failWith("The selected transcription model cannot use this language");
    run(viewModel->selectDefaultLanguage(TranscriptionLanguageID("xx")));
    EXPECT_EQ(viewModel->languageError(), "The selected transcription model cannot use this language");
    EXPECT_EQ(viewModel->selectedLanguageID(), TranscriptionLanguageID("de"));
    EXPECT_FALSE(viewModel->isSelectingLanguage());
}

// Whole-value writes notify only on a change; per-entry edits of the maps always do.
TEST_F(TranscriptionSettings, NotifiesOnlyForChangedValues) {
    // Counters for five change signals, checked below to see which writes notify.
    int models = 0, languages = 0, states = 0, loaded = 0, busy = 0;
    QObject::connect(viewModel.get(), &TranscriptionSettingsViewModel::selectedModelIDChanged, [&] { ++models; });
    QObject::connect(viewModel.get(), &TranscriptionSettingsViewModel::selectedLanguageIDChanged, [&] { ++languages; });
    QObject::connect(viewModel.get(), &TranscriptionSettingsViewModel::statesChanged, [&] { ++states; });
    QObject::connect(viewModel.get(), &TranscriptionSettingsViewModel::hasLoadedChanged, [&] { ++loaded; });
    QObject::connect(viewModel.get(), &TranscriptionSettingsViewModel::isBusyChanged, [&] { ++busy; });

    // SetUp's snapshot is loaded again, so no value changes; only the busy mark notifies, once
    // when set and once when cleared.
    run(viewModel->load());  // the same snapshot again
    EXPECT_EQ(models + languages + states + loaded, 0);
    EXPECT_EQ(busy, 2);  // on and off

    // The default model, the language and the states map (now empty) all differ from before, so
    // each notifies once.
    load->setSnapshot({TranscriptionModelID::whisperSmall, TranscriptionLanguageID("de"), {}});
    run(viewModel->load());
    EXPECT_EQ(models, 1);
    EXPECT_EQ(languages, 1);
    EXPECT_EQ(states, 1);

    states = 0;
    const auto& id = viewModel->downloadOperationID();
    EXPECT_FALSE(id.has_value());
    download->hold();
    Operation operation(viewModel->downloadModel(large));
    ASSERT_TRUE(download->reached());
    // Starting the download writes large's entry as downloading(0), one per-entry edit and one
    // notification.
    const int afterStart = states;  // the downloading 0 entry
    EXPECT_EQ(afterStart, 1);
    download->reportFromAnotherThread(0);  // the same value again: a per-entry edit still notifies
    ASSERT_TRUE(runUntil([&] { return states == afterStart + 1; }));
    download->release();
    ASSERT_TRUE(finishes(operation));
}

// A minimal manager and selection store stand in for the services so the factory's two view models
// can be loaded.
TEST(SettingsFactory, BuildsBothViewModelsOverTheBundles) {
    testApplication();
    class Manager final : public TranscriptionModelManaging {
    public:
        TranscriptionModelSnapshot loadModels() override {
            return {TranscriptionModelID::whisperSmall, TranscriptionLanguageID("it"), {}};
        }
        void validateModel(TranscriptionModelID) override {}
        void selectDefaultModel(TranscriptionModelID) override {}
        void selectDefaultLanguage(const TranscriptionLanguageID&) override {}
        void downloadModel(TranscriptionModelID, const DownloadProgressHandler&, std::stop_token) override {}
    };
    class Store final : public AIModelSelectionStoring {
    public:
        std::optional<AIModelSelection> loadDefaultSelection() override { return AIModelSelection{AIProviderID("p"), AIModelID("m")}; }
        void saveDefaultSelection(const AIModelSelection&) override {}
        void clearDefaultSelection() override {}
    };
    auto registry = std::make_shared<FakeRegistry>();
    // The registry offers provider p with model m, matching the store's saved selection, so the AI
    // load keeps it as selected.
    registry->addProvider("p", {"m"});
    SettingsFactory factory(TranscriptionServices{std::make_shared<Manager>(), nullptr, nullptr},
                            AIServices{registry, std::make_shared<Store>(), nullptr, nullptr, nullptr});
    ASSERT_TRUE(finishes(Operation(factory.transcriptionViewModel().load())));
    EXPECT_EQ(factory.transcriptionViewModel().selectedLanguageID(), TranscriptionLanguageID("it"));
    ASSERT_TRUE(finishes(Operation(factory.aiViewModel().load())));
    EXPECT_EQ(factory.aiViewModel().selectedModel(), (AIModelSelection{AIProviderID("p"), AIModelID("m")}));
    // Both calls return the same object, so the factory keeps one AI view model rather than
    // building one per call.
    EXPECT_EQ(&factory.aiViewModel(), &factory.aiViewModel());
}
