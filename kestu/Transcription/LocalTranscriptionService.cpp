/*
 * Implements the speech-model service over a shared Core that holds the model states, the
 * registered download and preparation tasks and the kept session, with its maps and optionals
 * guarded by Core::mutex. A download or preparation is registered under the lock, run on a thread
 * from TaskThreads, then removed and settled before its SharedTask wakes the callers waiting on
 * it. A second request for the same model joins the registered task instead of starting another.
 * Task threads hold Core only through a weak_ptr and watch Core::shutdown, so the destructor can
 * stop them, drop Core and then join them. A preparation first makes sure the model is downloaded,
 * joining or running the model task itself, and then asks the back end for a session.
 */
#include "kestu/Transcription/LocalTranscriptionService.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "kestu/Model/FailureWrapping.h"
#include "kestu/Transcription/ModelDownloadFailure.h"
#include "kestu/Transcription/SharedTask.h"
#include "kestu/Transcription/TranscriptionFailure.h"

namespace kestu {

namespace {

using Session = std::shared_ptr<SpeechTranscriptionSession>;
using ModelTask = SharedTask<std::monostate>;
using PreparationTask = SharedTask<Session>;

// The progress handler of the caller that started a download. The caller detaches it when it
// stops waiting, so the download never calls into a caller that has left.
class ProgressRelay {
public:
    explicit ProgressRelay(DownloadProgressHandler handler) : handler_(std::move(handler)) {}
    // The handler runs with the lock held, so detach waits for a call already under way; once
    // detach returns, the handler is never called again.
    void call(double fraction) {
        std::lock_guard lock(mutex_);
        if (handler_) handler_(fraction);
    }
    void detach() {
        std::lock_guard lock(mutex_);
        handler_ = nullptr;
    }

private:
    std::mutex mutex_;
    DownloadProgressHandler handler_;
};

// joinOrStartModelTask fills either `running` alone, or `started` together with `backend`, never
// both.
struct ModelTaskSlot {
    std::shared_ptr<ModelTask> running;  // set when joining
    std::shared_ptr<ModelTask> started;  // set when starting
    std::shared_ptr<TranscriptionModelBackend> backend;
};

}  // namespace

// Threads of the downloads and preparations; finished ones are joined as new ones start, the
// rest when the service goes away.
class LocalTranscriptionService::TaskThreads {
public:
    template <class Body>
    void spawn(Body&& body) {
        std::lock_guard lock(mutex_);
        // Threads whose flag is set are joined here, under the lock. The flag is stored after the
        // body returns, so such a join only waits for the thread's last steps.
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (it->finished->load()) {
                it->thread.join();
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
        auto finished = std::make_shared<std::atomic<bool>>(false);
        // The entry first: a thread already running when making room for it failed could be
        // neither joined nor let go.
        Entry& entry = threads_.emplace_back(Entry{std::thread(), finished});
        try {
            entry.thread = std::thread([body = std::forward<Body>(body), finished]() mutable {
                body();
                finished->store(true);
            });
        } catch (...) {
            // The entry removed is the one emplaced just above, whose thread never started, so
            // removing it needs no join; the exception goes to the caller, which settles the task
            // itself.
            threads_.pop_back();
            throw;
        }
    }

    void joinAll() {
        std::list<Entry> threads;
        {
            std::lock_guard lock(mutex_);
            // The list is taken under the lock and joined without it, so a spawn made meanwhile is
            // not blocked behind the joins; threads spawned after the swap are not joined by this
            // call.
            threads.swap(threads_);
        }
        for (auto& entry : threads) entry.thread.join();
    }

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::mutex mutex_;
    std::list<Entry> threads_;
};

// State shared by the service and its task threads; the threads reach it only through weak_ptr, so
// once core_ is reset in the destructor their lock() calls fail.
struct LocalTranscriptionService::Core {
    const Backends backends;
    const std::shared_ptr<TranscriptionModelSelectionStoring> selectionStore;
    const std::shared_ptr<TranscriptionLanguageSelectionStoring> languageSelectionStore;
    // Fires when the service goes away: running downloads stop.
    std::stop_source shutdown;

    std::mutex mutex;
    std::map<TranscriptionModelID, TranscriptionModelState> states;
    std::map<TranscriptionModelID, std::shared_ptr<ModelTask>> downloadTasks;
    std::map<TranscriptionModelID, std::shared_ptr<PreparationTask>> preparationTasks;
    // The kept session with the model it was made for.
    std::optional<std::pair<TranscriptionModelID, Session>> activeSession;
    // The model most recently passed to prepareSession; a finishing preparation keeps its session
    // only while this still names its model.
    std::optional<TranscriptionModelID> activeSessionModelID;

    Core(Backends b, std::shared_ptr<TranscriptionModelSelectionStoring> s,
         std::shared_ptr<TranscriptionLanguageSelectionStoring> l)
        : backends(std::move(b)), selectionStore(std::move(s)), languageSelectionStore(std::move(l)) {}

    // Throws unsupportedModel both when the family has no entry and when its entry is null.
    std::shared_ptr<TranscriptionModelBackend> backend(TranscriptionModelID model) const {
        auto it = backends.find(model.family());
        if (it == backends.end() || !it->second) throw TranscriptionModelServiceError::unsupportedModel();
        return it->second;
    }

    void setState(TranscriptionModelID model, TranscriptionModelState state) {
        std::lock_guard lock(mutex);
        states.insert_or_assign(model, std::move(state));
    }

    // For task threads: does nothing once the service has gone away.
    static void setState(const std::weak_ptr<Core>& weak, TranscriptionModelID model, TranscriptionModelState state) {
        if (auto core = weak.lock()) core->setState(model, std::move(state));
    }

    void updateDownloadProgress(TranscriptionModelID model, double fraction) {
        std::lock_guard lock(mutex);
        auto it = states.find(model);
        if (it == states.end() || it->second.kind() != TranscriptionModelState::Kind::downloading) return;
        // For example 1.4 becomes 1.0, -0.3 becomes 0 and 0.25 is kept.
        double clamped = fraction > 0 ? std::min(fraction, 1.0) : 0.0;  // NaN gives 0 too
        it->second = TranscriptionModelState::downloading(clamped);
    }

    // The download-or-check of one model: validate present files, download when absent or not
    // valid (replacing present files), validate again.
    static void runModelTask(const std::weak_ptr<Core>& weak, TranscriptionModelBackend& backend,
                             TranscriptionModelID model, const std::shared_ptr<ProgressRelay>& relay,
                             std::stop_token stop) {
        bool present = backend.isModelDownloaded(model);
        bool valid = false;
        if (present) {
            setState(weak, model, TranscriptionModelState::validating());
            valid = backend.validateModel(model);
        }
        if (!valid) {
            // The state must be downloading from here on, since updateDownloadProgress ignores
            // fractions in any other state.
            setState(weak, model, TranscriptionModelState::downloading(0));
            try {
                backend.downloadModel(
                    model, present,
                    [weak, relay, model](double fraction) {
                        // The relay is null when a preparation thread runs the task, yet fractions
                        // still reach the model state.
                        if (relay) relay->call(fraction);
                        if (auto core = weak.lock()) core->updateDownloadProgress(model, fraction);
                    },
                    stop);
            } catch (...) {
                // A hub failure becomes a ModelDownloadFailure unless a stop was asked for; every
                // other failure is rethrown unchanged. Either way it leaves runModelTask, and
                // completeModelTask records it.
                rethrowModelDownloadFailure(model.descriptor().name, ModelDownloadAlternative::downloadAnotherModel,
                                            std::current_exception(), stop);
            }
        }
        // Runs after every path, so a model found valid by the first check is validated a second
        // time; false becomes invalidModel.
        if (!backend.validateModel(model)) throw TranscriptionModelServiceError::invalidModel();
    }

    // Runs the model task registered as `task` and publishes its outcome: the entry leaves
    // downloadTasks and the state is settled before any waiter wakes.
    static void completeModelTask(const std::weak_ptr<Core>& weak, std::shared_ptr<TranscriptionModelBackend> backend,
                                  TranscriptionModelID model, std::shared_ptr<ProgressRelay> relay,
                                  std::shared_ptr<ModelTask> task, std::stop_token stop) {
        try {
            runModelTask(weak, *backend, model, relay, stop);
        } catch (...) {
            auto error = std::current_exception();
            // State and entry are settled before fail wakes waiters, so a waiter that asks again
            // sees the failed state and starts a new task. With the service gone, only the task is
            // settled.
            if (auto core = weak.lock()) core->finishModelTask(model, task, TranscriptionModelState::failed(errorDescription(error)));
            task->fail(error);
            return;
        }
        if (auto core = weak.lock()) core->finishModelTask(model, task, TranscriptionModelState::downloaded());
        task->succeed({});
    }

    void finishModelTask(TranscriptionModelID model, const std::shared_ptr<ModelTask>& task, TranscriptionModelState state) {
        std::lock_guard lock(mutex);
        // The identity check removes only this task's own entry and leaves one registered later
        // for the same model.
        if (auto it = downloadTasks.find(model); it != downloadTasks.end() && it->second == task) downloadTasks.erase(it);
        states.insert_or_assign(model, std::move(state));
    }

    // The running model task of the model to join, or a new one registered for the caller to run.
    ModelTaskSlot joinOrStartModelTask(TranscriptionModelID model) {
        std::lock_guard lock(mutex);
        if (auto it = downloadTasks.find(model); it != downloadTasks.end()) return {it->second, nullptr, nullptr};
        // backend(model) throws before anything is registered, so an unsupported model leaves no
        // entry for later callers to wait on.
        ModelTaskSlot slot{nullptr, std::make_shared<ModelTask>(), backend(model)};
        downloadTasks.emplace(model, slot.started);
        return slot;
    }

    // On a preparation thread: joins a running download of the model, or runs one here.
    static void ensureModelAvailable(const std::weak_ptr<Core>& weak, TranscriptionModelID model, std::stop_token stop) {
        auto core = weak.lock();
        // The service is already gone; there is nothing to report progress or state to.
        if (!core) throw CancellationError();
        ModelTaskSlot slot = core->joinOrStartModelTask(model);
        // The strong reference is dropped before waiting or downloading, so this thread does not
        // keep Core alive through the download.
        core.reset();
        if (slot.running) {
            // Waits for the joined download with the service's shutdown token as its stop.
            slot.running->wait(stop);
            return;
        }
        // Runs the model task on this preparation thread, with no progress relay.
        completeModelTask(weak, slot.backend, model, nullptr, slot.started, stop);
        // completeModelTask has settled `started` before returning, so this wait only passes its
        // outcome on.
        slot.started->wait();
    }
};

LocalTranscriptionService::LocalTranscriptionService(Backends backends,
                                                     std::shared_ptr<TranscriptionModelSelectionStoring> selectionStore,
                                                     std::shared_ptr<TranscriptionLanguageSelectionStoring> languageSelectionStore)
    : core_(std::make_shared<Core>(std::move(backends), std::move(selectionStore), std::move(languageSelectionStore))),
      threads_(std::make_unique<TaskThreads>()) {}

LocalTranscriptionService::~LocalTranscriptionService() {
    // The stop is requested first, so back-end calls that watch the token can return and the later
    // joins need not wait for whole downloads.
    core_->shutdown.request_stop();
    core_.reset();  // the tasks hold the state weakly: from now on they change nothing
    threads_->joinAll();
}

std::shared_ptr<TranscriptionModelBackend> LocalTranscriptionService::backend(TranscriptionModelID model) const {
    return core_->backend(model);
}

void LocalTranscriptionService::updateDownloadProgress(TranscriptionModelID model, double fraction) {
    core_->updateDownloadProgress(model, fraction);
}

TranscriptionModelSnapshot LocalTranscriptionService::loadModels() {
    for (TranscriptionModelID model : TranscriptionModelID::allCases()) {
        {
            std::lock_guard lock(core_->mutex);
            if (core_->states.count(model)) continue;  // known states are never refreshed here
        }
        // The back end is asked with the lock released, as the service never holds it while
        // calling a back end.
        auto it = core_->backends.find(model.family());
        // Families without a back end are listed as failed rather than left out.
        TranscriptionModelState state = TranscriptionModelState::failed(TranscriptionModelServiceError::unsupportedModel().what());
        if (it != core_->backends.end() && it->second)
            state = it->second->isModelDownloaded(model) ? TranscriptionModelState::downloaded()
                                                         : TranscriptionModelState::notDownloaded();
        std::lock_guard lock(core_->mutex);
        core_->states.try_emplace(model, std::move(state));  // a download may have set it meanwhile
    }
    TranscriptionModelSnapshot snapshot;
    // The stored language goes through the selected model's resolveLanguageID before it is
    // reported.
    snapshot.selectedModelID = core_->selectionStore->loadDefaultModel();
    snapshot.selectedLanguageID =
        snapshot.selectedModelID.resolveLanguageID(core_->languageSelectionStore->loadDefaultLanguage());
    std::lock_guard lock(core_->mutex);
    // The states are copied under the lock, so the snapshot reflects a single moment.
    snapshot.states = core_->states;
    return snapshot;
}

void LocalTranscriptionService::validateModel(TranscriptionModelID model) {
    auto backend = core_->backend(model);
    if (!backend->isModelDownloaded(model)) {
        // The files are gone: say so, unless a download of them is under way.
        std::lock_guard lock(core_->mutex);
        if (!core_->downloadTasks.count(model)) core_->states.insert_or_assign(model, TranscriptionModelState::notDownloaded());
        throw TranscriptionModelServiceError::modelNotDownloaded();
    }
    // The state reads validating while the back end works, with the lock released between these
    // steps.
    core_->setState(model, TranscriptionModelState::validating());
    bool valid;
    try {
        valid = backend->validateModel(model);
    } catch (...) {
        // A throwing validation leaves a failed state carrying its description, then the error
        // goes on to the caller.
        core_->setState(model, TranscriptionModelState::failed(errorDescription(std::current_exception())));
        throw;
    }
    if (!valid) {
        core_->setState(model, TranscriptionModelState::failed(TranscriptionModelServiceError::invalidModel().what()));
        throw TranscriptionModelServiceError::invalidModel();
    }
    core_->setState(model, TranscriptionModelState::downloaded());
}

void LocalTranscriptionService::selectDefaultModel(TranscriptionModelID model) {
    // Validation comes first: a model that is absent or invalid throws here and nothing is saved.
    validateModel(model);
    core_->selectionStore->saveDefaultModel(model);
    TranscriptionLanguageID stored = core_->languageSelectionStore->loadDefaultLanguage();
    // The stored language is resolved again for the new model so that the saved pair stays
    // consistent.
    core_->languageSelectionStore->saveDefaultLanguage(model.resolveLanguageID(stored));
}

void LocalTranscriptionService::selectDefaultLanguage(const TranscriptionLanguageID& language) {
    TranscriptionModelID model = core_->selectionStore->loadDefaultModel();
    // Checked against the stored default model; an unsupported language throws and nothing is
    // saved.
    if (!model.supportedLanguageIDs().count(language)) throw TranscriptionLanguageSelectionError::unsupportedLanguage();
    core_->languageSelectionStore->saveDefaultLanguage(language);
}

void LocalTranscriptionService::downloadModel(TranscriptionModelID model, const DownloadProgressHandler& progress,
                                              std::stop_token stop) {
    // May throw unsupportedModel before anything is registered.
    auto [running, started, backend] = core_->joinOrStartModelTask(model);
    if (running) {  // joiners get no progress
        // The caller's stop ends only this wait; the joined download goes on.
        running->wait(stop);
        return;
    }
    auto relay = std::make_shared<ProgressRelay>(progress);
    try {
        threads_->spawn([weak = std::weak_ptr<Core>(core_), backend, model, relay, started,
                         shutdown = core_->shutdown.get_token()] {
            Core::completeModelTask(weak, backend, model, relay, started, shutdown);
        });
    } catch (...) {
        // No thread runs the task: it fails here, or every later request would wait on it.
        const auto error = std::current_exception();
        core_->finishModelTask(model, started, TranscriptionModelState::failed(errorDescription(error)));
        started->fail(error);
    }
    try {
        started->wait(stop);
    } catch (...) {
        // The relay is detached on both paths, so the download thread never calls `progress` after
        // this method returns or throws.
        relay->detach();
        throw;
    }
    relay->detach();
    // A last 1.0 is reported after a successful wait, even when the back end's final fraction was
    // lower.
    if (progress) progress(1.0);
}

std::shared_ptr<SpeechTranscriptionSession> LocalTranscriptionService::prepareSession(TranscriptionModelID model,
                                                                                     std::stop_token stop) {
    std::shared_ptr<PreparationTask> running, started;
    std::shared_ptr<TranscriptionModelBackend> backend;
    {
        std::lock_guard lock(core_->mutex);
        // Recorded before any early return or join, so the last request wins: if A is asked for
        // and then B, a preparation of A that finishes later hands its session to A's waiters but
        // does not replace the kept session.
        core_->activeSessionModelID = model;
        // The kept session is reused without checking the model files again.
        if (core_->activeSession && core_->activeSession->first == model) return core_->activeSession->second;
        if (auto it = core_->preparationTasks.find(model); it != core_->preparationTasks.end()) {
            running = it->second;
        } else {
            // Throws unsupportedModel before anything is registered.
            backend = core_->backend(model);
            started = std::make_shared<PreparationTask>();
            core_->preparationTasks.emplace(model, started);
        }
    }
    if (running) return running->wait(stop);  // its failure unchanged

    // Settles the task: its entry leaves preparationTasks (with `apply` run under the same lock)
    // before any waiter wakes.
    const auto finish = [started, model](const std::weak_ptr<Core>& weak, const auto& apply) {
        if (auto core = weak.lock()) {
            // Declared before the lock guard, so it is destroyed after the guard unlocks.
            Session released;  // a replaced session is let go outside the lock
            std::lock_guard lock(core->mutex);
            if (auto it = core->preparationTasks.find(model); it != core->preparationTasks.end() && it->second == started)
                core->preparationTasks.erase(it);
            apply(*core, released);
        }
    };
    try {
        threads_->spawn([weak = std::weak_ptr<Core>(core_), backend, model, started, finish,
                         shutdown = core_->shutdown.get_token()] {
            try {
                // The service went away before this thread began.
                if (weak.expired()) throw CancellationError();
                Core::ensureModelAvailable(weak, model, shutdown);
                Session session = backend->makeSession(model);
                finish(weak, [&](Core& core, Session& released) {
                    // The session is kept only when this model is still the one last asked for; a
                    // replaced session moves to `released`.
                    if (core.activeSessionModelID == model) {
                        if (core.activeSession) released = std::move(core.activeSession->second);
                        core.activeSession.emplace(model, session);
                    }
                });
                // Succeeds only after finish, so the entry is gone and the kept session set before
                // any waiter wakes.
                started->succeed(std::move(session));
            } catch (...) {
                finish(weak, [](Core&, Session&) {});
                started->fail(std::current_exception());
            }
        });
    } catch (...) {
        // No thread runs the preparation: it fails here, or every later request would wait on it.
        finish(core_, [](Core&, Session&) {});
        started->fail(std::current_exception());
    }
    try {
        return started->wait(stop);
    } catch (const CancellationError&) {
        if (stop.stop_requested()) throw;  // this caller gave up
        // A cancellation that did not come from this caller, from the service shutting down or
        // being gone, is reported as a model-preparation failure.
        throw TranscriptionFailure::modelPreparation(CancellationError().what());
    } catch (...) {
        throw TranscriptionFailure::modelPreparation(errorDescription(std::current_exception()));
    }
}

}  // namespace kestu
