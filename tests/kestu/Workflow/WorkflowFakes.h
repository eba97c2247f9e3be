// Hand-written stand-ins for the services the workflow tests do not run for real: the AI-model
// registry, the summary generator, the speech-model manager, the recorder and the transcriber.
// Each records its calls and can be told to fail or to wait.
#pragma once

#include "kestu/AI/AIProvider.h"
#include "kestu/AI/DiscussionSummaryService.h"
#include "kestu/Audio/MeetingRecording.h"
#include "kestu/Model/AIFailure.h"
#include "kestu/Model/MeetingFailure.h"
#include "kestu/Storage/MeetingRepository.h"
#include "kestu/Transcription/MeetingTranscribing.h"
#include "kestu/Transcription/TranscriptionFailure.h"
#include "kestu/Transcription/TranscriptionModelManaging.h"

#include <condition_variable>
#include <exception>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kestu::testing {

// A registry of providers, each with a model list or a failure.
class FakeRegistry final : public AIModelRegistering {
public:
    // A provider with listingFailure still answers model() for its listed models. Only models()
    // throws.
    struct Provider {
        AIProviderDescriptor descriptor;
        std::vector<AIModelDescriptor> models;
        std::optional<std::string> listingFailure;
    };

    void addProvider(const std::string& id, std::vector<std::string> models,
                     std::optional<std::string> listingFailure = std::nullopt) {
        // The descriptor's id is the given id and its name is the id plus " models"; all other
        // fields are left empty. Each model's id and name are the same string.
        Provider provider{{AIProviderID(id), id + " models", {}, {}, {}}, {}, std::move(listingFailure)};
        for (auto& model : models) provider.models.push_back({AIModelID(model), model, {}, {}});
        std::lock_guard lock(mutex_);
        providers_.push_back(std::move(provider));
    }

    std::vector<AIProviderDescriptor> providerDescriptors() override {
        std::lock_guard lock(mutex_);
        std::vector<AIProviderDescriptor> result;
        for (const auto& provider : providers_) result.push_back(provider.descriptor);
        return result;
    }

    // An unknown provider throws providerUnavailable from find; a provider set to fail throws
    // AIFailure::provider with its message.
    std::vector<AIModelDescriptor> models(const AIProviderID& id) override {
        std::lock_guard lock(mutex_);
        const Provider& provider = find(id);
        if (provider.listingFailure) throw AIFailure::provider(*provider.listingFailure);
        return provider.models;
    }

    // Describes a listed model (also of a provider whose listing fails) and fails for any other.
    AIModelDescriptor model(const AIProviderID& providerID, const AIModelID& modelID) override {
        std::lock_guard lock(mutex_);
        // The lookup is logged before the search, so lookups that then throw are logged too.
        lookups_.push_back({providerID, modelID});
        for (const auto& model : find(providerID).models) {
            if (model.id == modelID) return model;
        }
        throw AIFailure::modelUnavailable(modelID);
    }

    std::vector<AIModelSelection> lookups() const {
        std::lock_guard lock(mutex_);
        return lookups_;
    }

private:
    // Callers must already hold mutex_, as every caller here does.
    const Provider& find(const AIProviderID& id) const {
        for (const auto& provider : providers_) {
            if (provider.descriptor.id == id) return provider;
        }
        throw AIFailure::providerUnavailable(id);
    }

    // mutable so the const lookups() can lock it.
    mutable std::mutex mutex_;
    std::vector<Provider> providers_;
    std::vector<AIModelSelection> lookups_;
};

// The calls a fake received, readable from the test thread.
template <class Call>
class CallLog {
public:
    void add(Call call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // A copy is returned, so the test can read it while fake calls on other threads keep
    // appending.
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

// Holds callers until it is opened, and counts the callers that reached it.
class Gate {
public:
    // Gates start open, so fakes pass straight through unless a test closes them first.
    explicit Gate(bool open = true) : open_(open) {}

    // The arrival is counted even when the gate is open, and arrivals never reset. Tests wait
    // either for a total or for one more than an earlier reading.
    void pass() {
        std::unique_lock lock(mutex_);
        ++arrivals_;
        changed_.notify_all();
        // The predicate also covers spurious wake-ups and a gate opened before this caller began
        // waiting.
        changed_.wait(lock, [&] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Closing does not notify because nothing waits for a close. It only holds callers that arrive
    // later.
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    int arrivals() const {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool open_;
    int arrivals_ = 0;
};

// A recorder that captures nothing: it keeps the interruption handler so a test can interrupt.
class FakeRecorder final : public MeetingRecording {
public:
    // A start failure is thrown after the start is counted and before the handler is kept.
    std::optional<MeetingFailure> startFailure;
    std::optional<MeetingFailure> stopFailure;
    // The result a successful stop returns: 42.5 seconds and the asset name.
    MeetingRecordingResult result{42.5, "recording.m4a"};
    // What a failed stop kept of the audio.
    std::optional<MeetingRecordingResult> kept;
    Gate stopGate;

    void start(const MeetingID&, InterruptionHandler onInterruption) override {
        std::lock_guard lock(mutex_);
        ++starts_;
        if (startFailure) throw *startFailure;
        handler_ = std::move(onInterruption);
    }

    MeetingRecordingResult stop(const MeetingID&) override {
        {
            std::lock_guard lock(mutex_);
            // The stop is counted before the gate, so stops() already includes a caller held
            // there.
            ++stops_;
        }
        // The gate is passed outside mutex_, so a held stop does not block stops(), interrupt() or
        // other calls on the recorder.
        stopGate.pass();
        if (stopFailure) throw *stopFailure;
        return result;
    }

    // The kept audio is reported only while stops are set to fail.
    std::optional<MeetingRecordingResult> keptRecording(const MeetingID&) override { return stopFailure ? kept : std::nullopt; }

    // Reports an interruption as the capture thread would.
    void interrupt(const std::string& reason) {
        InterruptionHandler handler;
        {
            std::lock_guard lock(mutex_);
            // The handler is copied under the lock and called outside it, so it can call back into
            // the recorder without deadlock.
            handler = handler_;
        }
        handler(reason);
    }

    int starts() const {
        std::lock_guard lock(mutex_);
        return starts_;
    }
    int stops() const {
        std::lock_guard lock(mutex_);
        return stops_;
    }
    // Drops the handler (which holds the use case that started the recording).
    void forgetHandler() {
        std::lock_guard lock(mutex_);
        handler_ = nullptr;
    }

private:
    mutable std::mutex mutex_;
    int starts_ = 0;
    int stops_ = 0;
    InterruptionHandler handler_;
};

// A transcriber that reports the three stages and returns a fixed transcript, or fails.
class FakeTranscriber final : public MeetingTranscribing {
public:
    // The model and language recorded are the ones the meeting had chosen when transcription
    // started.
    struct Call {
        MeetingID meetingID;
        TranscriptionModelID model;
        TranscriptionLanguageID language;
    };

    Transcript transcript;
    std::exception_ptr failure;
    Gate gate;

    // A one-turn, one-word transcript by speaker 1, which tests compare against and may edit
    // before transcribing.
    FakeTranscriber() {
        TranscriptTurn turn;
        turn.id = UUID::random();
        turn.speakerID = SpeakerID{1};
        turn.endTime = 1;
        AttributedWord word;
        word.word.text = "Hello";
        word.word.endTime = 0.5;
        word.attributions.push_back(SpeakerAttribution{SpeakerID{1}, 0.5});
        turn.words.push_back(word);
        transcript.turns.push_back(turn);
    }

    Transcript transcribe(const Meeting& meeting, const TranscriptionProgressHandler& progress,
                          std::stop_token) override {
        log_.add({meeting.id(), meeting.transcriptionModelID(), meeting.transcriptionLanguageID()});
        // Preparing is reported before the gate, so a held transcription has made exactly one
        // progress report and its call is already logged.
        progress(TranscriptionProgress::preparing);
        gate.pass();
        // A failure is rethrown after the gate, so processing and assembling are reported only on
        // success. The stop token is not checked.
        if (failure) std::rethrow_exception(failure);
        progress(TranscriptionProgress::processing);
        progress(TranscriptionProgress::assembling);
        return transcript;
    }

    std::vector<Call> calls() const { return log_.calls(); }

private:
    CallLog<Call> log_;
};

// A summary generator that answers with a fixed summary, or fails.
class FakeSummaryGenerator final : public DiscussionSummaryGenerating {
public:
    struct Call {
        SpeakerNames speakerNames;
        AIModelSelection selection;
    };

    std::exception_ptr failure;
    Gate gate;

    DiscussionSummary generateSummary(const Transcript&, const SpeakerNames& speakerNames,
                                      const AIProviderID& providerID, const AIModelID& modelID) override {
        // The call is logged before the gate and the failure, so refused or held generations are
        // still logged.
        log_.add({speakerNames, {providerID, modelID}});
        gate.pass();
        if (failure) std::rethrow_exception(failure);
        DiscussionSummary summary;
        summary.overview = "We agreed.";
        summary.decisions = {"Ship on Friday"};
        summary.generatedAt = Date(1772361000);
        // The provider and model in the summary echo the arguments; the other fields are fixed.
        summary.providerID = providerID.rawValue;
        summary.modelID = modelID.rawValue;
        return summary;
    }

    std::vector<Call> calls() const { return log_.calls(); }

private:
    CallLog<Call> log_;
};

// A speech-model manager for which only some models are downloaded.
class FakeModelManager final : public TranscriptionModelManaging {
public:
    std::set<TranscriptionModelID::Value> downloaded;
    Gate validateGate;

    TranscriptionModelSnapshot loadModels() override { return {}; }
    // Each validation passes the gate first. Models not in downloaded then throw
    // modelNotDownloaded.
    void validateModel(TranscriptionModelID model) override {
        validateGate.pass();
        if (!downloaded.contains(model)) throw TranscriptionModelServiceError::modelNotDownloaded();
    }
    // Selection and download do nothing, and loadModels returns an empty snapshot.
    void selectDefaultModel(TranscriptionModelID) override {}
    void selectDefaultLanguage(const TranscriptionLanguageID&) override {}
    void downloadModel(TranscriptionModelID, const DownloadProgressHandler&, std::stop_token) override {}
};

// The real repository with faults on demand: a hook may throw before a save or a fetch reaches
// the database.
class FaultyRepository final : public MeetingRepository {
public:
    using Hook = std::function<void(const MeetingID&)>;

    explicit FaultyRepository(std::shared_ptr<MeetingRepository> inner) : inner_(std::move(inner)) {}

    // Hooks are replaced under the mutex, and an empty hook turns the fault off.
    void beforeSave(Hook hook) { set(saveHook_, std::move(hook)); }
    void beforeFetch(Hook hook) { set(fetchHook_, std::move(hook)); }
    void beforeDelete(Hook hook) { set(deleteHook_, std::move(hook)); }
    // Counts save attempts, including those the hook rejects, since the count is taken before the
    // hook runs.
    int saves() const {
        std::lock_guard lock(mutex_);
        return saves_;
    }

    LiveListSubscription observeMeetings(MeetingsHandler onMeetings, FailureHandler onFailure) override {
        return inner_->observeMeetings(std::move(onMeetings), std::move(onFailure));
    }
    // Only fetchMeeting, saveMeeting and deleteMeeting run hooks. Every other call goes straight
    // to the inner repository, uncounted.
    std::vector<Meeting> fetchInterruptedMeetings() override { return inner_->fetchInterruptedMeetings(); }
    std::optional<Meeting> fetchMeeting(const MeetingID& id) override {
        run(fetchHook_, id);
        return inner_->fetchMeeting(id);
    }
    void saveMeeting(const Meeting& meeting) override {
        {
            std::lock_guard lock(mutex_);
            ++saves_;
        }
        // A throwing hook stops the save before it reaches the inner repository, so the stored
        // meeting keeps its previous state.
        run(saveHook_, meeting.id());
        inner_->saveMeeting(meeting);
    }
    void deleteMeeting(const MeetingID& id) override {
        run(deleteHook_, id);
        inner_->deleteMeeting(id);
    }
    LiveListSubscription observePeople(PeopleHandler onPeople, FailureHandler onFailure) override {
        return inner_->observePeople(std::move(onPeople), std::move(onFailure));
    }
    std::vector<Person> fetchPeople() override { return inner_->fetchPeople(); }
    Person addPerson(const std::string& name) override { return inner_->addPerson(name); }
    Person renamePerson(const PersonID& id, const std::string& name) override { return inner_->renamePerson(id, name); }
    void deletePerson(const PersonID& id) override { inner_->deletePerson(id); }
    Meeting assignPersonToUnknownTurn(const MeetingID& meetingID, const UUID& turnID,
                                      const PersonID& personID) override {
        return inner_->assignPersonToUnknownTurn(meetingID, turnID, personID);
    }
    Meeting assignPerson(const MeetingID& meetingID, SpeakerID speakerID,
                         const std::optional<PersonID>& personID) override {
        return inner_->assignPerson(meetingID, speakerID, personID);
    }
    std::pair<Person, Meeting> addPersonAndAssign(const MeetingID& meetingID, SpeakerID speakerID,
                                                  const std::string& name) override {
        return inner_->addPersonAndAssign(meetingID, speakerID, name);
    }
    std::pair<Person, Meeting> addPersonAndAssignToUnknownTurn(const MeetingID& meetingID, const UUID& turnID,
                                                               const std::string& name) override {
        return inner_->addPersonAndAssignToUnknownTurn(meetingID, turnID, name);
    }

private:
    void set(Hook& slot, Hook hook) {
        std::lock_guard lock(mutex_);
        slot = std::move(hook);
    }
    // The hook is copied under the lock and called outside it, so a hook may replace hooks, and
    // concurrent callers each run the hook they read.
    void run(const Hook& slot, const MeetingID& id) {
        Hook hook;
        {
            std::lock_guard lock(mutex_);
            hook = slot;
        }
        if (hook) hook(id);
    }

    std::shared_ptr<MeetingRepository> inner_;
    mutable std::mutex mutex_;
    Hook saveHook_, fetchHook_, deleteHook_;
    int saves_ = 0;
};

} // namespace kestu::testing
