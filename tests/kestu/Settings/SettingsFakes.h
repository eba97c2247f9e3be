// Scripted use cases for the settings view models: each can be held at a gate until the test
// releases it, fail on demand with a given text, and (the download) report progress from another
// thread, also after its call returned. Plus an analytics sink and helpers that run the Qt event
// loop until a condition holds.
#pragma once

#include "kestu/LibraryViewModel/PendingOperation.h"
#include "kestu/Settings/AISettingsViewModel.h"
#include "kestu/Settings/TranscriptionSettingsViewModel.h"
#include "kestu/Workflow/Analytics.h"
#include "kestu/Workflow/WorkflowFakes.h"

#include "support/Eventually.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestu::testing {

// One application object for the whole test program; the view models post to its thread.
inline QCoreApplication& testApplication() {
    static int argc = 1;
    static char name[] = "kestu_settings_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? QCoreApplication::instance()
                                                                : new QCoreApplication(argc, argv);
    return *app;
}

// Runs the event loop until `done` holds or a generous deadline passes; returns whether it holds.
template <class Predicate>
bool runUntil(Predicate done, std::chrono::milliseconds timeout = kestu::testing::generousDeadline) {
    testApplication();
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Lets queued calls already posted to the GUI thread run.
inline void drainEvents() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

using Operation = std::unique_ptr<PendingOperation>;

inline bool finishes(const Operation& operation, std::chrono::milliseconds timeout = kestu::testing::generousDeadline) {
    return runUntil([&] { return operation->isFinished(); }, timeout);
}

// How an operation ended, once it has: "succeeded", or "failed: " and its error; "unfinished" when
// it did not end within the deadline.
inline std::string outcome(const Operation& operation) {
    if (!finishes(operation)) return "unfinished";
    return operation->failed() ? "failed: " + operation->error().toStdString() : "succeeded";
}

// The text of a request refused because another action of the view model runs.
inline const std::string refusedWhileBusy = "failed: Another settings change is under way; try again once it has finished";

// What every scripted use case shares: a gate (open unless closed), a call count and an optional
// failure text for its next calls.
class Scripted {
public:
    void hold() { gate_.close(); }
    void release() { gate_.open(); }
    // True once `count` calls have reached the gate.
    bool reached(int count = 1) const {
        return runUntil([&] { return gate_.arrivals() >= count; });
    }
    int calls() const { return gate_.arrivals(); }
    void failWith(std::optional<std::string> text) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(text);
    }

protected:
    void enter() {
        gate_.pass();
        std::lock_guard lock(mutex_);
        if (failure_) throw std::runtime_error(*failure_);
    }

private:
    mutable Gate gate_;
    std::mutex mutex_;
    std::optional<std::string> failure_;
};

class ScriptedLoadTranscriptionModels final : public LoadTranscriptionModelsUseCase, public Scripted {
public:
    TranscriptionModelSnapshot execute() override {
        enter();
        std::lock_guard lock(mutex_);
        return snapshot_;
    }
    void setSnapshot(TranscriptionModelSnapshot snapshot) {
        std::lock_guard lock(mutex_);
        snapshot_ = std::move(snapshot);
    }
    void setState(TranscriptionModelID model, TranscriptionModelState state) {
        std::lock_guard lock(mutex_);
        snapshot_.states.insert_or_assign(model, std::move(state));
    }
    void removeState(TranscriptionModelID model) {
        std::lock_guard lock(mutex_);
        snapshot_.states.erase(model);
    }

private:
    std::mutex mutex_;
    TranscriptionModelSnapshot snapshot_;
};

class ScriptedDownload final : public DownloadTranscriptionModelUseCase, public Scripted {
public:
    void execute(TranscriptionModelID model, const DownloadProgressHandler& progress) override {
        {
            std::lock_guard lock(mutex_);
            handler_ = progress;
            models_.push_back(model);
        }
        for (double fraction : reportsBeforeGate) progress(fraction);
        enter();
    }
    // Calls the last handler from a thread of its own, as a download thread would.
    void reportFromAnotherThread(double fraction) {
        DownloadProgressHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        std::thread([&] { handler(fraction); }).join();
    }
    std::vector<TranscriptionModelID> models() const {
        std::lock_guard lock(mutex_);
        return models_;
    }

    std::vector<double> reportsBeforeGate;

private:
    mutable std::mutex mutex_;
    DownloadProgressHandler handler_;
    std::vector<TranscriptionModelID> models_;
};

class ScriptedSelectModel final : public SelectDefaultTranscriptionModelUseCase, public Scripted {
public:
    void execute(TranscriptionModelID) override { enter(); }
};

class ScriptedSelectLanguage final : public SelectDefaultTranscriptionLanguageUseCase, public Scripted {
public:
    void execute(const TranscriptionLanguageID&) override { enter(); }
};

class ScriptedLoadAIModels final : public LoadAIModelsUseCase, public Scripted {
public:
    AIModelsSnapshot execute() override {
        enter();
        std::lock_guard lock(mutex_);
        return snapshot_;
    }
    void setSnapshot(AIModelsSnapshot snapshot) {
        std::lock_guard lock(mutex_);
        snapshot_ = std::move(snapshot);
    }

private:
    std::mutex mutex_;
    AIModelsSnapshot snapshot_;
};

class ScriptedSelectAIModel final : public SelectDefaultAIModelUseCase, public Scripted {
public:
    void execute(const AIModelSelection& selection) override {
        {
            std::lock_guard lock(mutex_);
            selections_.push_back(selection);
        }
        enter();
    }
    std::vector<AIModelSelection> selections() const {
        std::lock_guard lock(mutex_);
        return selections_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<AIModelSelection> selections_;
};

// Records event names; installed as the process's analytics for the life of the object.
class RecordedAnalytics final : public AnalyticsCapturing {
public:
    void capture(const std::string& eventName) override {
        std::lock_guard lock(mutex_);
        events_.push_back(eventName);
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

class InstalledAnalytics {
public:
    InstalledAnalytics() : recorder_(std::make_shared<RecordedAnalytics>()) { installSharedAnalytics(recorder_); }
    ~InstalledAnalytics() { installSharedAnalytics(nullptr); }
    std::vector<std::string> events() const { return recorder_->events(); }

private:
    std::shared_ptr<RecordedAnalytics> recorder_;
};

// The transcription view model over four scripted use cases.
struct TranscriptionSettingsFixture {
    TranscriptionSettingsFixture() { testApplication(); }
    ~TranscriptionSettingsFixture() {
        for (Scripted* useCase : std::initializer_list<Scripted*>{load.get(), download.get(), selectModel.get(),
                                                                  selectLanguage.get()}) {
            useCase->release();
        }
    }

    std::shared_ptr<ScriptedLoadTranscriptionModels> load = std::make_shared<ScriptedLoadTranscriptionModels>();
    std::shared_ptr<ScriptedDownload> download = std::make_shared<ScriptedDownload>();
    std::shared_ptr<ScriptedSelectModel> selectModel = std::make_shared<ScriptedSelectModel>();
    std::shared_ptr<ScriptedSelectLanguage> selectLanguage = std::make_shared<ScriptedSelectLanguage>();
    std::unique_ptr<TranscriptionSettingsViewModel> viewModel = std::make_unique<TranscriptionSettingsViewModel>(
        TranscriptionSettingsViewModel::Dependencies{load, download, selectModel, selectLanguage});
};

struct AISettingsFixture {
    AISettingsFixture() { testApplication(); }
    ~AISettingsFixture() {
        load->release();
        select->release();
    }

    std::shared_ptr<ScriptedLoadAIModels> load = std::make_shared<ScriptedLoadAIModels>();
    std::shared_ptr<ScriptedSelectAIModel> select = std::make_shared<ScriptedSelectAIModel>();
    std::unique_ptr<AISettingsViewModel> viewModel =
        std::make_unique<AISettingsViewModel>(AISettingsViewModel::Dependencies{load, select});
};

}  // namespace kestu::testing
