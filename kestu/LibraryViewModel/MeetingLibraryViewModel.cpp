// The view model's core: construction and teardown, the observed fields and the queries derived
// from them. A field's change signal fires only when its value differs; every change of a field a
// query reads recomputes the queries (and each row's extras), so the windows never show a busy
// mark, a selection or a delete button that disagrees with the meetings and people held here.
#include "kestu/LibraryViewModel/MeetingLibraryViewModel.h"

#include "kestu/LibraryViewModel/MeetingLibraryViewModelWork.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace kestu {

namespace {

// A pool still running use cases when its view model goes: the work finishes in the background
// (a stop or a summary must still end its workflow operation) and the pool is deleted at exit.
class RetiredPools {
public:
    // Runs when the function-local static is destroyed at process exit. It blocks until each
    // retired pool's tasks have ended, in the order the pools were retired.
    ~RetiredPools() {
        for (auto& pool : pools_) pool->waitForDone();
    }
    // The mutex guards the vector against two view models retiring their pools at the same time.
    void add(std::unique_ptr<QThreadPool> pool) {
        std::lock_guard lock(mutex_);
        pools_.push_back(std::move(pool));
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<QThreadPool>> pools_;
};

// A pool that is already idle (waitForDone(0) returns true at once) is destroyed here. Only a pool
// with running work is kept, and the keeping list is created on the first such retirement.
void retire(std::unique_ptr<QThreadPool> pool) {
    if (!pool || pool->waitForDone(0)) return;
    static RetiredPools retired;
    retired.add(std::move(pool));
}

// Returns whether the field changed, so callers emit a change signal only on a real difference. T
// must support ==.
template <class T>
bool assign(T& field, T value) {
    if (field == value) return false;
    field = std::move(value);
    return true;
}

template <class Set>
void includeOrExclude(Set& ids, const MeetingID& id, bool included) {
    if (included) {
        ids.insert(id);
    } else {
        ids.erase(id);
    }
}

template <class Map>
void putOrErase(Map& texts, const MeetingID& id, std::optional<std::string> text) {
    if (text) {
        texts[id] = std::move(*text);
    } else {
        texts.erase(id);
    }
}

} // namespace

// A null clock is replaced here by systemLibraryClock. A null analytics stays null and is resolved
// on every record call. The playback object gets the five audio use cases, the shared clock and a
// callback that records meeting_audio_played.
MeetingLibraryViewModel::MeetingLibraryViewModel(Dependencies dependencies, std::shared_ptr<LibraryClock> clock,
                                                 std::shared_ptr<AnalyticsCapturing> analytics, QObject* parent)
    : QObject(parent), dependencies_(std::move(dependencies)), clock_(clock ? std::move(clock) : systemLibraryClock()),
      analytics_(std::move(analytics)), pool_(std::make_unique<QThreadPool>()),
      meetingsModel_(new MeetingListModel(this)), peopleModel_(new PersonListModel(this)),
      playback_(new MeetingPlayback({dependencies_.loadAudio, dependencies_.togglePlayback, dependencies_.seekAudio,
                                     dependencies_.readPlayback, dependencies_.clearAudio},
                                    clock_, [this] { record("meeting_audio_played"); }, this)) {
    // Forwarded unchanged, so QML listens to the view model only.
    connect(playback_, &MeetingPlayback::playbackChanged, this, &MeetingLibraryViewModel::playbackChanged);
    // Several use cases run at once: a long transcription must not hold back a rename.
    pool_->setMaxThreadCount(std::max(4, QThread::idealThreadCount()));
    // Row extras are computed on demand from this object's state: per meeting, whether it can be
    // deleted and who is in it; per person, how many meetings name them. The lambdas capture this,
    // so the models, which are children of this object, must not call them after it is gone.
    meetingsModel_->setExtraProvider([this](const Meeting& meeting) {
        return MeetingRowExtra{canDeleteMeeting(meeting), peopleInMeeting(meeting)};
    });
    peopleModel_->setExtraProvider([this](const Person& person) { return assignedMeetingCount(person.id()); });
}

// The order matters. The subscriptions are cancelled first, so no new meeting or people lists
// arrive during teardown. Playback is deleted before its parent would get to it. The pool is
// retired last, so still-running use cases finish elsewhere instead of blocking the GUI thread
// here.
MeetingLibraryViewModel::~MeetingLibraryViewModel() {
    meetingsSubscription_.cancel();
    peopleSubscription_.cancel();
    recordingTimer_.reset();
    delete playback_;
    retire(std::move(pool_));
}

// Parented to the view model, so a caller that never waits still does not leak it. Listeners must
// connect before finished fires and must not use the pointer after the queued deletion.
PendingOperation* MeetingLibraryViewModel::newOperation() {
    auto* operation = new PendingOperation(this);
    // Freed after its listeners: the deletion is asked for by a queued call, so that it comes
    // after the queued listeners' calls as well as the direct ones.
    connect(operation, &PendingOperation::finished, operation, [operation] {
        QMetaObject::invokeMethod(operation, &QObject::deleteLater, Qt::QueuedConnection);
    });
    return operation;
}

void MeetingLibraryViewModel::record(const char* eventName) {
    // Without an injected sender, the process-wide one is looked up on every event.
    const std::shared_ptr<AnalyticsCapturing> analytics = analytics_ ? analytics_ : sharedAnalytics();
    analytics->capture(eventName);
}

// Linear scan that returns meetings_.size() as the not-found marker, which callers compare
// against.
std::size_t MeetingLibraryViewModel::indexOfMeeting(const MeetingID& id) const {
    for (std::size_t i = 0; i < meetings_.size(); ++i) {
        if (meetings_[i].id() == id) return i;
    }
    return meetings_.size();
}

// --- Observed fields ----------------------------------------------------------------------

void MeetingLibraryViewModel::setMeetings(std::vector<Meeting> meetings,
                                          const std::unordered_set<MeetingID>* changedIDs) {
    bool changed = false;
    // A delta sync happens only when this list and the previous one both came from the stream.
    // Otherwise, as on the first delivery or after a list without change IDs, sync compares
    // everything. For example, if the stream marks {A} and replaceMeetingAt touched B since the
    // last sync, the predicate is true for A and B only.
    if (changedIDs && meetingsFollowStream_) {
        changed = meetingsModel_->sync(meetings, [&](const MeetingID& id) {
            return changedIDs->contains(id) || locallyChanged_.contains(id);
        });
    } else {
        changed = meetingsModel_->sync(meetings);
    }
    // Remembers where this list came from, so the next delta is trusted only if the rows already
    // follow the stream.
    meetingsFollowStream_ = changedIDs != nullptr;
    // Local marks are used up by this sync, whether or not it was a delta.
    locallyChanged_.clear();
    // A large library takes long to free (every word of every transcript): not on this thread.
    startOn(*pool_, [previous = std::exchange(meetings_, std::move(meetings))]() mutable { previous.clear(); });
    // meetings_ already holds the new list even when nothing changed; only the signals and query
    // updates depend on the model seeing a difference.
    if (!changed) return;
    emit meetingsChanged();
    updateQueries();
}

void MeetingLibraryViewModel::replaceMeetingAt(std::size_t index, const Meeting& meeting) {
    // The index must be a real position, not the size marker from indexOfMeeting. The ID is marked
    // so the next stream delta rewrites this row even if the stream does not list it.
    locallyChanged_.insert(meeting.id());
    meetings_[index] = meeting;
    meetingsModel_->replace(static_cast<int>(index), meeting);
    emit meetingsChanged();
    updateQueries();
}

void MeetingLibraryViewModel::setPeople(std::vector<Person> people) {
    // People always get a full comparison; there is no delta path for them.
    const bool changed = peopleModel_->sync(people);
    people_ = std::move(people);
    if (!changed) return;
    emit peopleChanged();
    updateQueries();
}

void MeetingLibraryViewModel::setSelectedMeetingID(std::optional<MeetingID> id) {
    // Selection feeds selectedMeeting, its delete flag and its people, so a real change recomputes
    // the queries.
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
    // isBusy and canDeleteMeeting both read this ID, hence the query update.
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
    putOrErase(transcriptionErrors_, id, std::move(text));
    emit transcriptionErrorsChanged();
}

void MeetingLibraryViewModel::setSelectingTranscriptionConfiguration(const MeetingID& id, bool selecting) {
    // Adding an ID already present, or removing an absent one, still signals and recomputes.
    includeOrExclude(selectingTranscriptionConfigurationMeetingIDs_, id, selecting);
    emit selectingTranscriptionConfigurationMeetingIDsChanged();
    updateQueries();
}

void MeetingLibraryViewModel::setTranscriptionModels(TranscriptionModelSnapshot snapshot) {
    if (assign(transcriptionModels_, std::move(snapshot))) emit transcriptionModelsChanged();
}


void MeetingLibraryViewModel::setSummarizing(const MeetingID& id, bool summarizing) {
    // Like the selection set, this always signals, even when the set is left as it was.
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
    // Three independent fields, each signalling only if its own part differs.
    if (assign(aiProviders_, snapshot.providers)) emit aiProvidersChanged();
    if (assign(aiModels_, snapshot.models)) emit aiModelsChanged();
    if (assign(aiModelErrors_, snapshot.errors)) emit aiModelErrorsChanged();
}

void MeetingLibraryViewModel::setErrorMessage(std::optional<std::string> message) {
    if (assign(errorMessage_, std::move(message))) emit errorMessageChanged();
}

void MeetingLibraryViewModel::updateQueries() {
    // The caches hold the last emitted values, so each query signal fires only on a change.
    // selectedMeetingCache_ is assigned before it is read for the people list, so that list
    // follows the new selection. Row extras are refreshed on every call, changed or not.
    if (assign(hasRecordingMeetingCache_, hasRecordingMeeting())) emit hasRecordingMeetingChanged();
    if (assign(isBusyCache_, isBusy())) emit isBusyChanged();
    if (assign(selectedMeetingCache_, selectedMeeting())) emit selectedMeetingChanged();
    if (assign(canDeleteSelectedMeetingCache_, canDeleteSelectedMeeting())) emit canDeleteSelectedMeetingChanged();
    std::vector<Person> selectedPeople = selectedMeetingCache_ ? peopleInMeeting(*selectedMeetingCache_)
                                                               : std::vector<Person>{};
    if (assign(peopleInSelectedMeetingCache_, std::move(selectedPeople))) emit peopleInSelectedMeetingChanged();
    updateRowQueries();
}

void MeetingLibraryViewModel::updateRowQueries() {
    meetingsModel_->refreshExtras();
    peopleModel_->refreshExtras();
}

// --- Queries ------------------------------------------------------------------------------

std::optional<Meeting> MeetingLibraryViewModel::selectedMeeting() const {
    // An ID that matches no held meeting, for example after a delete, reads as no selection
    // without clearing selectedMeetingID_.
    if (!selectedMeetingID_) return std::nullopt;
    const std::size_t index = indexOfMeeting(*selectedMeetingID_);
    if (index == meetings_.size()) return std::nullopt;
    return meetings_[index];
}

bool MeetingLibraryViewModel::hasRecordingMeeting() const {
    return std::any_of(meetings_.begin(), meetings_.end(),
                       [](const Meeting& meeting) { return meeting.status() == MeetingStatus::recording; });
}

bool MeetingLibraryViewModel::isBusy() const {
    // Busy while any meeting's status is in progress or while a retranscription is under way.
    const bool inProgress = std::any_of(meetings_.begin(), meetings_.end(),
                                        [](const Meeting& meeting) { return meeting.status().isInProgress(); });
    return inProgress || retranscribingMeetingID_.has_value();
}

bool MeetingLibraryViewModel::canDeleteMeeting(const Meeting& meeting) const {
    // Deletion is refused while the status is in progress, a summary is being generated, the
    // meeting is being retranscribed, or its transcription configuration is being selected. The
    // setters for those states call updateQueries, so the row flags follow.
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
    // Each person appears once, in the order sortSpeakerAssignmentsBySpeaker gives, and people
    // missing from people_ are skipped. For example, if the sorted order is 1→Q, 2→P, 3→P, the
    // result is [Q, P].
    std::vector<Person> result;
    if (meeting.speakerAssignments().empty()) return result;
    // The lookup is rebuilt on every call, and this runs once per meeting row on each extras
    // refresh.
    std::unordered_map<PersonID, const Person*> lookup;
    for (const Person& person : people_) lookup.emplace(person.id(), &person);
    // Sorts a copy, leaving the meeting's own assignment order untouched.
    std::vector<SpeakerAssignment> assignments = meeting.speakerAssignments();
    sortSpeakerAssignmentsBySpeaker(assignments);
    std::unordered_set<PersonID> seen;
    for (const SpeakerAssignment& assignment : assignments) {
        if (!seen.insert(assignment.personID).second) continue;
        if (const auto found = lookup.find(assignment.personID); found != lookup.end()) {
            result.push_back(*found->second);
        }
    }
    return result;
}

int MeetingLibraryViewModel::assignedMeetingCount(const PersonID& id) const {
    // Counts meetings, not assignments: a person assigned to two speakers in one meeting counts
    // once.
    return static_cast<int>(std::count_if(meetings_.begin(), meetings_.end(), [&](const Meeting& meeting) {
        const auto& assignments = meeting.speakerAssignments();
        return std::any_of(assignments.begin(), assignments.end(),
                           [&](const SpeakerAssignment& assignment) { return assignment.personID == id; });
    }));
}

} // namespace kestu
