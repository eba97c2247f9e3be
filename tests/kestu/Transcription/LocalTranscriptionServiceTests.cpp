/*
 * Tests LocalTranscriptionService against one FakeBackend per model family and a MemoryStore that
 * holds both the model and the language selection, checking the state each model is listed in,
 * selection, validation, downloads and session preparation. Downloads and preparations run on the
 * service's own threads, so tests that need an order use Gate: the fake back end opens one gate
 * when it is inside a call and then waits at another gate until the test opens it. The
 * pthread_create replacement, switched on by ThreadCreationFailure, makes every new thread fail to
 * start, so the service's handling of a task that never runs can be checked. Each test gets a new
 * fixture, so the cached model states and the kept session start empty each time.
 */
#include "kestu/Transcription/LocalTranscriptionService.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <set>
#include <thread>

#include "PipelineFakes.h"
#include "kestu/Transcription/TranscriptionFailure.h"

using namespace kestu;
using namespace kestu::testing;
using namespace std::chrono_literals;
using M = TranscriptionModelID;
using State = TranscriptionModelState;

namespace {
// While set, no thread of this process can be started: std::thread throws std::system_error as it
// does when the system has no room for one more.
std::atomic<bool> threadCreationFails{false};
}  // namespace

// Stands in for the C library's function (found first, in the executable) and passes every call
// on to it unless threadCreationFails is set.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
    // EAGAIN is the code pthread_create gives when resources run short, and std::thread reports it
    // as a std::system_error with resource_unavailable_try_again, which the last test rebuilds to
    // match the message.
    if (threadCreationFails) return EAGAIN;
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    // RTLD_NEXT finds the next definition after this one in lookup order, which is the C
    // library's. Because it is a function-local static, it is resolved only once, even when the
    // first calls come from several threads at the same time.
    static const auto create = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    return create(thread, attributes, start, argument);
}

namespace {

// Thread creation fails only while an instance lives, and the flag is cleared when the scope ends,
// even on an early return from a failed ASSERT.
struct ThreadCreationFailure {
    ThreadCreationFailure() { threadCreationFails = true; }
    ~ThreadCreationFailure() { threadCreationFails = false; }
};

// A gate that a fake back end waits at until the test opens it (generous deadline).
class Gate {
public:
    // The flag is set under the mutex before the notify, so a waiter that checks the predicate
    // between the two steps cannot miss it.
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    // Returns true once the gate is open, and false if the deadline passes or the stop token is
    // signalled first. A default token can never be signalled, so only the deadline limits that
    // case.
    bool wait(std::stop_token stop = {}) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, stop, kestu::testing::generousDeadline, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable_any cv_;
    bool open_ = false;
};

class FakeBackend : public TranscriptionModelBackend {
public:
    std::mutex mutex;
    std::set<M> present;
    // Both sets stand for the files on disk: a model counts as downloaded when it is in present,
    // and as valid only when it is also not in invalid.
    std::set<M> invalid;                   // present but not usable
    std::optional<std::string> validateFailure;
    std::optional<std::string> downloadFailure;
    // Each download reports these fractions in turn. The service then adds a final 1.0 of its own,
    // as the tests expect {0.25, 0.5, 1.0}.
    std::vector<double> fractionsToReport = {0.25, 0.5};
    // Runs inside the download after the progress reports. Tests use it to read the service's
    // state mid-download or to block at a Gate.
    std::function<void(M)> duringDownload = [](M) {};
    std::function<void(M)> duringMakeSession = [](M) {};
    // These counters are atomic because the service calls the back end from its own threads while
    // the test reads them.
    std::atomic<int> validateCalls{0}, makeSessionCalls{0};
    std::vector<std::pair<M, bool>> downloads;  // model, force
    // Records whether the token the service gave this download was signalled. Tests expect false,
    // which shows that a caller giving up does not cancel the shared download.
    std::atomic<bool> downloadSawStop{false};

    bool isModelDownloaded(M model) override {
        std::lock_guard lock(mutex);
        return present.count(model) > 0;
    }
    bool validateModel(M model) override {
        ++validateCalls;
        if (validateFailure) throw std::runtime_error(*validateFailure);
        std::lock_guard lock(mutex);
        return present.count(model) && !invalid.count(model);
    }
    // The call is recorded before anything can fail, so downloadCount also counts failed attempts.
    // On success the model becomes both present and valid.
    void downloadModel(M model, bool force, const DownloadProgressHandler& progress, std::stop_token stop) override {
        {
            std::lock_guard lock(mutex);
            downloads.emplace_back(model, force);
        }
        for (double f : fractionsToReport) progress(f);
        duringDownload(model);
        downloadSawStop = stop.stop_requested();
        if (downloadFailure) throw std::runtime_error(*downloadFailure);
        std::lock_guard lock(mutex);
        present.insert(model);
        invalid.erase(model);
    }
    // Each call returns a new FakeSession, so comparing pointers shows whether the service reused
    // a session it kept.
    std::shared_ptr<SpeechTranscriptionSession> makeSession(M model) override {
        ++makeSessionCalls;
        duringMakeSession(model);
        return std::make_shared<FakeSession>();
    }
    std::size_t downloadCount() {
        std::lock_guard lock(mutex);
        return downloads.size();
    }
};

// An empty optional means nothing was saved: the loads then return parakeetTDTv3 and automatic,
// and tests use EXPECT_FALSE on the field to show that nothing was written. languageSaves counts
// every language write, even one with an unchanged value.
class MemoryStore : public TranscriptionModelSelectionStoring, public TranscriptionLanguageSelectionStoring {
public:
    std::mutex mutex;
    std::optional<M> model;
    std::optional<TranscriptionLanguageID> language;
    int languageSaves = 0;

    M loadDefaultModel() const override {
        // The load methods are const but the mutex is not mutable, hence the const_cast.
        std::lock_guard lock(const_cast<std::mutex&>(mutex));
        return model.value_or(M::parakeetTDTv3);
    }
    void saveDefaultModel(M m) override {
        std::lock_guard lock(mutex);
        model = m;
    }
    TranscriptionLanguageID loadDefaultLanguage() const override {
        std::lock_guard lock(const_cast<std::mutex&>(mutex));
        return language.value_or(TranscriptionLanguageID::automatic());
    }
    void saveDefaultLanguage(const TranscriptionLanguageID& l) override {
        std::lock_guard lock(mutex);
        language = l;
        ++languageSaves;
    }
};

struct ServiceFixture : ::testing::Test {
    std::shared_ptr<FakeBackend> parakeet = std::make_shared<FakeBackend>();
    std::shared_ptr<FakeBackend> whisper = std::make_shared<FakeBackend>();
    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
    // Members are initialised in declaration order, so the back ends and the store already exist
    // when make() builds the service from them.
    std::unique_ptr<LocalTranscriptionService> service = make();

    std::unique_ptr<LocalTranscriptionService> make(bool withWhisper = true) {
        LocalTranscriptionService::Backends backends{{TranscriptionModelFamily::parakeet, parakeet}};
        // Leaving out whisper gives one family with no back end.
        if (withWhisper) backends.emplace(TranscriptionModelFamily::whisper, whisper);
        return std::make_unique<LocalTranscriptionService>(backends, store, store);
    }
    // Reads through loadModels, so this gives the state the service has cached, not what the back
    // end would report now.
    State stateOf(M model) {
        auto states = service->loadModels().states;
        return states.at(model);
    }
};

// With an empty store the defaults are parakeetTDTv3 and automatic. Each of the seven models is
// listed, and only the two present ones are downloaded.
TEST_F(ServiceFixture, TheFirstModelListAsksTheBackEndsAndTheStores) {
    parakeet->present = {M::parakeetTDT110M, M::parakeetTDTv3};
    auto snapshot = service->loadModels();
    EXPECT_EQ(snapshot.selectedModelID, M::parakeetTDTv3);
    EXPECT_EQ(snapshot.selectedLanguageID, TranscriptionLanguageID::automatic());
    ASSERT_EQ(snapshot.states.size(), 7u);
    for (M model : M::allCases()) {
        bool present = model == M::parakeetTDT110M || model == M::parakeetTDTv3;
        EXPECT_EQ(snapshot.states.at(model), present ? State::downloaded() : State::notDownloaded()) << model.rawValue();
    }
}

// The first listing caches every state, so a file that appears afterwards does not change what
// later listings report.
TEST_F(ServiceFixture, KnownStatesAreNotRefreshedByTheModelList) {
    service->loadModels();
    parakeet->present.insert(M::parakeetTDTv2);
    EXPECT_EQ(stateOf(M::parakeetTDTv2), State::notDownloaded());
}

// A family with no back end is listed as failed, and validate, download and prepare all throw the
// same service error.
TEST_F(ServiceFixture, AFamilyWithoutBackEndIsListedAsUnsupported) {
    service = make(/*withWhisper=*/false);
    auto states = service->loadModels().states;
    EXPECT_EQ(states.at(M::whisperSmall), State::failed("This transcription model is not supported"));
    EXPECT_EQ(failureOf<TranscriptionModelServiceError>([&] { service->validateModel(M::whisperSmall); }),
              "This transcription model is not supported");
    EXPECT_EQ(failureOf<TranscriptionModelServiceError>([&] { service->downloadModel(M::whisperSmall, {}); }),
              "This transcription model is not supported");
    // Not wrapped as a preparation failure.
    EXPECT_EQ(failureOf<TranscriptionModelServiceError>([&] { service->prepareSession(M::whisperSmall); }),
              "This transcription model is not supported");
}

// The stored "de" is reported as "en" for parakeetTDTv2, but only in the listing: the store keeps
// "de".
TEST_F(ServiceFixture, TheListedLanguageIsResolvedForTheDefaultModelButNotStored) {
    store->model = M::parakeetTDTv2;
    store->language = TranscriptionLanguageID("de");
    EXPECT_EQ(service->loadModels().selectedLanguageID, TranscriptionLanguageID("en"));
    EXPECT_EQ(store->language, TranscriptionLanguageID("de"));
}

// Selection checks the files again. It fails, corrects the cached state to notDownloaded and
// writes neither model nor language.
TEST_F(ServiceFixture, ChoosingAModelWhoseFilesAreGoneFailsAndSaysNotDownloaded) {
    parakeet->present = {M::parakeetTDTv2};
    EXPECT_EQ(stateOf(M::parakeetTDTv2), State::downloaded());
    parakeet->present.clear();  // deleted behind the application's back
    EXPECT_EQ(failureOf<TranscriptionModelServiceError>([&] { service->selectDefaultModel(M::parakeetTDTv2); }),
              "Download this model before selecting it");
    EXPECT_EQ(stateOf(M::parakeetTDTv2), State::notDownloaded());
    EXPECT_FALSE(store->model);
    EXPECT_EQ(store->languageSaves, 0);
}

// Three outcomes: a false result gives a fixed message and a failed state; a true result gives
// downloaded; a thrown exception reaches the caller unchanged and its message becomes the failed
// state.
TEST_F(ServiceFixture, ValidationOutcomesSetTheState) {
    parakeet->present = {M::parakeetTDTv2, M::parakeetTDT110M};
    parakeet->invalid = {M::parakeetTDTv2};
    EXPECT_EQ(failureOf<TranscriptionModelServiceError>([&] { service->validateModel(M::parakeetTDTv2); }),
              "The downloaded model could not be validated. Try downloading it again");
    EXPECT_EQ(stateOf(M::parakeetTDTv2),
              State::failed("The downloaded model could not be validated. Try downloading it again"));

    service->validateModel(M::parakeetTDT110M);
    EXPECT_EQ(stateOf(M::parakeetTDT110M), State::downloaded());

    parakeet->validateFailure = "the encoder does not load";
    EXPECT_EQ(failureOf<std::runtime_error>([&] { service->validateModel(M::parakeetTDT110M); }),
              "the encoder does not load");  // passed on unchanged
    EXPECT_EQ(stateOf(M::parakeetTDT110M), State::failed("the encoder does not load"));
}

// Each selection stores the model and the language resolved for it. The Japanese model turns the
// stored "en" into "ja", and whisperSmall then keeps "ja".
TEST_F(ServiceFixture, ChoosingADefaultModelStoresTheLanguageResolvedForIt) {
    parakeet->present = {M::parakeetTDTJapanese};
    whisper->present = {M::whisperSmall};
    store->language = TranscriptionLanguageID("en");
    service->selectDefaultModel(M::parakeetTDTJapanese);
    EXPECT_EQ(store->model, M::parakeetTDTJapanese);
    EXPECT_EQ(store->language, TranscriptionLanguageID("ja"));
    service->selectDefaultModel(M::whisperSmall);
    EXPECT_EQ(store->model, M::whisperSmall);
    EXPECT_EQ(store->language, TranscriptionLanguageID("ja"));
    EXPECT_EQ(store->languageSaves, 2);  // written every time
}

// With nothing stored, the default model is parakeetTDTv3, which rejects "de" without saving it.
// whisperLargeV3 accepts "de".
TEST_F(ServiceFixture, ChoosingALanguageTheDefaultModelCannotUseFails) {
    EXPECT_EQ(failureOf<TranscriptionLanguageSelectionError>(
                  [&] { service->selectDefaultLanguage(TranscriptionLanguageID("de")); }),
              "The selected transcription model cannot use this language");
    EXPECT_FALSE(store->language);
    store->model = M::whisperLargeV3;
    service->selectDefaultLanguage(TranscriptionLanguageID("de"));
    EXPECT_EQ(store->language, TranscriptionLanguageID("de"));
}

// The caller gets every fraction as reported, 1.3 included, and then 1.0. The state shows the last
// fraction clamped, so 1.3 becomes downloading(1.0). The download is not forced, and a report
// after it finishes leaves the state at downloaded.
TEST_F(ServiceFixture, ADownloadReportsProgressSettlesTheStateAndEndsWithOne) {
    std::vector<double> seen;
    std::optional<State> stateDuringDownload;
    parakeet->fractionsToReport = {0.25, 1.3};
    // The hook runs inside the back end's download, so this reads the state while the download is
    // still in progress.
    parakeet->duringDownload = [&](M model) { stateDuringDownload = service->loadModels().states.at(model); };
    service->downloadModel(M::parakeetTDTv2, [&](double f) { seen.push_back(f); });

    EXPECT_EQ(seen, (std::vector<double>{0.25, 1.3, 1.0}));  // the back end's fractions unchanged
    EXPECT_EQ(stateDuringDownload, State::downloading(1.0));  // clamped
    EXPECT_EQ(stateOf(M::parakeetTDTv2), State::downloaded());
    EXPECT_EQ(parakeet->downloads, (std::vector<std::pair<M, bool>>{{M::parakeetTDTv2, false}}));

    service->updateDownloadProgress(M::parakeetTDTv2, 0.5);  // a late report is dropped
    EXPECT_EQ(stateOf(M::parakeetTDTv2), State::downloaded());
}

// A model that is present and valid is never downloaded: the back end is validated twice, and the
// caller hears only the final 1.0.
TEST_F(ServiceFixture, DownloadingAPresentValidModelOnlyValidatesItTwice) {
    parakeet->present = {M::parakeetTDTv3};
    std::vector<double> seen;
    service->downloadModel(M::parakeetTDTv3, [&](double f) { seen.push_back(f); });
    EXPECT_EQ(parakeet->downloadCount(), 0u);
    EXPECT_EQ(parakeet->validateCalls.load(), 2);
    EXPECT_EQ(seen, std::vector<double>{1.0});
    EXPECT_EQ(stateOf(M::parakeetTDTv3), State::downloaded());
}

// Files that are present but not valid are downloaded again with force set to true.
TEST_F(ServiceFixture, PresentFilesThatAreNotValidAreReplaced) {
    parakeet->present = {M::parakeetTDTv3};
    parakeet->invalid = {M::parakeetTDTv3};
    service->downloadModel(M::parakeetTDTv3, {});
    EXPECT_EQ(parakeet->downloads, (std::vector<std::pair<M, bool>>{{M::parakeetTDTv3, true}}));
    EXPECT_EQ(stateOf(M::parakeetTDTv3), State::downloaded());
}

// A failure leaves the exception's message as the failed state, and nothing is kept that would
// replay it: the retry calls the back end again, giving two recorded downloads.
TEST_F(ServiceFixture, AFailedDownloadSetsFailedAndTheNextOneStartsAfresh) {
    parakeet->downloadFailure = "The model hub has no such file";
    EXPECT_EQ(failureOf<std::runtime_error>([&] { service->downloadModel(M::parakeetTDTv2, {}); }),
              "The model hub has no such file");
    EXPECT_EQ(stateOf(M::parakeetTDTv2), State::failed("The model hub has no such file"));
    parakeet->downloadFailure.reset();
    service->downloadModel(M::parakeetTDTv2, {});
    EXPECT_EQ(parakeet->downloadCount(), 2u);
    EXPECT_EQ(stateOf(M::parakeetTDTv2), State::downloaded());
}

// Three callers ask for one model. The first starts the task. A joiner whose token is already
// signalled throws CancellationError without starting a second download or hearing any progress. A
// later caller waits on the same task. The back end runs once, and only the first caller's handler
// receives fractions.
TEST_F(ServiceFixture, ConcurrentDownloadsOfOneModelShareOneTaskAndOnlyTheFirstGetsProgress) {
    Gate started, release;
    parakeet->duringDownload = [&](M) {
        started.open();
        release.wait();
    };
    std::vector<double> firstSeen;
    auto first = std::async(std::launch::async, [&] {
        service->downloadModel(M::parakeetTDTv2, [&](double f) { firstSeen.push_back(f); });
    });
    // Waiting here puts the back end inside the download before the other callers arrive, so they
    // find a task already running.
    ASSERT_TRUE(started.wait());

    // A joiner that gives up at once: it joined (no second task) and saw no progress.
    std::stop_source givenUp;
    givenUp.request_stop();
    int joinerCalls = 0;
    EXPECT_THROW(service->downloadModel(M::parakeetTDTv2, [&](double) { ++joinerCalls; }, givenUp.get_token()),
                 CancellationError);
    // Runs on its own thread because it blocks until the download is released.
    auto second = std::async(std::launch::async, [&] { service->downloadModel(M::parakeetTDTv2, [](double) {}); });

    release.open();
    first.get();
    second.get();
    EXPECT_EQ(parakeet->downloadCount(), 1u);
    EXPECT_EQ(joinerCalls, 0);
    EXPECT_EQ(firstSeen, (std::vector<double>{0.25, 0.5, 1.0}));
    EXPECT_FALSE(parakeet->downloadSawStop);  // nobody cancelled the shared download
}

// fractionsToReport is empty, so the only report this caller could get is the final 1.0. calls
// staying at 0 shows that a caller who has given up does not receive it.
TEST_F(ServiceFixture, ACallerThatGivesUpCancelsNothingAndHearsNothingMore) {
    Gate started, release;
    parakeet->fractionsToReport = {};
    parakeet->duringDownload = [&](M) {
        started.open();
        release.wait();
    };
    std::stop_source stop;
    std::atomic<int> calls{0};
    auto caller = std::async(std::launch::async, [&] {
        service->downloadModel(M::parakeetTDTv2, [&](double) { ++calls; }, stop.get_token());
    });
    ASSERT_TRUE(started.wait());
    stop.request_stop();
    // This returns while the back end is still blocked at release, so a cancelled caller does not
    // wait for the download to end.
    EXPECT_THROW(caller.get(), CancellationError);
    release.open();
    // The shared download finishes for everybody else.
    service->downloadModel(M::parakeetTDTv2, {});
    EXPECT_EQ(stateOf(M::parakeetTDTv2), State::downloaded());
    EXPECT_EQ(calls.load(), 0);
    EXPECT_FALSE(parakeet->downloadSawStop);
}

// Preparing a missing model downloads it first. The state during the download is downloading(0.5),
// the last default fraction, and exactly one session is made.
TEST_F(ServiceFixture, PreparingASessionDownloadsAMissingModelFirst) {
    std::optional<State> during;
    whisper->duringDownload = [&](M model) { during = service->loadModels().states.at(model); };
    auto session = service->prepareSession(M::whisperSmall);
    ASSERT_TRUE(session);
    EXPECT_EQ(during, State::downloading(0.5));
    EXPECT_EQ(stateOf(M::whisperSmall), State::downloaded());
    EXPECT_EQ(whisper->makeSessionCalls.load(), 1);
}

// Only the session of the latest model is kept. Asking for v3 again reuses it, switching to v2
// replaces it, and going back to v3 makes a new one, for three makeSession calls in all.
TEST_F(ServiceFixture, TheSessionOfTheLatestModelIsKept) {
    parakeet->present = {M::parakeetTDTv3, M::parakeetTDTv2};
    auto a = service->prepareSession(M::parakeetTDTv3);
    EXPECT_EQ(service->prepareSession(M::parakeetTDTv3), a);
    EXPECT_EQ(parakeet->makeSessionCalls.load(), 1);
    auto b = service->prepareSession(M::parakeetTDTv2);
    EXPECT_NE(b, a);
    auto again = service->prepareSession(M::parakeetTDTv3);
    EXPECT_NE(again, a);  // prepared anew
    EXPECT_EQ(parakeet->makeSessionCalls.load(), 3);
}

// A's preparation is held inside makeSession while B's completes. A's caller still receives A's
// session, but the one kept is B's. The total of two calls shows that the last request for B was
// served from the kept session.
TEST_F(ServiceFixture, ASessionRequestedMeanwhileForAnotherModelIsTheOneKept) {
    parakeet->present = {M::parakeetTDTv3, M::parakeetTDTv2};
    Gate aLoading, releaseA;
    parakeet->duringMakeSession = [&](M model) {
        if (model == M::parakeetTDTv3) {
            aLoading.open();
            releaseA.wait();
        }
    };
    auto a = std::async(std::launch::async, [&] { return service->prepareSession(M::parakeetTDTv3); });
    ASSERT_TRUE(aLoading.wait());
    auto b = service->prepareSession(M::parakeetTDTv2);
    releaseA.open();
    ASSERT_TRUE(a.get());  // its caller gets it...
    EXPECT_EQ(service->prepareSession(M::parakeetTDTv2), b);  // ...but B's is kept
    EXPECT_EQ(parakeet->makeSessionCalls.load(), 2);
}

// The caller sees the back end's message behind the fixed prefix as a TranscriptionFailure, while
// the model's state holds the bare message.
TEST_F(ServiceFixture, APreparationFailureIsAModelPreparationFailure) {
    parakeet->downloadFailure = "network down";
    EXPECT_EQ(failureOf<TranscriptionFailure>([&] { service->prepareSession(M::parakeetTDTv2); }),
              "Could not prepare the offline models. network down");
    EXPECT_EQ(stateOf(M::parakeetTDTv2), State::failed("network down"));
    // Nothing is left registered: the next request starts afresh.
    parakeet->downloadFailure.reset();
    EXPECT_TRUE(service->prepareSession(M::parakeetTDTv2));
}

TEST_F(ServiceFixture, APreparationSharesARunningDownloadOfTheSameModel) {
    Gate started, release;
    whisper->duringDownload = [&](M) {
        started.open();
        release.wait();
    };
    auto download = std::async(std::launch::async, [&] { service->downloadModel(M::whisperSmall, {}); });
    ASSERT_TRUE(started.wait());
    auto session = std::async(std::launch::async, [&] { return service->prepareSession(M::whisperSmall); });
    release.open();
    download.get();
    EXPECT_TRUE(session.get());
    // Either the preparation joined the download, or (arriving after it) found the model valid:
    // never a second download.
    EXPECT_EQ(whisper->downloadCount(), 1u);
}

// StopAware holds its download until its token is signalled, then throws CancellationError. The
// caller giving up returns on its own and leaves the download waiting, so only destroying the
// service can signal that token, which sawStop then records.
TEST_F(ServiceFixture, DestroyingTheServiceStopsARunningDownload) {
    Gate started;
    std::atomic<bool> sawStop{false};
    class StopAware : public FakeBackend {
    public:
        Gate* started;
        std::atomic<bool>* sawStop;
        void downloadModel(M, bool, const DownloadProgressHandler&, std::stop_token stop) override {
            started->open();
            *sawStop = waitForStop(stop);
            throw CancellationError();
        }
    };
    auto aware = std::make_shared<StopAware>();
    aware->started = &started;
    aware->sawStop = &sawStop;
    auto owned = std::make_unique<LocalTranscriptionService>(
        LocalTranscriptionService::Backends{{TranscriptionModelFamily::parakeet, aware}}, store, store);
    std::stop_source gaveUp;
    auto caller = std::async(std::launch::async, [&] {
        owned->downloadModel(M::parakeetTDTv2, {}, gaveUp.get_token());
    });
    ASSERT_TRUE(started.wait());
    gaveUp.request_stop();
    EXPECT_THROW(caller.get(), CancellationError);
    owned.reset();  // returns once the download has stopped
    EXPECT_TRUE(sawStop);
}

}  // namespace

// A download or preparation whose thread cannot start fails at once and leaves no entry behind:
// the next request for the model runs afresh instead of waiting for a task that nothing runs.
TEST_F(ServiceFixture, ATaskWhoseThreadCannotStartFailsAndLeavesNothingToWaitFor) {
    // The expected text is built from the same error code that std::thread reports, so it matches
    // the message the service records whatever the platform's wording.
    const std::string noThread = std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)).what();
    {
        ThreadCreationFailure failure;
        // downloadModel lets the std::system_error through unchanged, while prepareSession wraps
        // its message in a TranscriptionFailure.
        EXPECT_THROW(service->downloadModel(M::parakeetTDTv2, {}), std::system_error);
        EXPECT_EQ(failureOf<TranscriptionFailure>([&] { service->prepareSession(M::whisperSmall); }),
                  "Could not prepare the offline models. " + noThread);
    }
    // The download's failed state carries the bare system_error message.
    EXPECT_EQ(stateOf(M::parakeetTDTv2), State::failed(noThread));

    // Each request again, given up after a generous deadline when it waits on a stale task.
    const auto finishes = [](const std::function<void(std::stop_token)>& request) {
        // finishes runs one request on another thread. If the request does not end within 10 s, it
        // is taken to be waiting on a task that nothing runs: it is then cancelled, must throw
        // CancellationError, and the lambda returns false.
        std::stop_source giveUp;
        auto running = std::async(std::launch::async, [&] { request(giveUp.get_token()); });
        if (running.wait_for(10s) == std::future_status::ready) {
            running.get();
            return true;
        }
        giveUp.request_stop();
        EXPECT_THROW(running.get(), CancellationError);
        return false;
    };
    // With threads available again, the download runs afresh and ends with the model downloaded.
    EXPECT_TRUE(finishes([&](std::stop_token stop) { service->downloadModel(M::parakeetTDTv2, {}, stop); }));
    EXPECT_EQ(stateOf(M::parakeetTDTv2), State::downloaded());
    // The preparation downloads whisperSmall and makes exactly one session, with nothing left over
    // from the failed attempt.
    EXPECT_TRUE(finishes([&](std::stop_token stop) { EXPECT_TRUE(service->prepareSession(M::whisperSmall, stop)); }));
    EXPECT_EQ(whisper->makeSessionCalls.load(), 1);
}
