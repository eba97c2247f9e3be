// The service bundles first: Qt's `forever` macro would break a name in their headers.
#include "kestu/App/AppDependencies.h"

#include "kestu/App/AppCoordinator.h"
#include "kestu/App/QuitSequence.h"
#include "kestu/App/TerminationSignals.h"

#ifdef forever
#undef forever
#endif
#include "kestu/AI/OllamaProvider.h"
#include "kestu/AI/OllamaServerRuntime.h"
#include "kestu/LibraryViewModel/PendingOperation.h"

#include "QtTestApplication.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <vector>

using namespace kestu;
using kestu::testing::processEventsUntil;
using kestu::testing::processPendingEvents;
using kestu::testing::testApplication;

namespace {

// Stands in for the recording session: hasRecordingMeeting reports the `recording` flag the test
// sets, and each stopMeeting counts itself and returns a fresh, unfinished PendingOperation kept
// in `stops`, so the test decides when it ends and with what result.
struct FakeSession final : RecordingSessionControl {
    bool recording = false;
    int stopCalls = 0;
    std::vector<PendingOperation*> stops;
    bool hasRecordingMeeting() const override { return recording; }
    PendingOperation* stopMeeting() override {
        ++stopCalls;
        auto* operation = new PendingOperation(&testApplication());
        stops.push_back(operation);
        return operation;
    }
};

// Keeps prepareForTermination's done callback instead of calling it, so a quit stays in
// preparation until the test calls finishPreparation; it also counts preparations and owned-server
// stops.
struct FakeCoordinator final : TerminationPreparing {
    FakeSession session;
    int prepareCalls = 0;
    int serverStops = 0;
    std::function<void()> pendingDone;
    RecordingSessionControl& recordingSession() override { return session; }
    void prepareForTermination(std::function<void()> done) override {
        ++prepareCalls;
        pendingDone = std::move(done);
    }
    void stopOwnedServer() override { ++serverStops; }
};

// Keeps the reply instead of answering, so the question stays open until the test calls `answer`;
// true is "stop and quit", as the table's stopAndQuit column passes it.
struct FakeConfirmation final : QuitConfirmationAsking {
    int asked = 0;
    std::function<void(bool)> answer;
    void ask(std::function<void(bool)> reply) override {
        ++asked;
        answer = std::move(reply);
    }
};

// Members are built in declaration order: the delegate is given the confirmation, and the
// terminator, built last, is given the delegate and a callback that only counts terminations.
struct QuitFixture {
    std::shared_ptr<FakeCoordinator> coordinator = std::make_shared<FakeCoordinator>();
    std::shared_ptr<FakeConfirmation> confirmation = std::make_shared<FakeConfirmation>();
    KestuAppDelegate delegate{confirmation};
    int terminations = 0;
    ApplicationTerminator terminator{delegate, [this] { ++terminations; }};

    QuitFixture() {
        testApplication();
        // The test without a coordinator drops the fixture's pointer after this and then expects
        // the quit to happen at once.
        delegate.setCoordinator(coordinator);
    }
    void finishStop(bool result) {
        // The assertion returns only from this helper; the test goes on, with the failure
        // recorded.
        ASSERT_FALSE(coordinator->session.stops.empty());
        coordinator->session.stops.back()->succeed(result);
    }
    void finishPreparation() {
        ASSERT_TRUE(coordinator->pendingDone);
        // Clearing the stored callback before calling it means a second finishPreparation fails
        // the assertion rather than finishing the quit twice.
        auto done = std::exchange(coordinator->pendingDone, nullptr);
        done();
    }
};

}  // namespace

TEST(QuitSequence, WithoutCoordinatorQuitsAtOnceAndStopsNothing) {
    QuitFixture f;
    f.coordinator.reset();
    f.terminator.requestTermination();
    EXPECT_EQ(f.terminations, 1);
    EXPECT_TRUE(f.terminator.isTerminating());
}

TEST(QuitSequence, NothingRecordingPreparesThenTerminatesAndStopsTheServerAgain) {
    QuitFixture f;
    // With nothing recording no question is asked, but the preparation is not started inside this
    // call; the event loop runs it.
    f.terminator.requestTermination();
    EXPECT_EQ(f.confirmation->asked, 0);
    EXPECT_TRUE(f.delegate.isPreparingTermination());
    EXPECT_TRUE(f.terminator.isReplyPending());
    EXPECT_EQ(f.coordinator->prepareCalls, 0) << "the preparation starts after the reply";
    processEventsUntil([&] { return f.coordinator->prepareCalls == 1; });
    EXPECT_EQ(f.terminations, 0);
    f.finishPreparation();
    EXPECT_EQ(f.terminations, 1);
    // The fake's prepareForTermination stops nothing itself, so this one stop comes from the
    // termination path after done.
    EXPECT_EQ(f.coordinator->serverStops, 1) << "will-terminate stops the owned server once more";
    EXPECT_EQ(f.coordinator->session.stopCalls, 0);
}

// The quit table while a meeting records: the answer to the question, how the stop ends and
// whether the recording ended by itself meanwhile.
TEST(QuitSequence, WhileRecordingTable) {
    // One row per way a quit can go while recording. In "failed stop" the answer is true, the stop
    // is asked once and ends with false, so no preparation starts, nothing terminates and the
    // delegate is no longer preparing.
    struct Case {
        const char* name;
        bool stopAndQuit;
        bool recordingEndsBeforeTask;
        std::optional<bool> stopResult;  // none: no stop expected
        bool terminates;
        bool preparingAfter;
    };
    const Case cases[] = {
        {"cancel", false, false, std::nullopt, false, false},
        {"stop and quit", true, false, true, true, true},
        {"failed stop", true, false, false, false, false},
        {"recording ended meanwhile", true, true, std::nullopt, true, true},
    };
    // Each case builds its own fixture, so no counter or pending callback carries into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QuitFixture f;
        f.coordinator->session.recording = true;
        f.terminator.requestTermination();
        ASSERT_EQ(f.confirmation->asked, 1);
        EXPECT_TRUE(f.delegate.isAskingToQuit());
        // Requests while the question is open change nothing.
        f.terminator.requestTermination();
        EXPECT_EQ(f.confirmation->asked, 1);
        // In "recording ended meanwhile" the flag is cleared before the answer, so no stop is
        // asked and the quit goes straight to preparation.
        if (c.recordingEndsBeforeTask) f.coordinator->session.recording = false;
        f.confirmation->answer(c.stopAndQuit);
        processPendingEvents();
        EXPECT_FALSE(f.delegate.isAskingToQuit());
        if (c.stopResult) {
            ASSERT_EQ(f.coordinator->session.stopCalls, 1);
            f.finishStop(*c.stopResult);
            processPendingEvents();
        } else {
            EXPECT_EQ(f.coordinator->session.stopCalls, 0);
        }
        // Only the cases that reach preparation hold a done callback; calling it is what produces
        // the termination.
        if (f.coordinator->prepareCalls == 1) f.finishPreparation();
        EXPECT_EQ(f.terminations, c.terminates ? 1 : 0);
        EXPECT_EQ(f.delegate.isPreparingTermination(), c.preparingAfter);
        if (!c.terminates) {
            EXPECT_EQ(f.coordinator->prepareCalls, 0);
            EXPECT_FALSE(f.terminator.isReplyPending());
        }
    }
}

TEST(QuitSequence, AfterAFailedStopTheNextRequestStartsOver) {
    QuitFixture f;
    f.coordinator->session.recording = true;
    f.terminator.requestTermination();
    f.confirmation->answer(true);
    f.finishStop(false);
    processPendingEvents();
    ASSERT_EQ(f.terminations, 0);
    // The failed meeting no longer records: the next request does not ask.
    f.coordinator->session.recording = false;
    f.terminator.requestTermination();
    // Still 1 from the first request: the second one asks nothing because the session no longer
    // records.
    EXPECT_EQ(f.confirmation->asked, 1);
    processEventsUntil([&] { return f.coordinator->prepareCalls == 1; });
    f.finishPreparation();
    EXPECT_EQ(f.terminations, 1);
}

TEST(QuitSequence, ASecondRequestWhilePreparingStartsNoSecondTask) {
    QuitFixture f;
    f.coordinator->session.recording = true;
    f.terminator.requestTermination();
    f.confirmation->answer(true);
    // Both requests come while the stop is pending; the counts below show that neither asks again
    // nor stops again.
    f.terminator.requestTermination();
    f.terminator.requestTermination();
    EXPECT_EQ(f.confirmation->asked, 1);
    EXPECT_EQ(f.coordinator->session.stopCalls, 1);
    f.finishStop(true);
    processPendingEvents();
    EXPECT_EQ(f.coordinator->prepareCalls, 1);
    f.finishPreparation();
    EXPECT_EQ(f.terminations, 1);
    f.terminator.requestTermination();
    // A request after termination is ignored, so the count stays at 1.
    EXPECT_EQ(f.terminations, 1) << "a terminating application ignores further requests";
}

TEST(QuitSequence, AStopThatAlreadyFinishedIsTakenAsItIs) {
    // The library view model answers at once when nothing records any more.
    struct InstantSession final : RecordingSessionControl {
        bool hasRecordingMeeting() const override { return true; }
        // The operation has already succeeded when it is returned, so the sequence must read the
        // result that is already there, not wait for a later one.
        PendingOperation* stopMeeting() override {
            auto* operation = new PendingOperation(&testApplication());
            operation->succeed(true);
            return operation;
        }
    };
    struct Coordinator final : TerminationPreparing {
        InstantSession session;
        bool prepared = false;
        RecordingSessionControl& recordingSession() override { return session; }
        // Calls done at once, inside the call, unlike the fixture's fake.
        void prepareForTermination(std::function<void()> done) override {
            prepared = true;
            done();
        }
        void stopOwnedServer() override {}
    };
    auto coordinator = std::make_shared<Coordinator>();
    auto confirmation = std::make_shared<FakeConfirmation>();
    KestuAppDelegate delegate(confirmation);
    delegate.setCoordinator(coordinator);
    int terminations = 0;
    ApplicationTerminator terminator(delegate, [&] { ++terminations; });
    terminator.requestTermination();
    confirmation->answer(true);
    processPendingEvents();
    EXPECT_TRUE(coordinator->prepared);
    EXPECT_EQ(terminations, 1);
}

// --- The coordinator's bounded release ---------------------------------------------------------

namespace {

struct FakeServerRuntime final : OllamaServerManaging {
    std::atomic<int> stops{0};
    void ensureRunning(std::stop_token) override {}
    void stopOwnedServer() override { ++stops; }
};

// Holds the release until it is asked to stop, or until the test lets it go.
struct BlockingReleaser final : AIResourceReleasing {
    // releaseResources waits on this mutex and condition until release() or a stop request; the
    // atomics let the test thread read the outcome while the release runs elsewhere.
    std::mutex mutex;
    std::condition_variable_any changed;
    bool letGo = false;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> ended{false};
    void releaseResources(std::stop_token stop) override {
        std::unique_lock lock(mutex);
        // This form of wait returns when the predicate holds or the stop token is triggered,
        // whichever comes first.
        changed.wait(lock, stop, [&] { return letGo; });
        stopRequested = stop.stop_requested();
        ended = true;
    }
    void release() {
        {
            // letGo is set under the mutex before the notification, so a waiter between its check
            // and its sleep cannot miss it.
            std::lock_guard lock(mutex);
            letGo = true;
        }
        changed.notify_all();
    }
};

// A graph of absent services but the quit sequence's two: the coordinator's factories are built
// over it and never run here.
AppDependencies quitServices(std::shared_ptr<AIResourceReleasing> releaser,
                             std::shared_ptr<OllamaServerManaging> serverRuntime) {
    // Only the resource releaser and the server runtime are set; everything else in the graph
    // stays default.
    AppDependencies graph;
    graph.ai.resourceReleaser = std::move(releaser);
    graph.ai.serverRuntime = std::move(serverRuntime);
    return graph;
}

// Records each delay and callback instead of running them; a test makes the time pass by calling a
// pending callback itself.
struct ManualScheduler {
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> pending;
    DelayScheduler scheduler() {
        return [this](std::chrono::milliseconds delay, std::function<void()> call) {
            pending.emplace_back(delay, std::move(call));
        };
    }
};

}  // namespace

TEST(AppCoordinatorQuit, WithoutReleaserStopsTheServerAtOnce) {
    testApplication();
    auto runtime = std::make_shared<FakeServerRuntime>();
    ManualScheduler clock;
    AppCoordinator coordinator(quitServices(nullptr, runtime), {}, clock.scheduler());
    bool done = false;
    coordinator.prepareForTermination([&] { done = true; });
    EXPECT_TRUE(done);
    EXPECT_EQ(runtime->stops, 1);
    // With no releaser there is nothing to bound, so no delay is scheduled.
    EXPECT_TRUE(clock.pending.empty());
}

TEST(AppCoordinatorQuit, AReleaseThatOutlastsOneSecondIsStoppedAndTheQuitGoesOn) {
    testApplication();
    auto runtime = std::make_shared<FakeServerRuntime>();
    auto releaser = std::make_shared<BlockingReleaser>();
    ManualScheduler clock;
    AppCoordinator coordinator(quitServices(releaser, runtime), {}, clock.scheduler());
    int done = 0;
    coordinator.prepareForTermination([&] { ++done; });
    ASSERT_EQ(clock.pending.size(), 1u);
    // The release is bounded by one second.
    EXPECT_EQ(clock.pending[0].first, std::chrono::milliseconds(1000));
    processPendingEvents();
    EXPECT_EQ(done, 0);
    EXPECT_EQ(runtime->stops, 0) << "the server is stopped only after the release";
    // Firing the bound finishes the quit and stops the server while the release is still blocked;
    // the releaser then sees the stop request and ends.
    clock.pending[0].second();  // one second has passed
    EXPECT_EQ(done, 1);
    EXPECT_EQ(runtime->stops, 1);
    ASSERT_TRUE(processEventsUntil([&] { return releaser->ended.load(); }));
    EXPECT_TRUE(releaser->stopRequested);
    // Waits for the release to end before the coordinator and releaser go out of scope at the end
    // of the test.
    coordinator.releaseWorker().wait();
    processPendingEvents();
    EXPECT_EQ(done, 1) << "the release ending afterwards does not finish the quit twice";
}

TEST(AppCoordinatorQuit, AQuickReleaseFinishesBeforeTheBound) {
    testApplication();
    auto runtime = std::make_shared<FakeServerRuntime>();
    auto releaser = std::make_shared<BlockingReleaser>();
    ManualScheduler clock;
    AppCoordinator coordinator(quitServices(releaser, runtime), {}, clock.scheduler());
    int done = 0;
    coordinator.prepareForTermination([&] { ++done; });
    releaser->release();
    // done comes through the event loop once the worker's release returns, so the test runs events
    // until then.
    ASSERT_TRUE(processEventsUntil([&] { return done == 1; }));
    EXPECT_FALSE(releaser->stopRequested);
    EXPECT_EQ(runtime->stops, 1);
    coordinator.releaseWorker().wait();
    // The bound was scheduled at preparation; firing it after the release has finished stops
    // nothing more and does not call done again.
    clock.pending[0].second();  // the bound passes later: nothing more
    EXPECT_EQ(done, 1);
    EXPECT_EQ(runtime->stops, 1);
}

TEST(AppCoordinatorQuit, TheTimerBoundEndsAStuckRelease) {
    // With the application's own timer and a short bound standing in for the second.
    testApplication();
    auto releaser = std::make_shared<BlockingReleaser>();
    QObject context;
    bool done = false;
    // A 20 ms bound on the application's timer, with the context object, ends the stuck release
    // through its stop token without any manual clock.
    auto worker = releaseResourcesWithin(releaser, std::chrono::milliseconds(20), timerScheduler(&context), &context,
                                         [&] { done = true; });
    ASSERT_TRUE(processEventsUntil([&] { return done; }));
    worker.wait();
    EXPECT_TRUE(releaser->stopRequested);
}

// --- Signals -------------------------------------------------------------------------------------

TEST(TerminationSignals, EachQuitSignalBecomesARequestOnTheEventLoop) {
    testApplication();
    TerminationSignals quitSignals;
    std::vector<int> received;
    QObject::connect(&quitSignals, &TerminationSignals::terminationRequested, [&](int number) { received.push_back(number); });
    // raise runs the handler synchronously on this thread; the handler only queues the request,
    // and the connected lambda sees it only when events are processed.
    for (int number : {SIGTERM, SIGINT, SIGHUP}) ::raise(number);
    EXPECT_TRUE(received.empty()) << "nothing runs inside the signal handler";
    ASSERT_TRUE(processEventsUntil([&] { return received.size() == 3; }));
    // The requests arrive in the order the signals were raised.
    EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGINT, SIGHUP}));
}
