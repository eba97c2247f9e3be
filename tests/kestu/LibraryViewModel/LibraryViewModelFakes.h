// Scripted stand-ins for every dependency of the library view model: each use case runs a body
// the test sets, counts its calls and can be held at a gate; the two live lists are fed by hand;
// the audio player plays a recording of a given length on a manual clock.
#pragma once

#include "kestu/LibraryViewModel/MeetingLibraryViewModel.h"
#include "kestu/LibraryViewModel/PendingOperation.h"
#include "ManualClock.h"
#include "kestu/Workflow/WorkflowFakes.h"

#include "support/Eventually.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestu::testing {

// The one application object of a test program.
inline QCoreApplication& testApplication() {
    // QCoreApplication keeps references to argc and argv for as long as it lives, so they are
    // statics too; the first call constructs the application and every later call returns that
    // same object.
    static int argc = 1;
    static char name[] = "kestu_library_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
    return application;
}

// Serves the GUI thread's queue until the condition holds (or a generous deadline passes).
template <class Condition>
bool processUntil(Condition condition, std::chrono::milliseconds deadline = kestu::testing::generousDeadline) {
    // The deadline is measured on the steady clock, so advancing a ManualClock never shortens or
    // lengthens it.
    const auto end = std::chrono::steady_clock::now() + deadline;
    // The condition is checked before any event is served, so a condition that already holds
    // returns true without touching the queue; on timeout it returns false so callers can wrap it
    // in ASSERT_TRUE.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // The short sleep between rounds lets work on other threads post its results without the
        // loop spinning a core.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// An operation of the view model as a test follows it. The view model frees an operation once its
// listeners have run, so what it ended with is copied as it finishes (at once when it already
// has). `->` reads the copy, as it would read the operation.
class WatchedOperation {
public:
    // Not explicit, so a PendingOperation* returned by the view model converts directly, as in
    // `WatchedOperation loading = viewModel->load();`. The Outcome is shared with the connected
    // lambda, so the copy it takes lands where every copy of this watcher can see it.
    WatchedOperation(PendingOperation* operation) : outcome_(std::make_shared<Outcome>()) {
        if (operation->isFinished()) {
            outcome_->copy(*operation);
        } else {
            QObject::connect(operation, &PendingOperation::finished,
                             [outcome = outcome_, operation] { outcome->copy(*operation); });
        }
    }
    bool isFinished() const { return outcome_->isFinished; }
    bool failed() const { return outcome_->failed; }
    QVariant result() const { return outcome_->result; }
    QString error() const { return outcome_->error; }
    std::exception_ptr exception() const { return outcome_->exception; }
    // Returning itself lets tests write `op->failed()` exactly as they would against the raw
    // operation pointer.
    const WatchedOperation* operator->() const { return this; }

private:
    struct Outcome {
        bool isFinished = false;
        bool failed = false;
        QVariant result;
        QString error;
        std::exception_ptr exception;
        void copy(const PendingOperation& operation) {
            isFinished = true;
            failed = operation.failed();
            result = operation.result();
            error = operation.error();
            exception = operation.exception();
        }
    };
    std::shared_ptr<Outcome> outcome_;
};

// True only if the operation finished within the generous deadline while the GUI queue was being
// served.
inline bool finished(const WatchedOperation& operation) {
    return processUntil([&] { return operation.isFinished(); });
}

// Serves the queue for a moment: for what must not happen.
inline void processBriefly() {
    // Runs for a fixed 30 ms of wall time with no condition, giving queued work the chance to show
    // that something did not happen.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
    while (std::chrono::steady_clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// A view model lets use cases already queued on its pool run on after it is gone, and those call
// their scripts: a fixture that owns the scripts hands them here when it goes, and they stay until
// the process ends.
template <class T>
void keepUntilExit(std::unique_ptr<T> owner) {
    // The vector is deliberately never destroyed, so kept owners outlive static destruction at
    // exit. shared_ptr<void> erases the type but keeps T's deleter. The mutex is there because
    // fixtures may hand over owners from different threads.
    static auto* const kept = new std::vector<std::shared_ptr<void>>;
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    kept->push_back(std::shared_ptr<T>(std::move(owner)));
}

// A function the test scripts, counting its calls and passing a gate first.
template <class Signature>
class Script;

template <class R, class... A>
class Script<R(A...)> {
public:
    std::function<R(A...)> body;
    Gate gate;

    // The call is counted before the gate, so a call blocked at the gate already shows in calls().
    R operator()(A... args) {
        ++calls_;
        // Done bumps returns_ in its destructor, so a call counts as returned whether the body
        // returns, throws, or the unscripted logic_error is raised; calls() minus returns() is the
        // number of calls still inside the script.
        struct Done {
            std::atomic<int>& count;
            ~Done() { ++count; }
        } done{returns_};
        gate.pass();
        // A void script without a body does nothing, while a value-returning script without a body
        // throws, because there is no value to return.
        if constexpr (std::is_void_v<R>) {
            if (body) body(args...);
        } else {
            if (!body) throw std::logic_error("unscripted call");
            return body(args...);
        }
    }
    int calls() const { return calls_; }
    // Calls that have returned or thrown.
    int returns() const { return returns_; }

private:
    // Atomics because scripts run on the view model's pool threads while the test thread reads the
    // counts.
    std::atomic<int> calls_ = 0;
    std::atomic<int> returns_ = 0;
};

// A live list fed by the test, from any thread.
template <class T>
class FakeLiveList {
public:
    using Handler = std::function<void(const std::vector<T>&)>;

    // Only one subscriber is held at a time: a new subscribe replaces the earlier handlers, while
    // subscriptions_ counts every call. Handlers run under mutex_, which is not recursive, so a
    // handler must not call back into this list.
    LiveListSubscription subscribe(Handler onValue, MeetingRepository::FailureHandler onFailure) {
        std::lock_guard lock(mutex_);
        ++subscriptions_;
        onValue_ = std::move(onValue);
        onFailure_ = std::move(onFailure);
        // The subscription captures this, so the list must outlive every subscription it hands
        // out; ending it clears whichever handlers are current.
        return LiveListSubscription([this] {
            std::lock_guard lock(mutex_);
            onValue_ = nullptr;
            onFailure_ = nullptr;
        });
    }
    // Delivery is synchronous, on the caller's thread, with the lock held.
    void deliver(const std::vector<T>& value) {
        std::lock_guard lock(mutex_);
        if (onValue_) onValue_(value);
    }
    // The failure handler runs first and then both handlers are dropped, so later deliver() calls
    // do nothing and isObserved() is false until someone subscribes again.
    void fail(const MeetingFailure& failure) {
        std::lock_guard lock(mutex_);
        if (onFailure_) onFailure_(failure);
        onValue_ = nullptr;
        onFailure_ = nullptr;
    }
    bool isObserved() const {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(onValue_);
    }
    int subscriptions() const {
        std::lock_guard lock(mutex_);
        return subscriptions_;
    }

private:
    mutable std::mutex mutex_;
    Handler onValue_;
    MeetingRepository::FailureHandler onFailure_;
    int subscriptions_ = 0;
};

// One recording of `duration` seconds per meeting; time moves with advance().
class FakePlayer final : public MeetingAudioPlaying {
public:
    // Public knobs a test sets directly: duration caps seek and advance, loadFailure makes loading
    // a different meeting throw, and loads counts every load call, including repeats and failures.
    double duration = 120;
    std::optional<std::string> loadFailure;
    int loads = 0;

    MeetingPlaybackSnapshot load(const MeetingID& meeting) override {
        ++loads;
        // Reloading the meeting that is already loaded returns its current snapshot unchanged,
        // without failing or rewinding.
        if (loaded_ == meeting) return playbackSnapshot();
        // A failed load leaves any earlier recording loaded, in the same position and play state.
        if (loadFailure) throw std::runtime_error(*loadFailure);
        loaded_ = meeting;
        playing_ = false;
        time_ = 0;
        return playbackSnapshot();
    }
    void play() override {
        // Play is ignored when nothing is loaded.
        if (loaded_) playing_ = true;
    }
    void pause() override { playing_ = false; }
    void seek(double seconds) override {
        if (!loaded_) return;
        // NaN maps to 0 and anything else is clamped to [0, duration]: with duration 120,
        // seek(150) lands on 120 and seek(-3) on 0. Seeking does not change whether it is playing.
        time_ = std::isnan(seconds) ? 0 : std::clamp(seconds, 0.0, duration);
    }
    MeetingPlaybackSnapshot playbackSnapshot() override {
        // With nothing loaded the snapshot is default-constructed.
        if (!loaded_) return {};
        return {playing_, time_, duration};
    }
    void clear() override {
        loaded_.reset();
        playing_ = false;
        time_ = 0;
    }
    // Plays on for `seconds`; stops at the end.
    void advance(double seconds) {
        if (!playing_) return;
        // Example with duration 120: at 110, advance(15) gives min(120, 125) = 120, and playback
        // stops because the end is reached.
        time_ = std::min(duration, time_ + seconds);
        if (time_ >= duration) playing_ = false;
    }
    const std::optional<MeetingID>& loaded() const { return loaded_; }
    bool isPlaying() const { return playing_; }

private:
    std::optional<MeetingID> loaded_;
    bool playing_ = false;
    double time_ = 0;
};

class RecordingAnalytics final : public AnalyticsCapturing {
public:
    // Events are kept in capture order, under a lock, since capture may come from any thread.
    void capture(const std::string& eventName) override {
        std::lock_guard lock(mutex_);
        events_.push_back(eventName);
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    int count(const std::string& name) const {
        // Counts over a copy taken under the lock, so it never holds the lock while comparing.
        const auto all = events();
        return static_cast<int>(std::count(all.begin(), all.end(), name));
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// Every dependency of the view model, scripted.
struct FakeLibrary {
    Script<void()> recover;
    FakeLiveList<Meeting> meetingList;
    FakeLiveList<Person> peopleList;
    Script<Person(const std::string&)> addPerson;
    Script<Person(const PersonID&, const std::string&)> renamePerson;
    Script<void(const PersonID&)> deletePerson;
    Script<Meeting(const MeetingID&, const UUID&, const PersonID&)> assignPersonToUnknownTurn;
    Script<Meeting(const MeetingID&, SpeakerID, const std::optional<PersonID>&)> assignPerson;
    Script<std::pair<Person, Meeting>(const std::string&, const MeetingID&, SpeakerID)> addPersonAndAssign;
    Script<std::pair<Person, Meeting>(const std::string&, const MeetingID&, const UUID&)> addPersonAndAssignToUnknownTurn;
    Script<Meeting(Date)> start;
    Script<Meeting(const TranscriptionProgressHandler&)> stop;
    Script<Meeting(const MeetingID&, const TranscriptionProgressHandler&)> retry;
    Script<Meeting(const MeetingID&, const TranscriptionProgressHandler&)> retranscribe;
    Script<TranscriptionModelSnapshot()> loadTranscriptionModels;
    Script<void(const MeetingID&, TranscriptionModelID)> selectTranscriptionModel;
    Script<void(const MeetingID&, const TranscriptionLanguageID&)> selectTranscriptionLanguage;
    Script<void(const MeetingID&, const std::string&)> rename;
    Script<void(const MeetingID&)> remove;
    Script<AIModelsSnapshot()> loadAIModels;
    Script<void(const MeetingID&, const AIModelSelection&)> selectSummaryModel;
    Script<Meeting(const MeetingID&)> generateSummary;
    // The one player is shared by all five audio use cases built in dependencies(), so tests see
    // their effects through it.
    std::shared_ptr<FakePlayer> player = std::make_shared<FakePlayer>();

    // Only the two model loaders get default bodies returning empty snapshots, because the view
    // model loads both lists after the first meetings value. Every other value-returning script
    // throws until the test scripts it, and every void script does nothing.
    FakeLibrary() {
        loadTranscriptionModels.body = [] { return TranscriptionModelSnapshot{}; };
        loadAIModels.body = [] { return AIModelsSnapshot{}; };
    }

    MeetingLibraryViewModel::Dependencies dependencies();
};

namespace detail {

// Each adapter holds a raw FakeLibrary pointer and forwards execute() to the matching script, so
// the library must outlive every adapter a view model or its pool still holds.
struct Recover final : RecoverInterruptedMeetingsUseCase {
    FakeLibrary* f;
    explicit Recover(FakeLibrary* f) : f(f) {}
    void execute() override { f->recover(); }
};
struct Observe final : ObserveMeetingsUseCase {
    FakeLibrary* f;
    explicit Observe(FakeLibrary* f) : f(f) {}
    LiveListSubscription execute(MeetingRepository::MeetingsHandler onMeetings,
                                 MeetingRepository::FailureHandler onFailure) override {
        return f->meetingList.subscribe(std::move(onMeetings), std::move(onFailure));
    }
};
struct Start final : StartMeetingUseCase {
    FakeLibrary* f;
    explicit Start(FakeLibrary* f) : f(f) {}
    Meeting execute(Date startedAt) override { return f->start(startedAt); }
};
struct Stop final : StopMeetingUseCase {
    FakeLibrary* f;
    explicit Stop(FakeLibrary* f) : f(f) {}
    Meeting execute(const TranscriptionProgressHandler& progress) override { return f->stop(progress); }
};
struct Retry final : RetryMeetingTranscriptionUseCase {
    FakeLibrary* f;
    explicit Retry(FakeLibrary* f) : f(f) {}
    Meeting execute(const MeetingID& id, const TranscriptionProgressHandler& progress) override {
        return f->retry(id, progress);
    }
};
struct Retranscribe final : RetranscribeMeetingUseCase {
    FakeLibrary* f;
    explicit Retranscribe(FakeLibrary* f) : f(f) {}
    Meeting execute(const MeetingID& id, const TranscriptionProgressHandler& progress) override {
        return f->retranscribe(id, progress);
    }
};
struct LoadModels final : LoadTranscriptionModelsUseCase {
    FakeLibrary* f;
    explicit LoadModels(FakeLibrary* f) : f(f) {}
    TranscriptionModelSnapshot execute() override { return f->loadTranscriptionModels(); }
};
struct SelectModel final : SelectMeetingTranscriptionModelUseCase {
    FakeLibrary* f;
    explicit SelectModel(FakeLibrary* f) : f(f) {}
    void execute(const MeetingID& id, TranscriptionModelID model) override { f->selectTranscriptionModel(id, model); }
};
struct SelectLanguage final : SelectMeetingTranscriptionLanguageUseCase {
    FakeLibrary* f;
    explicit SelectLanguage(FakeLibrary* f) : f(f) {}
    void execute(const MeetingID& id, const TranscriptionLanguageID& language) override {
        f->selectTranscriptionLanguage(id, language);
    }
};
struct Rename final : RenameMeetingUseCase {
    FakeLibrary* f;
    explicit Rename(FakeLibrary* f) : f(f) {}
    void execute(const MeetingID& id, const std::string& title) override { f->rename(id, title); }
};
struct Delete final : DeleteMeetingUseCase {
    FakeLibrary* f;
    explicit Delete(FakeLibrary* f) : f(f) {}
    void execute(const MeetingID& id) override { f->remove(id); }
};
struct LoadAI final : LoadAIModelsUseCase {
    FakeLibrary* f;
    explicit LoadAI(FakeLibrary* f) : f(f) {}
    AIModelsSnapshot execute() override { return f->loadAIModels(); }
};
struct SelectSummaryModel final : SelectMeetingSummaryModelUseCase {
    FakeLibrary* f;
    explicit SelectSummaryModel(FakeLibrary* f) : f(f) {}
    void execute(const MeetingID& id, const AIModelSelection& selection) override {
        f->selectSummaryModel(id, selection);
    }
};
struct Generate final : GenerateMeetingSummaryUseCase {
    FakeLibrary* f;
    explicit Generate(FakeLibrary* f) : f(f) {}
    Meeting execute(const MeetingID& id) override { return f->generateSummary(id); }
};

} // namespace detail

// Lambdas and adapters all capture this, so the FakeLibrary must stay at the same address for as
// long as the returned dependencies are in use. The audio entries are the Default use cases over
// the fake player, so audio goes through them rather than through scripts.
inline MeetingLibraryViewModel::Dependencies FakeLibrary::dependencies() {
    return {
        .recoverInterruptedMeetings = std::make_shared<detail::Recover>(this),
        .observeMeetings = std::make_shared<detail::Observe>(this),
        .observePeople = [this](MeetingRepository::PeopleHandler onPeople,
                                MeetingRepository::FailureHandler onFailure) {
            return peopleList.subscribe(std::move(onPeople), std::move(onFailure));
        },
        .addPerson = [this](const std::string& name) { return addPerson(name); },
        .renamePerson = [this](const PersonID& id, const std::string& name) { return renamePerson(id, name); },
        .deletePerson = [this](const PersonID& id) { deletePerson(id); },
        .assignPersonToUnknownTurn = [this](const MeetingID& meeting, const UUID& turn,
                                            const PersonID& person) { return assignPersonToUnknownTurn(meeting, turn, person); },
        .assignPerson = [this](const MeetingID& meeting, SpeakerID speaker,
                               const std::optional<PersonID>& person) { return assignPerson(meeting, speaker, person); },
        .addPersonAndAssign = [this](const std::string& name, const MeetingID& meeting,
                                     SpeakerID speaker) { return addPersonAndAssign(name, meeting, speaker); },
        .addPersonAndAssignToUnknownTurn =
            [this](const std::string& name, const MeetingID& meeting, const UUID& turn) {
                return addPersonAndAssignToUnknownTurn(name, meeting, turn);
            },
        .startMeeting = std::make_shared<detail::Start>(this),
        .stopMeeting = std::make_shared<detail::Stop>(this),
        .retryTranscription = std::make_shared<detail::Retry>(this),
        .retranscribe = std::make_shared<detail::Retranscribe>(this),
        .loadTranscriptionModels = std::make_shared<detail::LoadModels>(this),
        .selectTranscriptionModel = std::make_shared<detail::SelectModel>(this),
        .selectTranscriptionLanguage = std::make_shared<detail::SelectLanguage>(this),
        .renameMeeting = std::make_shared<detail::Rename>(this),
        .deleteMeeting = std::make_shared<detail::Delete>(this),
        .loadAIModels = std::make_shared<detail::LoadAI>(this),
        .selectSummaryModel = std::make_shared<detail::SelectSummaryModel>(this),
        .generateSummary = std::make_shared<detail::Generate>(this),
        .loadAudio = std::make_shared<DefaultLoadMeetingAudioUseCase>(player),
        .togglePlayback = std::make_shared<DefaultToggleMeetingAudioPlaybackUseCase>(player),
        .seekAudio = std::make_shared<DefaultSeekMeetingAudioUseCase>(player),
        .readPlayback = std::make_shared<DefaultReadMeetingAudioPlaybackUseCase>(player),
        .clearAudio = std::make_shared<DefaultClearMeetingAudioUseCase>(player),
    };
}

} // namespace kestu::testing
