/*
 * Keeps the library's screen state: meetings, people, the selection and the per-meeting flags for
 * summaries, transcription and configuration changes, mirrored into two list models and Qt change
 * signals. Use cases run on the view model's own thread pool through run, and their success or
 * failure handlers write the results back into that state. load must come first: it recovers
 * interrupted meetings, then subscribes to meetings, and only after the first list does it
 * subscribe to people and load the model lists. Live lists reach the GUI thread through Mailboxes
 * that collapse many deliveries into one posted event. Every setter that affects derived state
 * ends in updateQueries, which refreshes the cached queries and each row's extras.
 */
#include "kestu/Workflow/MeetingLibraryViewModel.h"

#include "kestu/Model/FailureWrapping.h"
#include "kestu/Model/PersonFailure.h"
#include "kestu/Model/UnicodeText.h"
#include "kestu/Workflow/AsyncWork.h"

#include <QMetaObject>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace kestu {

// The newest undelivered value of a live list, handed from the repository's thread to the GUI
// thread. At most one event is posted for any number of deliveries before the GUI takes them.
template <class T>
struct MeetingLibraryViewModel::Mailbox {
    // Guards value, failure, posted and changedIDs, which the repository's thread writes and the
    // GUI thread takes.
    std::mutex mutex;
    // Only the newest list survives: a put before the GUI takes the previous one overwrites it.
    std::optional<T> value;
    // Kept apart from the value, so a take can return both a last list and a failure that followed
    // it.
    std::optional<std::string> failure;
    // True from the moment an event is posted until the GUI thread takes the contents. For
    // example, three puts before a take post one event, and the take sees the third value.
    bool posted = false;
    // Meetings only: the ids whose content changed since the list the GUI thread took last, and
    // the content fingerprints of the last list delivered (used on the repository's thread only).
    std::unordered_set<MeetingID> changedIDs;
    // Not under the mutex: only the repository's thread reads and writes it, one delivery at a
    // time.
    std::unordered_map<MeetingID, std::uint64_t> fingerprints;

    // True when the caller has to post the event.
    bool put(const T& newValue) {
        std::lock_guard lock(mutex);
        value = newValue;
        // Returns true only on the false-to-true change of posted, so the first put after a take
        // is the only one that posts.
        return !std::exchange(posted, true);
    }
    bool putFailure(std::string text) {
        std::lock_guard lock(mutex);
        failure = std::move(text);
        // Shares the posted flag with put, so a failure arriving while a list is still waiting
        // does not post a second event.
        return !std::exchange(posted, true);
    }
    void take(std::optional<T>& newValue, std::optional<std::string>& newFailure) {
        std::lock_guard lock(mutex);
        newValue = std::exchange(value, std::nullopt);
        newFailure = std::exchange(failure, std::nullopt);
        // Clearing posted under the lock means the next put, even one racing this take, posts a
        // fresh event.
        posted = false;
    }
};

namespace {

// A 64-bit fingerprint of every field of a meeting, so that the GUI thread compares only the
// meetings whose fingerprint changed: comparing a large library word by word takes far longer
// than the repository takes to deliver it.
class Fingerprint {
public:
    // Each value is mixed into the running hash, so the order of the adds counts as well as the
    // values themselves.
    void add(std::uint64_t value) {
        hash_ ^= value + 0x9E3779B97F4A7C15ull + (hash_ << 6) + (hash_ >> 2);
        hash_ *= 0xFF51AFD7ED558CCDull;
    }
    // 0.0 and -0.0 compare equal but differ in their bits; mapping any zero to 0.0 gives both the
    // same fingerprint.
    void add(double value) { add(std::bit_cast<std::uint64_t>(value == 0 ? 0.0 : value)); }
    void add(bool value) { add(std::uint64_t{value ? 1u : 2u}); }
    void add(std::string_view text) {
        // The length goes in as well as the text's hash, so two texts must agree on both to
        // collide.
        add(std::uint64_t{text.size()});
        add(std::uint64_t{std::hash<std::string_view>{}(text)});
    }
    template <class T>
    void add(const std::optional<T>& value) {
        // The presence flag goes in first, so an absent optional and a present empty one differ.
        // For example, nullopt adds only false, while an empty text adds true, a length of 0 and
        // that text's hash.
        add(value.has_value());
        if (value) add(*value);
    }
    void add(const std::string& text) { add(std::string_view(text)); }
    void add(Date date) { add(date.timeIntervalSince1970()); }
    void add(const UUID& id) {
        // Every byte of the id is mixed in, one at a time.
        for (std::uint8_t byte : id.bytes()) add(std::uint64_t{byte});
    }
    void add(SpeakerID id) { add(static_cast<std::uint64_t>(id.rawValue)); }
    void add(const Transcript& transcript) {
        // Each list's size precedes its items, so a word moving from one turn to the next changes
        // the fingerprint even when the words themselves stay the same.
        add(std::uint64_t{transcript.turns.size()});
        for (const TranscriptTurn& turn : transcript.turns) {
            add(turn.id);
            add(turn.speakerID);
            add(turn.startTime);
            add(turn.endTime);
            add(std::uint64_t{turn.words.size()});
            for (const AttributedWord& word : turn.words) {
                add(word.word.text);
                add(word.word.startTime);
                add(word.word.endTime);
                add(std::uint64_t{word.attributions.size()});
                for (const SpeakerAttribution& attribution : word.attributions) {
                    add(attribution.speakerID);
                    add(attribution.overlapDuration);
                }
            }
        }
    }
    void add(const DiscussionSummary& summary) {
        add(summary.overview);
        // Key points and decisions each add their own size first, so an item moving from one list
        // to the other changes the fingerprint.
        for (const auto* list : {&summary.keyPoints, &summary.decisions}) {
            add(std::uint64_t{list->size()});
            for (const auto& item : *list) add(item);
        }
        add(std::uint64_t{summary.actionItems.size()});
        for (const auto& item : summary.actionItems) {
            add(item.id);
            add(item.task);
            add(item.assignee);
            add(item.dueDate);
        }
        add(summary.generatedAt);
        add(summary.providerID);
        add(summary.modelID);
    }
    // Canonically equal texts count as different here: they are then compared exactly.
    void add(const TranscriptionLanguageID& language) { add(language.rawValue); }
    void add(TranscriptionModelID model) { add(std::uint64_t{static_cast<unsigned>(model)}); }
    void add(const AIModelSelection& selection) {
        add(selection.providerID.rawValue);
        add(selection.modelID.rawValue);
    }

    std::uint64_t value() const { return hash_; }

private:
    std::uint64_t hash_ = 0xCBF29CE484222325ull;
};

// Covers every stored field of the meeting, the speaker assignments included, each in a fixed
// order.
std::uint64_t fingerprint(const Meeting& meeting) {
    Fingerprint f;
    f.add(meeting.id().rawValue);
    f.add(meeting.title());
    f.add(meeting.startedAt());
    f.add(meeting.endedAt());
    f.add(meeting.duration());
    // The status goes in as its underlying number.
    f.add(std::uint64_t{static_cast<unsigned>(meeting.status())});
    f.add(meeting.recordingAssetName());
    f.add(meeting.transcript());
    f.add(meeting.summary());
    f.add(meeting.failureMessage());
    f.add(meeting.transcriptionModelID());
    f.add(meeting.transcriptionLanguageID());
    f.add(meeting.transcriptModelID());
    f.add(meeting.transcriptLanguageID());
    f.add(meeting.summaryModelSelection());
    f.add(std::uint64_t{meeting.speakerAssignments().size()});
    for (const auto& assignment : meeting.speakerAssignments()) {
        f.add(assignment.speakerID);
        f.add(assignment.personID.rawValue);
    }
    return f.value();
}

} // namespace

namespace {

// A pool still running use cases when its view model goes: the work finishes in the background
// (a stop or a summary must still end its workflow operation) and the pool is deleted at exit.
class RetiredPools {
public:
    // Runs at process exit, because the only instance is a function-local static, and waits for
    // every retired pool's work to finish there.
    ~RetiredPools() {
        for (auto& pool : pools_) pool->waitForDone();
    }
    void add(std::unique_ptr<QThreadPool> pool) {
        // Adds happen under the lock; the exit-time wait walks the list without it.
        std::lock_guard lock(mutex_);
        pools_.push_back(std::move(pool));
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<QThreadPool>> pools_;
};

void retire(std::unique_ptr<QThreadPool> pool) {
    // A null pool, or one whose work has already ended (waitForDone with a zero timeout returns
    // true), is simply destroyed when the pointer leaves this function.
    if (!pool || pool->waitForDone(0)) return;
    // Created on the first retirement that still has running work.
    static RetiredPools retired;
    retired.add(std::move(pool));
}

MeetingLibraryViewModel::Stage stageOf(const std::optional<TranscriptionProgress>& progress) {
    // No progress maps to None; the final return below covers any value outside the three listed
    // cases.
    if (!progress) return MeetingLibraryViewModel::Stage::None;
    switch (*progress) {
    case TranscriptionProgress::preparing: return MeetingLibraryViewModel::Stage::Preparing;
    case TranscriptionProgress::processing: return MeetingLibraryViewModel::Stage::Processing;
    case TranscriptionProgress::assembling: return MeetingLibraryViewModel::Stage::Assembling;
    }
    return MeetingLibraryViewModel::Stage::None;
}

QStringList sortedIDs(const std::set<MeetingID>& ids) {
    QStringList list;
    for (const auto& id : ids) list << toQString(id);
    // Sorted as text, so QML always gets the same order for the same set.
    list.sort();
    return list;
}

QVariantMap textsByMeeting(const std::map<MeetingID, std::string>& texts) {
    QVariantMap map;
    // Keys are the meeting ids as text, ready for lookup from QML.
    for (const auto& [id, text] : texts) map.insert(toQString(id), toQString(text));
    return map;
}

QVariantMap modelMap(const AIModelDescriptor& model) {
    // Absent details or context size become an undefined QVariant rather than an empty value.
    return {{"id", toQString(model.id.rawValue)},
            {"name", toQString(model.name)},
            {"details", model.details ? QVariant(toQString(*model.details)) : QVariant()},
            {"contextWindowTokens",
             model.contextWindowTokens ? QVariant::fromValue<qint64>(*model.contextWindowTokens) : QVariant()}};
}

QVariant optionalText(const std::optional<std::string>& text) {
    return text ? QVariant(toQString(*text)) : QVariant();
}

template <class T>
bool assign(T& field, T value) {
    // Returns whether the field changed, so that callers emit a signal only on a real change. For
    // example, assigning 3.0 to a field that already holds 3.0 returns false and leaves it as it
    // is.
    if (field == value) return false;
    field = std::move(value);
    return true;
}

template <class Set>
void includeOrExclude(Set& ids, const MeetingID& id, bool included) {
    // Inserting an id that is present, or erasing one that is absent, leaves the set unchanged.
    if (included) {
        ids.insert(id);
    } else {
        ids.erase(id);
    }
}

template <class Map>
void putOrErase(Map& texts, const MeetingID& id, std::optional<std::string> text) {
    // A present text replaces any earlier one for the meeting; an absent one removes the entry.
    if (text) {
        texts[id] = std::move(*text);
    } else {
        texts.erase(id);
    }
}

} // namespace

MeetingLibraryViewModel::MeetingLibraryViewModel(Dependencies dependencies, std::shared_ptr<LibraryClock> clock,
                                                 std::shared_ptr<AnalyticsCapturing> analytics, QObject* parent)
    : QObject(parent), dependencies_(std::move(dependencies)), clock_(clock ? std::move(clock) : systemLibraryClock()),
      analytics_(std::move(analytics)), pool_(std::make_unique<QThreadPool>()),
      meetingsModel_(new MeetingListModel(this)), peopleModel_(new PersonListModel(this)) {
    // Several use cases run at once: a long transcription must not hold back a rename.
    pool_->setMaxThreadCount(std::max(4, QThread::idealThreadCount()));
    // Each meeting row shows whether it can be deleted and who speaks in it; these are recomputed
    // from the view model's state whenever updateRowQueries runs.
    meetingsModel_->setExtraProvider([this](const Meeting& meeting) {
        return MeetingRowExtra{canDeleteMeeting(meeting), peopleInMeeting(meeting)};
    });
    // A person's row shows how many meetings assign them to at least one speaker.
    peopleModel_->setExtraProvider([this](const Person& person) { return assignedMeetingCount(person.id()); });
}

// The subscriptions are cancelled first so that no more lists are posted, then both timers are
// dropped, and the pool is retired instead of waited on, so that work still running does not block
// destruction.
MeetingLibraryViewModel::~MeetingLibraryViewModel() {
    meetingsSubscription_.cancel();
    peopleSubscription_.cancel();
    recordingTimer_.reset();
    playbackTimer_.reset();
    retire(std::move(pool_));
}

PendingOperation* MeetingLibraryViewModel::newOperation() { return new PendingOperation(this); }

template <class Work, class OnSuccess, class OnFailure>
void MeetingLibraryViewModel::run(Work work, OnSuccess onSuccess, OnFailure onFailure) {
    runAsync(*pool_, this, std::move(work), std::move(onSuccess), std::move(onFailure));
}

void MeetingLibraryViewModel::record(const char* eventName) {
    // Without an injected recorder, events go to the shared one.
    const std::shared_ptr<AnalyticsCapturing> analytics = analytics_ ? analytics_ : sharedAnalytics();
    analytics->capture(eventName);
}

// Returns meetings_.size() when the id is absent; every caller compares the result against that
// size.
std::size_t MeetingLibraryViewModel::indexOfMeeting(const MeetingID& id) const {
    for (std::size_t i = 0; i < meetings_.size(); ++i) {
        if (meetings_[i].id() == id) return i;
    }
    return meetings_.size();
}

// --- Observed fields ----------------------------------------------------------------------

void MeetingLibraryViewModel::setMeetings(std::vector<Meeting> meetings,
                                          const std::unordered_set<MeetingID>* changedIDs) {
    // An incremental sync only happens when this list comes from the stream and the list before it
    // did too. After a local-only list, the model no longer matches the stream's last list, so
    // every row is compared.
    bool changed = false;
    if (changedIDs && meetingsFollowStream_) {
        changed = meetingsModel_->sync(meetings, [&](const MeetingID& id) {
            // Rows edited locally since the last stream list are compared as well. The stream's
            // fingerprints know nothing of local edits, so such a row may differ from the model
            // even though its fingerprint did not change.
            return changedIDs->contains(id) || locallyChanged_.contains(id);
        });
    } else {
        changed = meetingsModel_->sync(meetings);
    }
    // A list without a change set, such as one after a delete, makes the next stream delivery
    // compare every row.
    meetingsFollowStream_ = changedIDs != nullptr;
    // Every row now matches this list, so no local edit needs to be remembered.
    locallyChanged_.clear();
    // A large library takes long to free (every word of every transcript): not on this thread.
    pool_->start([previous = std::exchange(meetings_, std::move(meetings))]() mutable { previous.clear(); });
    if (!changed) return;
    emit meetingsChanged();
    updateQueries();
}

void MeetingLibraryViewModel::replaceMeetingAt(std::size_t index, const Meeting& meeting) {
    // Marks the row so that the next stream list compares it in full.
    locallyChanged_.insert(meeting.id());
    meetings_[index] = meeting;
    meetingsModel_->replace(static_cast<int>(index), meeting);
    emit meetingsChanged();
    updateQueries();
}

void MeetingLibraryViewModel::setPeople(std::vector<Person> people) {
    // The model is synced before people_ is replaced, while the model still holds the previous
    // rows.
    const bool changed = peopleModel_->sync(people);
    people_ = std::move(people);
    if (!changed) return;
    emit peopleChanged();
    updateQueries();
}

void MeetingLibraryViewModel::setSelectedMeetingID(std::optional<MeetingID> id) {
    // Only the id is stored here; callers that need the player, timers and title to follow call
    // refreshSelection themselves.
    if (!assign(selectedMeetingID_, std::move(id))) return;
    emit selectedMeetingIDChanged();
    updateQueries();
}

void MeetingLibraryViewModel::setRenameTitle(std::string title) {
    if (assign(renameTitle_, std::move(title))) emit renameTitleChanged();
}

void MeetingLibraryViewModel::setRecordingElapsed(double seconds) {
    if (assign(recordingElapsed_, seconds)) emit recordingElapsedChanged();
}

void MeetingLibraryViewModel::setTranscriptionProgress(std::optional<TranscriptionProgress> stage) {
    if (assign(transcriptionProgress_, stage)) emit transcriptionProgressChanged();
}

void MeetingLibraryViewModel::setRetranscribingMeetingID(std::optional<MeetingID> id) {
    if (!assign(retranscribingMeetingID_, std::move(id))) return;
    emit retranscribingMeetingIDChanged();
    updateQueries();
}

void MeetingLibraryViewModel::setRetranscriptionProgress(std::optional<TranscriptionProgress> stage) {
    if (assign(retranscriptionProgress_, stage)) emit retranscriptionProgressChanged();
}

void MeetingLibraryViewModel::setTranscriptionErrors(std::map<MeetingID, std::string> errors) {
    if (assign(transcriptionErrors_, std::move(errors))) emit transcriptionErrorsChanged();
}

// Adding or removing one entry is an in-place change of the map: it always signals.
void MeetingLibraryViewModel::setTranscriptionError(const MeetingID& id, std::optional<std::string> text) {
    // Only the one meeting's entry changes; the others stay.
    putOrErase(transcriptionErrors_, id, std::move(text));
    emit transcriptionErrorsChanged();
}

void MeetingLibraryViewModel::setSelectingTranscriptionConfiguration(const MeetingID& id, bool selecting) {
    // Also recomputes queries, because a meeting under configuration cannot be deleted.
    includeOrExclude(selectingTranscriptionConfigurationMeetingIDs_, id, selecting);
    emit selectingTranscriptionConfigurationMeetingIDsChanged();
    updateQueries();
}

void MeetingLibraryViewModel::setTranscriptionModels(TranscriptionModelSnapshot snapshot) {
    if (assign(transcriptionModels_, std::move(snapshot))) emit transcriptionModelsChanged();
}

void MeetingLibraryViewModel::setPlayback(MeetingPlaybackSnapshot snapshot) {
    // The whole snapshot is compared, so a new position alone is enough to signal.
    if (assign(playback_, snapshot)) emit playbackChanged();
}

void MeetingLibraryViewModel::setSummarizing(const MeetingID& id, bool summarizing) {
    // Also recomputes queries, because a meeting being summarised cannot be deleted.
    includeOrExclude(summarizingMeetingIDs_, id, summarizing);
    emit summarizingMeetingIDsChanged();
    updateQueries();
}

void MeetingLibraryViewModel::setSummaryErrors(std::map<MeetingID, std::string> errors) {
    if (assign(summaryErrors_, std::move(errors))) emit summaryErrorsChanged();
}

void MeetingLibraryViewModel::setSummaryError(const MeetingID& id, std::optional<std::string> text) {
    putOrErase(summaryErrors_, id, std::move(text));
    emit summaryErrorsChanged();
}

void MeetingLibraryViewModel::setAIModels(const AIModelsSnapshot& snapshot) {
    // The three parts are compared and signalled each on its own.
    if (assign(aiProviders_, snapshot.providers)) emit aiProvidersChanged();
    if (assign(aiModels_, snapshot.models)) emit aiModelsChanged();
    if (assign(aiModelErrors_, snapshot.errors)) emit aiModelErrorsChanged();
}

void MeetingLibraryViewModel::setErrorMessage(std::optional<std::string> message) {
    if (assign(errorMessage_, std::move(message))) emit errorMessageChanged();
}

void MeetingLibraryViewModel::updateQueries() {
    // Each cached query is recomputed and signals only when its value changed.
    if (assign(hasRecordingMeetingCache_, hasRecordingMeeting())) emit hasRecordingMeetingChanged();
    if (assign(isBusyCache_, isBusy())) emit isBusyChanged();
    if (assign(selectedMeetingCache_, selectedMeeting())) emit selectedMeetingChanged();
    if (assign(canDeleteSelectedMeetingCache_, canDeleteSelectedMeeting())) emit canDeleteSelectedMeetingChanged();
    // With no selected meeting, the selected people become an empty list.
    std::vector<Person> selectedPeople = selectedMeetingCache_ ? peopleInMeeting(*selectedMeetingCache_)
                                                               : std::vector<Person>{};
    if (assign(peopleInSelectedMeetingCache_, std::move(selectedPeople))) emit peopleInSelectedMeetingChanged();
    // Row extras are refreshed on every call, whether or not any cache changed.
    updateRowQueries();
}

void MeetingLibraryViewModel::updateRowQueries() {
    meetingsModel_->refreshExtras();
    peopleModel_->refreshExtras();
}

// --- Queries ------------------------------------------------------------------------------

std::optional<Meeting> MeetingLibraryViewModel::selectedMeeting() const {
    if (!selectedMeetingID_) return std::nullopt;
    const std::size_t index = indexOfMeeting(*selectedMeetingID_);
    // A selection whose meeting has left the list counts as no selection.
    if (index == meetings_.size()) return std::nullopt;
    return meetings_[index];
}

bool MeetingLibraryViewModel::hasRecordingMeeting() const {
    return std::any_of(meetings_.begin(), meetings_.end(),
                       [](const Meeting& meeting) { return meeting.status() == MeetingStatus::recording; });
}

bool MeetingLibraryViewModel::isBusy() const {
    const bool inProgress = std::any_of(meetings_.begin(), meetings_.end(),
                                        [](const Meeting& meeting) { return meeting.status().isInProgress(); });
    // A retranscription counts as busy even though its meeting is not in progress.
    return inProgress || retranscribingMeetingID_.has_value();
}

bool MeetingLibraryViewModel::canDeleteMeeting(const Meeting& meeting) const {
    // A meeting cannot be deleted while it is in progress, being summarised, being retranscribed
    // or having its configuration changed.
    if (meeting.status().isInProgress()) return false;
    if (summarizingMeetingIDs_.contains(meeting.id())) return false;
    if (retranscribingMeetingID_ == meeting.id()) return false;
    return !selectingTranscriptionConfigurationMeetingIDs_.contains(meeting.id());
}

bool MeetingLibraryViewModel::canDeleteSelectedMeeting() const {
    const std::optional<Meeting> meeting = selectedMeeting();
    return meeting && canDeleteMeeting(*meeting);
}

std::vector<Person> MeetingLibraryViewModel::peopleInMeeting(const Meeting& meeting) const {
    std::vector<Person> result;
    // A meeting without assignments gets an empty list without people_ being indexed.
    if (meeting.speakerAssignments().empty()) return result;
    std::unordered_map<PersonID, const Person*> lookup;
    for (const Person& person : people_) lookup.emplace(person.id(), &person);
    std::vector<SpeakerAssignment> assignments = meeting.speakerAssignments();
    // Sorting by speaker makes the people follow speaker order. For example, speaker 2 to A,
    // speaker 1 to B and speaker 3 to A gives B, then A.
    sortSpeakerAssignmentsBySpeaker(assignments);
    std::unordered_set<PersonID> seen;
    for (const SpeakerAssignment& assignment : assignments) {
        // A person assigned to several speakers appears once, at their first speaker.
        if (!seen.insert(assignment.personID).second) continue;
        // Assignments to a person who is not in people_ are skipped.
        if (const auto found = lookup.find(assignment.personID); found != lookup.end()) {
            result.push_back(*found->second);
        }
    }
    return result;
}

int MeetingLibraryViewModel::assignedMeetingCount(const PersonID& id) const {
    // A meeting counts once, however many of its speakers the person holds.
    return static_cast<int>(std::count_if(meetings_.begin(), meetings_.end(), [&](const Meeting& meeting) {
        const auto& assignments = meeting.speakerAssignments();
        return std::any_of(assignments.begin(), assignments.end(),
                           [&](const SpeakerAssignment& assignment) { return assignment.personID == id; });
    }));
}

// --- Loading and the live lists -------------------------------------------------------------

PendingOperation* MeetingLibraryViewModel::load() {
    PendingOperation* operation = newOperation();
    // Every call after the first succeeds at once; only the first starts loading.
    if (hasStartedLoading_) {
        operation->succeed();
        return operation;
    }
    hasStartedLoading_ = true;
    awaitingFirstMeetings_ = true;
    loadOperation_ = operation;
    // Meetings are observed whether recovery succeeds or fails; a failure only shows its message
    // first.
    run([recover = dependencies_.recoverInterruptedMeetings] { recover->execute(); },
        [this] { observeMeetingsAfterRecovery(); },
        [this](std::exception_ptr error) {
            setErrorMessage(errorDescription(error));
            observeMeetingsAfterRecovery();
        });
    return operation;
}

void MeetingLibraryViewModel::observeMeetingsAfterRecovery() {
    // Each subscription gets a mailbox of its own, so events posted for an earlier one are
    // recognised and dropped.
    auto mailbox = std::make_shared<Mailbox<std::vector<Meeting>>>();
    meetingsMailbox_ = mailbox;
    const QPointer<MeetingLibraryViewModel> self(this);
    auto deliver = [self, mailbox] {
        postTo(self, [mailbox](MeetingLibraryViewModel* viewModel) {
            // A replaced or reset mailbox makes this event a no-op.
            if (viewModel->meetingsMailbox_ == mailbox) viewModel->receiveMeetings();
        });
    };
    meetingsSubscription_ = dependencies_.observeMeetings->execute(
        [mailbox, deliver](const std::vector<Meeting>& meetings) {
            // On the repository's thread, one delivery at a time: note what changed.
            std::unordered_map<MeetingID, std::uint64_t> fingerprints;
            // Fingerprints are computed outside the lock, on the repository's thread.
            fingerprints.reserve(meetings.size());
            std::vector<MeetingID> changed;
            for (const Meeting& meeting : meetings) {
                const std::uint64_t value = fingerprint(meeting);
                fingerprints.emplace(meeting.id(), value);
                const auto previous = mailbox->fingerprints.find(meeting.id());
                // A meeting that was not in the last delivery counts as changed too.
                if (previous == mailbox->fingerprints.end() || previous->second != value) changed.push_back(meeting.id());
            }
            // The baseline becomes this list, whether or not the GUI thread has taken the previous
            // one.
            mailbox->fingerprints = std::move(fingerprints);
            bool post = false;
            {
                std::lock_guard lock(mailbox->mutex);
                mailbox->value = meetings;
                // Change sets add up until the GUI thread takes them. For example, a delivery
                // changing A followed by one changing B, both before a take, gives the second list
                // with A and B marked.
                mailbox->changedIDs.insert(changed.begin(), changed.end());
                // Only the first delivery since the last take posts an event.
                post = !std::exchange(mailbox->posted, true);
            }
            if (post) deliver();
        },
        [mailbox, deliver](const MeetingFailure& failure) {
            // A failure posts only when no event is already waiting; the waiting one takes the
            // failure with it.
            if (mailbox->putFailure(failure.description())) deliver();
        });
}

void MeetingLibraryViewModel::receiveMeetings() {
    std::optional<std::vector<Meeting>> meetings;
    std::optional<std::string> failure;
    std::unordered_set<MeetingID> changedIDs;
    {
        // The three parts and the posted flag are taken under one lock, so a list always comes
        // with its own change set.
        std::lock_guard lock(meetingsMailbox_->mutex);
        changedIDs = std::exchange(meetingsMailbox_->changedIDs, {});
        meetings = std::exchange(meetingsMailbox_->value, std::nullopt);
        failure = std::exchange(meetingsMailbox_->failure, std::nullopt);
        meetingsMailbox_->posted = false;
    }
    auto finishLoading = [this] {
        // The load operation may already be gone; the guarded pointer then skips the success.
        if (QPointer<PendingOperation> loading = std::exchange(loadOperation_, nullptr)) loading->succeed();
    };
    // A list taken together with a failure is applied first, so it is still shown.
    if (meetings) {
        applyMeetings(std::move(*meetings), &changedIDs);
        // Only the first list starts the people and model loads and finishes the load operation.
        if (std::exchange(awaitingFirstMeetings_, false)) {
            startListLoads();
            finishLoading();
        }
    }
    if (failure) {
        // The list ends here; nothing restarts it.
        meetingsSubscription_.cancel();
        // Dropping the mailbox makes any event still queued for it a no-op.
        meetingsMailbox_.reset();
        // Without a first value the library has not loaded: the next request loads again.
        if (std::exchange(awaitingFirstMeetings_, false)) hasStartedLoading_ = false;
        // The failure's message replaces any earlier one.
        setErrorMessage(std::move(*failure));
        finishLoading();
    }
}

void MeetingLibraryViewModel::startListLoads() {
    // People get a fresh mailbox and are taken without fingerprints.
    auto mailbox = std::make_shared<Mailbox<std::vector<Person>>>();
    peopleMailbox_ = mailbox;
    const QPointer<MeetingLibraryViewModel> self(this);
    auto deliver = [self, mailbox] {
        postTo(self, [mailbox](MeetingLibraryViewModel* viewModel) {
            if (viewModel->peopleMailbox_ == mailbox) viewModel->receivePeople();
        });
    };
    peopleSubscription_ = dependencies_.observePeople(
        [mailbox, deliver](const std::vector<Person>& people) {
            if (mailbox->put(people)) deliver();
        },
        [mailbox, deliver](const MeetingFailure& failure) {
            if (mailbox->putFailure(failure.description())) deliver();
        });
    // Failures of both model loads are dropped; the lists simply stay as they were.
    run([load = dependencies_.loadAIModels] { return load->execute(); },
        [this](const AIModelsSnapshot& snapshot) { setAIModels(snapshot); }, [](std::exception_ptr) {});
    run([load = dependencies_.loadTranscriptionModels] { return load->execute(); },
        [this](TranscriptionModelSnapshot snapshot) { setTranscriptionModels(std::move(snapshot)); },
        [](std::exception_ptr) {});
}

void MeetingLibraryViewModel::receivePeople() {
    std::optional<std::vector<Person>> people;
    std::optional<std::string> failure;
    // take returns both parts and clears posted under one lock.
    peopleMailbox_->take(people, failure);
    if (people) setPeople(std::move(*people));
    if (failure) {
        // A people failure ends only the people list; meetings keep arriving.
        peopleSubscription_.cancel();
        peopleMailbox_.reset();
        setErrorMessage(std::move(*failure));
    }
}

void MeetingLibraryViewModel::applyMeetings(std::vector<Meeting> meetings) {
    // A list given without a change set is compared in full.
    applyMeetings(std::move(meetings), nullptr);
}

void MeetingLibraryViewModel::applyMeetings(std::vector<Meeting> meetings,
                                            const std::unordered_set<MeetingID>* changedIDs) {
    const std::optional<MeetingID> previous = selectedMeetingID_;
    setMeetings(std::move(meetings), changedIDs);
    // When nothing is selected, or the selected meeting is gone, the first (newest) meeting
    // becomes the selection, or none when the list is empty.
    if (!selectedMeetingID_ || indexOfMeeting(*selectedMeetingID_) == meetings_.size()) {
        setSelectedMeetingID(meetings_.empty() ? std::nullopt : std::optional(meetings_.front().id()));
    }
    // The player and clocks are reset only when the selection actually changed.
    if (selectedMeetingID_ != previous) refreshSelection();
    // Restarts the recording clock when the selected meeting is recording, as it may have become
    // so with this list.
    updateRecordingTimer();
}

void MeetingLibraryViewModel::refreshSelection() {
    // Both timers stop first, so none keeps running for the meeting that was selected before.
    cancelRecordingTimer();
    cancelPlaybackTimer();
    setTranscriptionProgress(std::nullopt);
    const std::optional<Meeting> meeting = selectedMeeting();
    setRenameTitle(meeting ? meeting->title() : std::string());
    if (!meeting) {
        setRecordingElapsed(0);
    } else if (meeting->status() != MeetingStatus::recording) {
        setRecordingElapsed(meeting->duration());
    } else {
        // A recording meeting's elapsed time comes from the clock, not from its stored duration.
        setRecordingElapsed(clock_->now().timeIntervalSince(meeting->startedAt()));
    }
    // Audio is loaded only for a meeting with a recording that is not recording now, and it is
    // loaded on this thread. A load failure leaves playback empty and shows the failure's message.
    if (meeting && meeting->recordingAssetName() && meeting->status() != MeetingStatus::recording) {
        try {
            setPlayback(dependencies_.loadAudio->execute(*meeting));
        } catch (...) {
            setPlayback({});
            setErrorMessage(errorDescription(std::current_exception()));
        }
    } else {
        // Any other selection clears the player, so it never keeps playing the meeting selected
        // before.
        dependencies_.clearAudio->execute();
        setPlayback({});
    }
    updateRecordingTimer();
}

void MeetingLibraryViewModel::upsertMeeting(const Meeting& meeting) {
    const std::size_t index = indexOfMeeting(meeting.id());
    // A known meeting is replaced in place.
    if (index < meetings_.size()) {
        replaceMeetingAt(index, meeting);
        return;
    }
    locallyChanged_.insert(meeting.id());
    // A new meeting goes to the front, the newest position.
    meetings_.insert(meetings_.begin(), meeting);
    meetingsModel_->insert(0, meeting);
    emit meetingsChanged();
    updateQueries();
}

// --- Recording clock ---------------------------------------------------------------------------

void MeetingLibraryViewModel::updateRecordingTimer() {
    const std::optional<Meeting> meeting = selectedMeeting();
    // Does nothing unless the selected meeting is recording; a clock already running stops itself
    // on its next tick.
    if (!meeting || meeting->status() != MeetingStatus::recording) return;
    cancelRecordingTimer();
    // A copy of the meeting, so that its start time stays at hand for every tick.
    recordingTimerMeeting_ = *meeting;
    recordingClockRound();
}

void MeetingLibraryViewModel::cancelRecordingTimer() { recordingTimer_.reset(); }

void MeetingLibraryViewModel::recordingClockRound() {
    double elapsed = clock_->now().timeIntervalSince(recordingTimerMeeting_->startedAt());
    // Written as a negated comparison so that NaN is caught too: a start later than now, or a time
    // that is not a number, shows 0.
    if (!(elapsed >= 0)) elapsed = 0;
    setRecordingElapsed(elapsed);
    // Each tick schedules the next one, one second later, rather than using a repeating timer.
    recordingTimer_ = clock_->callAfter(1.0, [this] {
        const std::optional<Meeting> meeting = selectedMeeting();
        if (!meeting || meeting->status() != MeetingStatus::recording) {
            // The clock ends by itself once the selected meeting no longer records.
            recordingTimer_.reset();
            return;
        }
        recordingClockRound();
    });
}

// --- Starting and stopping ---------------------------------------------------------------------

PendingOperation* MeetingLibraryViewModel::startMeeting() {
    QPointer<PendingOperation> operation = newOperation();
    // Earlier errors and progress are cleared before the start runs.
    setErrorMessage(std::nullopt);
    setTranscriptionProgress(std::nullopt);
    setTranscriptionErrors({});
    // The start time is read on this thread when the call is made, not when the worker runs.
    run([start = dependencies_.startMeeting, now = clock_->now()] { return start->execute(now); },
        [this, operation](const Meeting& meeting) {
            upsertMeeting(meeting);
            setSelectedMeetingID(meeting.id());
            setRenameTitle(meeting.title());
            setRecordingElapsed(0);
            dependencies_.clearAudio->execute();
            // A new recording has nothing to play, so the player is cleared.
            setPlayback({});
            updateRecordingTimer();
            record("meeting_recording_started");
            if (operation) operation->succeed();
        },
        [this, operation](std::exception_ptr error) {
            setErrorMessage(errorDescription(error));
            if (operation) operation->succeed();
        });
    return operation;
}

PendingOperation* MeetingLibraryViewModel::stopMeeting() {
    // A second call while a stop is running returns the same operation instead of stopping twice.
    if (stopOperation_ && !stopOperation_->isFinished()) return stopOperation_;
    PendingOperation* operation = newOperation();
    if (!hasRecordingMeeting()) {
        // With nothing recording, the stop succeeds at once with true.
        operation->succeed(true);
        return operation;
    }
    stopOperation_ = operation;
    QPointer<PendingOperation> guard(operation);
    performStopMeeting([this, guard](bool result) {
        // Cleared before the operation succeeds, so a stop requested from the success handler
        // starts fresh.
        stopOperation_ = nullptr;
        if (guard) guard->succeed(result);
    });
    return operation;
}

void MeetingLibraryViewModel::performStopMeeting(std::function<void(bool)> done) {
    setErrorMessage(std::nullopt);
    // The recording clock stops before the stop begins.
    cancelRecordingTimer();
    const QPointer<MeetingLibraryViewModel> self(this);
    auto finish = [this, done](bool result) {
        setTranscriptionProgress(std::nullopt);
        // Runs after both outcomes, so the player and clocks follow the meeting's new state.
        refreshSelection();
        done(result);
    };
    run(
        [stop = dependencies_.stopMeeting, self] {
            // Progress comes from the worker thread and is posted to the view model through the
            // guarded pointer.
            return stop->execute([self](TranscriptionProgress stage) { postTranscriptionProgress(stage, self); });
        },
        [this, finish](const Meeting& meeting) {
            upsertMeeting(meeting);
            if (meeting.status() == MeetingStatus::completed) record("meeting_transcription_completed");
            finish(true);
        },
        [this, finish](std::exception_ptr error) {
            setErrorMessage(errorDescription(error));
            finish(false);
        });
}

void MeetingLibraryViewModel::postTranscriptionProgress(TranscriptionProgress stage,
                                                        QPointer<MeetingLibraryViewModel> viewModel) {
    postTo(viewModel, [stage](MeetingLibraryViewModel* target) { target->setTranscriptionProgress(stage); });
}

void MeetingLibraryViewModel::postRetranscriptionProgress(TranscriptionProgress stage,
                                                          QPointer<MeetingLibraryViewModel> viewModel,
                                                          const MeetingID& meetingID) {
    postTo(viewModel, [stage, meetingID](MeetingLibraryViewModel* target) {
        // Progress from a retranscription that is no longer the current one is dropped.
        if (target->retranscribingMeetingID_ == meetingID) target->setRetranscriptionProgress(stage);
    });
}

// --- Transcription configuration, retry and retranscription ------------------------------------

PendingOperation* MeetingLibraryViewModel::selectTranscriptionModel(TranscriptionModelID model) {
    QPointer<PendingOperation> operation = newOperation();
    const std::optional<MeetingID> id = selectedMeetingID_;
    // Ignored when nothing is selected, or the meeting is being retranscribed or already has a
    // configuration change under way.
    if (!id || retranscribingMeetingID_ == id || selectingTranscriptionConfigurationMeetingIDs_.contains(*id)) {
        operation->succeed();
        return operation;
    }
    setTranscriptionError(*id, std::nullopt);
    // The flag stays set until the model list has been read again, whether the choice succeeded or
    // failed.
    setSelectingTranscriptionConfiguration(*id, true);
    // Whatever the outcome, the model list is read again (the choice may have validated a model).
    auto reload = [this, id = *id, operation] {
        run([load = dependencies_.loadTranscriptionModels] { return load->execute(); },
            [this, id, operation](TranscriptionModelSnapshot snapshot) {
                setTranscriptionModels(std::move(snapshot));
                setSelectingTranscriptionConfiguration(id, false);
                if (operation) operation->succeed();
            },
            [this, id, operation](std::exception_ptr) {
                setSelectingTranscriptionConfiguration(id, false);
                if (operation) operation->succeed();
            });
    };
    run([select = dependencies_.selectTranscriptionModel, id = *id, model] { select->execute(id, model); },
        [this, id = *id, model, reload] {
            const std::size_t index = indexOfMeeting(id);
            if (index < meetings_.size()) {
                // Mirrors the use case: the model is stored first, then the language is resolved
                // against the meeting's current one. Each step is a separate replacement with its
                // own signals.
                replaceMeetingAt(index, meetings_[index].withTranscriptionModelID(model));
                const TranscriptionLanguageID language =
                    model.resolveLanguageID(meetings_[index].transcriptionLanguageID());
                replaceMeetingAt(index, meetings_[index].withTranscriptionLanguageID(language));
            }
            reload();
        },
        [this, id = *id, reload](std::exception_ptr error) {
            // The failure is kept with the meeting, and the list is read again all the same.
            setTranscriptionError(id, errorDescription(error));
            reload();
        });
    return operation;
}

PendingOperation* MeetingLibraryViewModel::selectTranscriptionLanguage(const TranscriptionLanguageID& language) {
    QPointer<PendingOperation> operation = newOperation();
    const std::optional<MeetingID> id = selectedMeetingID_;
    // Takes the same guards as the model choice.
    if (!id || retranscribingMeetingID_ == id || selectingTranscriptionConfigurationMeetingIDs_.contains(*id)) {
        operation->succeed();
        return operation;
    }
    setTranscriptionError(*id, std::nullopt);
    setSelectingTranscriptionConfiguration(*id, true);
    run([select = dependencies_.selectTranscriptionLanguage, id = *id, language] { select->execute(id, language); },
        [this, id = *id, language, operation] {
            const std::size_t index = indexOfMeeting(id);
            if (index < meetings_.size()) {
                // A meeting that left the list meanwhile is not updated.
                replaceMeetingAt(index, meetings_[index].withTranscriptionLanguageID(language));
            }
            setSelectingTranscriptionConfiguration(id, false);
            if (operation) operation->succeed();
        },
        [this, id = *id, operation](std::exception_ptr error) {
            setTranscriptionError(id, errorDescription(error));
            setSelectingTranscriptionConfiguration(id, false);
            if (operation) operation->succeed();
        });
    return operation;
}

PendingOperation* MeetingLibraryViewModel::retranscribeSelectedMeeting() {
    QPointer<PendingOperation> operation = newOperation();
    const std::optional<Meeting> meeting = selectedMeeting();
    // Ignored unless the meeting may be retranscribed and is not being summarised or having its
    // configuration changed.
    if (!meeting || !meeting->canRetranscribe() || summarizingMeetingIDs_.contains(meeting->id()) ||
        selectingTranscriptionConfigurationMeetingIDs_.contains(meeting->id())) {
        operation->succeed();
        return operation;
    }
    const MeetingID id = meeting->id();
    setTranscriptionError(id, std::nullopt);
    setRetranscribingMeetingID(id);
    // Shows the first stage at once, before the worker reports any progress.
    setRetranscriptionProgress(TranscriptionProgress::preparing);
    // Playback pauses before the retranscription starts.
    pausePlayback();
    const QPointer<MeetingLibraryViewModel> self(this);
    auto finish = [this, operation] {
        // Both the progress and the meeting id are cleared whatever the outcome.
        setRetranscriptionProgress(std::nullopt);
        setRetranscribingMeetingID(std::nullopt);
        if (operation) operation->succeed();
    };
    run(
        [retranscribe = dependencies_.retranscribe, id, self] {
            return retranscribe->execute(
                id, [self, id](TranscriptionProgress stage) { postRetranscriptionProgress(stage, self, id); });
        },
        [this, finish](const Meeting& updated) {
            upsertMeeting(updated);
            record("meeting_retranscribed");
            finish();
        },
        [this, id, finish](std::exception_ptr error) {
            setTranscriptionError(id, errorDescription(error));
            finish();
        });
    return operation;
}

PendingOperation* MeetingLibraryViewModel::retryTranscription() {
    QPointer<PendingOperation> operation = newOperation();
    const std::optional<Meeting> meeting = selectedMeeting();
    // Ignored unless the selected meeting allows a retry.
    if (!meeting || !meeting->canRetryTranscription()) {
        operation->succeed();
        return operation;
    }
    const MeetingID id = meeting->id();
    setErrorMessage(std::nullopt);
    setTranscriptionError(id, std::nullopt);
    const QPointer<MeetingLibraryViewModel> self(this);
    auto finish = [this, operation] {
        setTranscriptionProgress(std::nullopt);
        // Like a stop, the retry ends by refreshing the selection, which reloads the player for
        // the updated meeting.
        refreshSelection();
        if (operation) operation->succeed();
    };
    run(
        [retry = dependencies_.retryTranscription, id, self] {
            return retry->execute(id, [self](TranscriptionProgress stage) { postTranscriptionProgress(stage, self); });
        },
        [this, finish](const Meeting& updated) {
            upsertMeeting(updated);
            record("meeting_transcription_retried");
            finish();
        },
        [this, finish](std::exception_ptr error) {
            setErrorMessage(errorDescription(error));
            finish();
        });
    return operation;
}

// --- People and speaker assignment ---------------------------------------------------------------

PendingOperation* MeetingLibraryViewModel::assignPersonToUnknownTurn(const PersonID& personID, const UUID& turnID) {
    QPointer<PendingOperation> operation = newOperation();
    const std::optional<MeetingID> id = selectedMeetingID_;
    // Assignments are refused silently while the meeting is being retranscribed.
    if (!id || retranscribingMeetingID_ == id) {
        operation->succeed();
        return operation;
    }
    run([assign = dependencies_.assignPersonToUnknownTurn, id = *id, turnID,
         personID] { return assign(id, turnID, personID); },
        [this, operation](const Meeting& meeting) {
            upsertMeeting(meeting);
            if (operation) operation->succeed();
        },
        [this, operation](std::exception_ptr error) {
            // Failures go to the shared error message, and the operation still succeeds.
            setErrorMessage(errorDescription(error));
            if (operation) operation->succeed();
        });
    return operation;
}

PendingOperation* MeetingLibraryViewModel::assignPerson(const std::optional<PersonID>& personID, SpeakerID speakerID) {
    QPointer<PendingOperation> operation = newOperation();
    const std::optional<MeetingID> id = selectedMeetingID_;
    // An absent person id is passed on as it is.
    if (!id || retranscribingMeetingID_ == id) {
        operation->succeed();
        return operation;
    }
    run([assign = dependencies_.assignPerson, id = *id, speakerID, personID] { return assign(id, speakerID, personID); },
        [this, operation](const Meeting& meeting) {
            upsertMeeting(meeting);
            if (operation) operation->succeed();
        },
        [this, operation](std::exception_ptr error) {
            setErrorMessage(errorDescription(error));
            if (operation) operation->succeed();
        });
    return operation;
}

template <class Add>
PendingOperation* MeetingLibraryViewModel::addPersonAndAssignInSelectedMeeting(Add add) {
    QPointer<PendingOperation> operation = newOperation();
    const std::optional<MeetingID> id = selectedMeetingID_;
    // Unlike the other assignments, this one fails its operation when nothing is selected or the
    // meeting is being retranscribed.
    if (!id || retranscribingMeetingID_ == id) {
        operation->fail(std::make_exception_ptr(PersonFailure::invalidAssignment()));
        return operation;
    }
    run([add = std::move(add), id = *id] { return add(id); },
        [this, operation](const std::pair<Person, Meeting>& result) {
            // The person is added before the meeting is updated, so the meeting's row can already
            // find them.
            insertPerson(result.first);
            upsertMeeting(result.second);
            // The operation's result is the new person.
            if (operation) operation->succeed(QVariant::fromValue(PersonValue(result.first)));
        },
        [operation](std::exception_ptr error) {
            if (operation) operation->fail(error);
        });
    return operation;
}

PendingOperation* MeetingLibraryViewModel::addPersonAndAssign(const std::string& name, SpeakerID speakerID) {
    return addPersonAndAssignInSelectedMeeting(
        [add = dependencies_.addPersonAndAssign, name, speakerID](const MeetingID& id) { return add(name, id, speakerID); });
}

PendingOperation* MeetingLibraryViewModel::addPersonAndAssignToUnknownTurn(const std::string& name, const UUID& turnID) {
    return addPersonAndAssignInSelectedMeeting(
        [add = dependencies_.addPersonAndAssignToUnknownTurn, name, turnID](const MeetingID& id) { return add(name, id, turnID); });
}

PendingOperation* MeetingLibraryViewModel::addPerson(const QString& name) {
    QPointer<PendingOperation> operation = newOperation();
    run([add = dependencies_.addPerson, name = name.toStdString()] { return add(name); },
        [this, operation](const Person& person) {
            insertPerson(person);
            // The new person is the operation's result; a failure goes only to the operation.
            if (operation) operation->succeed(QVariant::fromValue(PersonValue(person)));
        },
        [operation](std::exception_ptr error) {
            if (operation) operation->fail(error);
        });
    return operation;
}

PendingOperation* MeetingLibraryViewModel::renamePerson(const PersonID& id, const std::string& name) {
    QPointer<PendingOperation> operation = newOperation();
    run([rename = dependencies_.renamePerson, id, name] { return rename(id, name); },
        [this, operation](const Person& person) {
            // A renamed person who is not yet known is inserted instead.
            upsertPerson(person);
            if (operation) operation->succeed(QVariant::fromValue(PersonValue(person)));
        },
        [operation](std::exception_ptr error) {
            if (operation) operation->fail(error);
        });
    return operation;
}

PendingOperation* MeetingLibraryViewModel::deletePerson(const Person& person) {
    QPointer<PendingOperation> operation = newOperation();
    const PersonID id = person.id();
    run([remove = dependencies_.deletePerson, id] { remove(id); },
        [this, id, operation] {
            // The person leaves the list before the meetings are cleaned.
            std::vector<Person> remaining = people_;
            std::erase_if(remaining, [&](const Person& candidate) { return candidate.id() == id; });
            setPeople(std::move(remaining));
            // Each meeting is its own change, also one without an assignment to the person.
            const std::size_t count = meetings_.size();
            // The bound is checked against both the count taken before the loop and the current
            // size.
            for (std::size_t index = 0; index < count && index < meetings_.size(); ++index) {
                std::vector<SpeakerAssignment> assignments = meetings_[index].speakerAssignments();
                std::erase_if(assignments, [&](const SpeakerAssignment& assignment) { return assignment.personID == id; });
                // Every meeting is replaced, so every row is marked as locally changed.
                replaceMeetingAt(index, meetings_[index].withSpeakerAssignments(std::move(assignments)));
            }
            if (operation) operation->succeed();
        },
        [operation](std::exception_ptr error) {
            if (operation) operation->fail(error);
        });
    return operation;
}

void MeetingLibraryViewModel::insertPerson(const Person& person) {
    // Equality is on the whole person, so the same id with other fields is still appended.
    if (std::find(people_.begin(), people_.end(), person) != people_.end()) return;
    std::vector<Person> people = people_;
    // The person is first appended and synced, and only then is the list sorted and synced again,
    // so the signals and queries run twice.
    people.push_back(person);
    peopleModel_->sync(people);
    people_ = std::move(people);
    emit peopleChanged();
    updateQueries();
    std::vector<Person> sorted = people_;
    // For example, adding Zoe to a list holding Anna and Mark first shows Anna, Mark, Zoe, and the
    // sort then keeps that order.
    sortPeopleByName(sorted);
    peopleModel_->sync(sorted);
    people_ = std::move(sorted);
    emit peopleChanged();
    updateQueries();
}

void MeetingLibraryViewModel::upsertPerson(const Person& person) {
    const auto found = std::find_if(people_.begin(), people_.end(),
                                    [&](const Person& candidate) { return candidate.id() == person.id(); });
    if (found == people_.end()) {
        insertPerson(person);
        return;
    }
    const auto index = static_cast<std::size_t>(found - people_.begin());
    // The person is replaced in place first, then the list is sorted again, since a new name may
    // change their position.
    people_[index] = person;
    peopleModel_->replace(static_cast<int>(index), person);
    emit peopleChanged();
    updateQueries();
    std::vector<Person> sorted = people_;
    sortPeopleByName(sorted);
    peopleModel_->sync(sorted);
    people_ = std::move(sorted);
    emit peopleChanged();
    updateQueries();
}

void MeetingLibraryViewModel::sortPeopleByName(std::vector<Person>& people) {
    // Stable, so people whose names compare equal keep their previous order.
    std::stable_sort(people.begin(), people.end(), [](const Person& a, const Person& b) {
        return localizedStandardCompare(a.fullName(), b.fullName()) < 0;
    });
}

void MeetingLibraryViewModel::sortSpeakerAssignmentsBySpeaker(std::vector<SpeakerAssignment>& assignments) {
    // Stable, so several assignments of one speaker keep their order.
    std::stable_sort(assignments.begin(), assignments.end(),
                     [](const SpeakerAssignment& a, const SpeakerAssignment& b) { return a.speakerID < b.speakerID; });
}

// --- Summaries -------------------------------------------------------------------------------------

PendingOperation* MeetingLibraryViewModel::reloadTranscriptionModels() {
    QPointer<PendingOperation> operation = newOperation();
    run([load = dependencies_.loadTranscriptionModels] { return load->execute(); },
        [this, operation](TranscriptionModelSnapshot snapshot) {
            setTranscriptionModels(std::move(snapshot));
            if (operation) operation->succeed();
        },
        [operation](std::exception_ptr) {
            // A failed load still succeeds, and the list stays as it was.
            if (operation) operation->succeed();
        });
    return operation;
}

PendingOperation* MeetingLibraryViewModel::generateSummary() {
    QPointer<PendingOperation> operation = newOperation();
    const std::optional<MeetingID> id = selectedMeetingID_;
    // Ignored while the meeting is already being summarised, retranscribed or having its
    // configuration changed.
    if (!id || summarizingMeetingIDs_.contains(*id) || retranscribingMeetingID_ == id ||
        selectingTranscriptionConfigurationMeetingIDs_.contains(*id)) {
        operation->succeed();
        return operation;
    }
    setSummarizing(*id, true);
    // An earlier summary error of the meeting is cleared before the new try.
    setSummaryError(*id, std::nullopt);
    run([generate = dependencies_.generateSummary, id = *id] { return generate->execute(id); },
        [this, id = *id, operation](const Meeting& meeting) {
            upsertMeeting(meeting);
            record("meeting_summary_generated");
            setSummarizing(id, false);
            if (operation) operation->succeed();
        },
        [this, id = *id, operation](std::exception_ptr error) {
            setSummaryError(id, errorDescription(error));
            setSummarizing(id, false);
            if (operation) operation->succeed();
        });
    return operation;
}

PendingOperation* MeetingLibraryViewModel::selectSummaryModel(const AIModelSelection& selection) {
    QPointer<PendingOperation> operation = newOperation();
    const std::optional<MeetingID> id = selectedMeetingID_;
    // Unlike generation, this does not check whether a summary is already running.
    if (!id || retranscribingMeetingID_ == id || selectingTranscriptionConfigurationMeetingIDs_.contains(*id)) {
        operation->succeed();
        return operation;
    }
    setSummaryError(*id, std::nullopt);
    run([select = dependencies_.selectSummaryModel, id = *id, selection] { select->execute(id, selection); },
        [this, id = *id, selection, operation] {
            const std::size_t index = indexOfMeeting(id);
            // Updated only if the meeting is still listed.
            if (index < meetings_.size()) upsertMeeting(meetings_[index].withSummaryModelSelection(selection));
            if (operation) operation->succeed();
        },
        [this, id = *id, operation](std::exception_ptr error) {
            setSummaryError(id, errorDescription(error));
            if (operation) operation->succeed();
        });
    return operation;
}

// --- Rename and delete ---------------------------------------------------------------------------

PendingOperation* MeetingLibraryViewModel::renameSelectedMeeting() {
    QPointer<PendingOperation> operation = newOperation();
    const std::optional<MeetingID> id = selectedMeetingID_;
    if (!id) {
        operation->succeed();
        return operation;
    }
    // The title is the edit field's text at the time of the call; on success the list stream
    // brings the stored title.
    run([rename = dependencies_.renameMeeting, id = *id, title = renameTitle_] { rename->execute(id, title); },
        [operation] {
            if (operation) operation->succeed();
        },
        [this, operation](std::exception_ptr error) {
            setErrorMessage(errorDescription(error));
            const std::optional<Meeting> meeting = selectedMeeting();
            // On failure, the edit field returns to the stored title.
            setRenameTitle(meeting ? meeting->title() : std::string());
            if (operation) operation->succeed();
        });
    return operation;
}

PendingOperation* MeetingLibraryViewModel::deleteSelectedMeeting() {
    QPointer<PendingOperation> operation = newOperation();
    const std::optional<MeetingID> id = selectedMeetingID_;
    // A meeting being summarised is never deleted; the other cases are left to the use case.
    if (!id || summarizingMeetingIDs_.contains(*id)) {
        operation->succeed();
        return operation;
    }
    // The player is cleared before the deletion runs, even when the deletion then fails.
    dependencies_.clearAudio->execute();
    setPlayback({});
    run([remove = dependencies_.deleteMeeting, id = *id] { remove->execute(id); },
        [this, id = *id, operation] {
            std::vector<Meeting> remaining = meetings_;
            std::erase_if(remaining, [&](const Meeting& meeting) { return meeting.id() == id; });
            // Removing a meeting keeps the list in step with the stream's.
            const bool followsStream = meetingsFollowStream_;
            std::unordered_set<MeetingID> changed = locallyChanged_;
            setMeetings(std::move(remaining));
            meetingsFollowStream_ = followsStream;
            locallyChanged_ = std::move(changed);
            setSelectedMeetingID(std::nullopt);
            // The newest remaining meeting becomes the selection.
            setSelectedMeetingID(meetings_.empty() ? std::nullopt : std::optional(meetings_.front().id()));
            // Runs unconditionally, so the player and clocks follow the new selection.
            refreshSelection();
            record("meeting_deleted");
            if (operation) operation->succeed();
        },
        [this, operation](std::exception_ptr error) {
            setErrorMessage(errorDescription(error));
            if (operation) operation->succeed();
        });
    return operation;
}

// --- Playback ------------------------------------------------------------------------------------

void MeetingLibraryViewModel::seek(double seconds) { setPlayback(dependencies_.seekAudio->execute(seconds)); }

void MeetingLibraryViewModel::togglePlayback() {
    // The choice between pausing and playing rests on the last snapshot taken.
    setPlayback(dependencies_.togglePlayback->execute(playback_.isPlaying));
    // Polling starts only when the player reports that it is playing.
    if (playback_.isPlaying) {
        record("meeting_audio_played");
        startPlaybackTimer();
    } else {
        cancelPlaybackTimer();
    }
}

void MeetingLibraryViewModel::pausePlayback() {
    // Does nothing unless the last snapshot says playing.
    if (!playback_.isPlaying) return;
    setPlayback(dependencies_.togglePlayback->execute(true));
    cancelPlaybackTimer();
}

void MeetingLibraryViewModel::startPlaybackTimer() {
    cancelPlaybackTimer();
    schedulePlaybackRead();
}

void MeetingLibraryViewModel::schedulePlaybackRead() {
    // Reads the player every quarter second, each read scheduling the next.
    playbackTimer_ = clock_->callAfter(0.25, [this] {
        setPlayback(dependencies_.readPlayback->execute());
        if (!playback_.isPlaying) {
            // Played to the end or cleared: the timer ends by itself.
            playbackTimer_.reset();
            return;
        }
        schedulePlaybackRead();
    });
}

void MeetingLibraryViewModel::cancelPlaybackTimer() {
    if (!playbackTimer_) return;
    // The extra read below is queued, so it runs after the current handler returns.
    playbackTimer_.reset();
    // A cancelled timer wakes from its sleep and reads the player once more before it ends.
    QMetaObject::invokeMethod(
        this, [this] { setPlayback(dependencies_.readPlayback->execute()); }, Qt::QueuedConnection);
}

// --- QML forms -------------------------------------------------------------------------------------

QVariantList MeetingLibraryViewModel::qmlMeetings() const {
    QVariantList list;
    // Each meeting is wrapped as a QML value.
    list.reserve(static_cast<qsizetype>(meetings_.size()));
    for (const auto& meeting : meetings_) list << QVariant::fromValue(MeetingValue(meeting));
    return list;
}

QString MeetingLibraryViewModel::qmlSelectedMeetingID() const {
    return selectedMeetingID_ ? toQString(*selectedMeetingID_) : QString();
}

void MeetingLibraryViewModel::qmlSetSelectedMeetingID(const QString& id) {
    const std::optional<UUID> uuid = uuidFromQString(id);
    // Text that is not a UUID clears the selection.
    setSelectedMeetingID(uuid ? std::optional(MeetingID{*uuid}) : std::nullopt);
}

MeetingLibraryViewModel::Stage MeetingLibraryViewModel::qmlTranscriptionProgress() const {
    return stageOf(transcriptionProgress_);
}

QString MeetingLibraryViewModel::qmlRetranscribingMeetingID() const {
    return retranscribingMeetingID_ ? toQString(*retranscribingMeetingID_) : QString();
}

MeetingLibraryViewModel::Stage MeetingLibraryViewModel::qmlRetranscriptionProgress() const {
    return stageOf(retranscriptionProgress_);
}

QVariantMap MeetingLibraryViewModel::qmlTranscriptionErrors() const { return textsByMeeting(transcriptionErrors_); }

QStringList MeetingLibraryViewModel::qmlSelectingTranscriptionConfigurationMeetingIDs() const {
    return sortedIDs(selectingTranscriptionConfigurationMeetingIDs_);
}

QStringList MeetingLibraryViewModel::qmlSummarizingMeetingIDs() const { return sortedIDs(summarizingMeetingIDs_); }

QVariantMap MeetingLibraryViewModel::qmlSummaryErrors() const { return textsByMeeting(summaryErrors_); }

QVariantList MeetingLibraryViewModel::qmlAIProviders() const {
    QVariantList list;
    for (const auto& provider : aiProviders_) {
        list << QVariantMap{{"id", toQString(provider.id.rawValue)},
                            {"name", toQString(provider.name)},
                            {"modelsDescription", optionalText(provider.modelsDescription)},
                            {"setupTitle", optionalText(provider.setupTitle)},
                            {"setupURL", optionalText(provider.setupURL)}};
    }
    return list;
}

QVariantMap MeetingLibraryViewModel::qmlAIModels() const {
    QVariantMap map;
    for (const auto& [provider, models] : aiModels_) {
        QVariantList list;
        for (const auto& model : models) list << modelMap(model);
        map.insert(toQString(provider.rawValue), list);
    }
    return map;
}

QVariantMap MeetingLibraryViewModel::qmlAIModelErrors() const {
    QVariantMap map;
    for (const auto& [provider, text] : aiModelErrors_) map.insert(toQString(provider.rawValue), toQString(text));
    return map;
}

namespace {

std::optional<PersonID> personIDFrom(const QString& text) {
    const std::optional<UUID> uuid = uuidFromQString(text);
    return uuid ? std::optional(PersonID{*uuid}) : std::nullopt;
}

} // namespace

PendingOperation* MeetingLibraryViewModel::selectTranscriptionModel(const QString& modelID) {
    const auto model = TranscriptionModelID::fromRawValue(modelID.toStdString());
    // An unknown model id fails the operation with invalidState.
    if (!model) {
        auto* operation = newOperation();
        operation->fail(std::make_exception_ptr(MeetingFailure::invalidState()));
        return operation;
    }
    return selectTranscriptionModel(*model);
}

PendingOperation* MeetingLibraryViewModel::selectTranscriptionLanguage(const QString& languageID) {
    return selectTranscriptionLanguage(TranscriptionLanguageID(languageID.toStdString()));
}

PendingOperation* MeetingLibraryViewModel::assignPersonToUnknownTurn(const QString& personID, const QString& turnID) {
    const auto person = personIDFrom(personID);
    const auto turn = uuidFromQString(turnID);
    if (!person || !turn) {
        // Unlike the other QML entry points, an unreadable id here shows an error and still
        // succeeds.
        setErrorMessage(PersonFailure::invalidAssignment().description());
        auto* operation = newOperation();
        operation->succeed();
        return operation;
    }
    return assignPersonToUnknownTurn(*person, *turn);
}

PendingOperation* MeetingLibraryViewModel::assignPerson(const QString& personID, qint64 speakerID) {
    // An unreadable person id is passed on as no person.
    return assignPerson(personIDFrom(personID), SpeakerID{speakerID});
}

PendingOperation* MeetingLibraryViewModel::addPersonAndAssign(const QString& name, qint64 speakerID) {
    return addPersonAndAssign(name.toStdString(), SpeakerID{speakerID});
}

PendingOperation* MeetingLibraryViewModel::addPersonAndAssignToUnknownTurn(const QString& name, const QString& turnID) {
    const auto turn = uuidFromQString(turnID);
    // An unreadable turn id fails the operation with invalidAssignment.
    if (!turn) {
        auto* operation = newOperation();
        operation->fail(std::make_exception_ptr(PersonFailure::invalidAssignment()));
        return operation;
    }
    return addPersonAndAssignToUnknownTurn(name.toStdString(), *turn);
}

PendingOperation* MeetingLibraryViewModel::renamePerson(const QString& personID, const QString& name) {
    const auto id = personIDFrom(personID);
    // An unreadable person id fails the operation with invalidAssignment.
    if (!id) {
        auto* operation = newOperation();
        operation->fail(std::make_exception_ptr(PersonFailure::invalidAssignment()));
        return operation;
    }
    return renamePerson(*id, name.toStdString());
}

PendingOperation* MeetingLibraryViewModel::deletePerson(const QString& personID) {
    const auto id = personIDFrom(personID);
    // Only a known person can be deleted; an unreadable or unknown id fails with
    // invalidAssignment.
    const auto found = std::find_if(people_.begin(), people_.end(),
                                    [&](const Person& person) { return id && person.id() == *id; });
    if (found == people_.end()) {
        auto* operation = newOperation();
        operation->fail(std::make_exception_ptr(PersonFailure::invalidAssignment()));
        return operation;
    }
    return deletePerson(*found);
}

PendingOperation* MeetingLibraryViewModel::selectSummaryModel(const QString& providerID, const QString& modelID) {
    // The provider and model ids are passed on as the text given.
    return selectSummaryModel(AIModelSelection{AIProviderID(providerID.toStdString()), AIModelID(modelID.toStdString())});
}

int MeetingLibraryViewModel::assignedMeetingCount(const QString& personID) const {
    const auto id = personIDFrom(personID);
    // An unreadable id counts 0 meetings.
    return id ? assignedMeetingCount(*id) : 0;
}

QVariantList MeetingLibraryViewModel::peopleInMeeting(const QString& meetingID) const {
    const auto uuid = uuidFromQString(meetingID);
    // An unreadable or unknown meeting id gives an empty list.
    if (!uuid) return {};
    const std::size_t index = indexOfMeeting(MeetingID{*uuid});
    if (index == meetings_.size()) return {};
    return personValues(peopleInMeeting(meetings_[index]));
}

} // namespace kestu
