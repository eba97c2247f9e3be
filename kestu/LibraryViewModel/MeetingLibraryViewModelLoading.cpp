// Loading and the live lists: interrupted meetings are recovered once, then the meetings and the
// people follow the repository's live lists. Each list's newest value waits in a mailbox until the
// GUI thread takes it, so a burst of deliveries costs one update, and only meetings whose content
// changed are compared. The first meetings finish the load; a list that fails ends there and says
// why, and a load that never saw its first meetings can be asked for again.
#include "kestu/LibraryViewModel/MeetingLibraryViewModel.h"

#include "kestu/LibraryViewModel/MeetingLibraryViewModelWork.h"
#include "kestu/Model/FailureWrapping.h"

#include <bit>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace kestu {

// The newest undelivered value of a live list, handed from the repository's thread to the GUI
// thread. At most one event is posted for any number of deliveries before the GUI takes them.
template <class T>
struct MeetingLibraryViewModel::Mailbox {
    std::mutex mutex;
    std::optional<T> value;
    std::optional<std::string> failure;
    bool posted = false;
    // Meetings only: the ids whose content changed since the list the GUI thread took last, and
    // the content fingerprints of the last list delivered (used on the repository's thread only).
    std::unordered_set<MeetingID> changedIDs;
    std::unordered_map<MeetingID, std::uint64_t> fingerprints;

    // True when the caller has to post the event.
    bool put(const T& newValue) {
        std::lock_guard lock(mutex);
        value = newValue;
        return !std::exchange(posted, true);
    }
    bool putFailure(std::string text) {
        std::lock_guard lock(mutex);
        failure = std::move(text);
        return !std::exchange(posted, true);
    }
    void take(std::optional<T>& newValue, std::optional<std::string>& newFailure) {
        std::lock_guard lock(mutex);
        newValue = std::exchange(value, std::nullopt);
        newFailure = std::exchange(failure, std::nullopt);
        posted = false;
    }
};

namespace {

// A 64-bit fingerprint of every field of a meeting, so that the GUI thread compares only the
// meetings whose fingerprint changed: comparing a large library word by word takes far longer
// than the repository takes to deliver it.
class Fingerprint {
public:
    void add(std::uint64_t value) {
        hash_ ^= value + 0x9E3779B97F4A7C15ull + (hash_ << 6) + (hash_ >> 2);
        hash_ *= 0xFF51AFD7ED558CCDull;
    }
    void add(double value) { add(std::bit_cast<std::uint64_t>(value == 0 ? 0.0 : value)); }
    void add(bool value) { add(std::uint64_t{value ? 1u : 2u}); }
    void add(std::string_view text) {
        add(std::uint64_t{text.size()});
        add(std::uint64_t{std::hash<std::string_view>{}(text)});
    }
    template <class T>
    void add(const std::optional<T>& value) {
        add(value.has_value());
        if (value) add(*value);
    }
    void add(const std::string& text) { add(std::string_view(text)); }
    void add(Date date) { add(date.timeIntervalSince1970()); }
    void add(const UUID& id) {
        for (std::uint8_t byte : id.bytes()) add(std::uint64_t{byte});
    }
    void add(SpeakerID id) { add(static_cast<std::uint64_t>(id.rawValue)); }
    void add(const DiscussionSummary& summary) {
        add(summary.overview);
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

std::uint64_t fingerprint(const Meeting& meeting) {
    Fingerprint f;
    f.add(meeting.id().rawValue);
    f.add(meeting.title());
    f.add(meeting.startedAt());
    f.add(meeting.endedAt());
    f.add(meeting.duration());
    f.add(std::uint64_t{static_cast<unsigned>(meeting.status())});
    f.add(meeting.recordingAssetName());
    // The transcript by its identity: a list's meetings share the transcripts of the list before
    // unless they changed, and most are not even read (reading them all here would read the library).
    f.add(std::uint64_t{meeting.sharedTranscript().identity()});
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

PendingOperation* MeetingLibraryViewModel::load() {
    PendingOperation* operation = newOperation();
    if (hasStartedLoading_) {
        operation->succeed();
        return operation;
    }
    hasStartedLoading_ = true;
    setAwaitingFirstMeetings(true);
    loadOperation_ = operation;
    run([recover = dependencies_.recoverInterruptedMeetings] { recover->execute(); },
        [this] { observeMeetingsAfterRecovery(); },
        [this](std::exception_ptr error) {
            setErrorMessage(errorDescription(error));
            observeMeetingsAfterRecovery();
        });
    return operation;
}

void MeetingLibraryViewModel::observeMeetingsAfterRecovery() {
    auto mailbox = std::make_shared<Mailbox<std::vector<Meeting>>>();
    meetingsMailbox_ = mailbox;
    const QPointer<MeetingLibraryViewModel> self(this);
    auto deliver = [self, mailbox] {
        postTo(self, [mailbox](MeetingLibraryViewModel* viewModel) {
            if (viewModel->meetingsMailbox_ == mailbox) viewModel->receiveMeetings();
        });
    };
    meetingsSubscription_ = dependencies_.observeMeetings->execute(
        [mailbox, deliver](const std::vector<Meeting>& meetings) {
            // On the repository's thread, one delivery at a time: note what changed.
            std::unordered_map<MeetingID, std::uint64_t> fingerprints;
            fingerprints.reserve(meetings.size());
            std::vector<MeetingID> changed;
            for (const Meeting& meeting : meetings) {
                const std::uint64_t value = fingerprint(meeting);
                fingerprints.emplace(meeting.id(), value);
                const auto previous = mailbox->fingerprints.find(meeting.id());
                if (previous == mailbox->fingerprints.end() || previous->second != value) changed.push_back(meeting.id());
            }
            mailbox->fingerprints = std::move(fingerprints);
            bool post = false;
            {
                std::lock_guard lock(mailbox->mutex);
                mailbox->value = meetings;
                mailbox->changedIDs.insert(changed.begin(), changed.end());
                post = !std::exchange(mailbox->posted, true);
            }
            if (post) deliver();
        },
        [mailbox, deliver](const MeetingFailure& failure) {
            if (mailbox->putFailure(failure.description())) deliver();
        });
}

void MeetingLibraryViewModel::receiveMeetings() {
    std::optional<std::vector<Meeting>> meetings;
    std::optional<std::string> failure;
    std::unordered_set<MeetingID> changedIDs;
    {
        std::lock_guard lock(meetingsMailbox_->mutex);
        changedIDs = std::exchange(meetingsMailbox_->changedIDs, {});
        meetings = std::exchange(meetingsMailbox_->value, std::nullopt);
        failure = std::exchange(meetingsMailbox_->failure, std::nullopt);
        meetingsMailbox_->posted = false;
    }
    auto finishLoading = [this](const std::optional<std::string>& failure) {
        QPointer<PendingOperation> loading = std::exchange(loadOperation_, nullptr);
        if (!loading) return;
        if (failure) {
            loading->fail(toQString(*failure));
        } else {
            loading->succeed();
        }
    };
    if (meetings) {
        applyMeetings(std::move(*meetings), &changedIDs);
        if (awaitingFirstMeetings_) {
            setAwaitingFirstMeetings(false);
            startListLoads();
            finishLoading(std::nullopt);
        }
    }
    if (failure) {
        // The list ends here; nothing restarts it.
        meetingsSubscription_.cancel();
        meetingsMailbox_.reset();
        // Without a first value the library has not loaded: the next request loads again.
        if (awaitingFirstMeetings_) {
            setAwaitingFirstMeetings(false);
            hasStartedLoading_ = false;
        }
        setErrorMessage(failure);
        finishLoading(failure);
    }
}

void MeetingLibraryViewModel::setAwaitingFirstMeetings(bool awaiting) {
    if (awaitingFirstMeetings_ == awaiting) return;
    awaitingFirstMeetings_ = awaiting;
    emit isLoadingChanged();
}

void MeetingLibraryViewModel::startListLoads() {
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
    run([load = dependencies_.loadAIModels] { return load->execute(); },
        [this](const AIModelsSnapshot& snapshot) { setAIModels(snapshot); }, [](std::exception_ptr) {});
    run([load = dependencies_.loadTranscriptionModels] { return load->execute(); },
        [this](TranscriptionModelSnapshot snapshot) { setTranscriptionModels(std::move(snapshot)); },
        [](std::exception_ptr) {});
}

void MeetingLibraryViewModel::receivePeople() {
    std::optional<std::vector<Person>> people;
    std::optional<std::string> failure;
    peopleMailbox_->take(people, failure);
    if (people) setPeople(std::move(*people));
    if (failure) {
        peopleSubscription_.cancel();
        peopleMailbox_.reset();
        setErrorMessage(std::move(*failure));
    }
}

void MeetingLibraryViewModel::applyMeetings(std::vector<Meeting> meetings) {
    applyMeetings(std::move(meetings), nullptr);
}

void MeetingLibraryViewModel::applyMeetings(std::vector<Meeting> meetings,
                                            const std::unordered_set<MeetingID>* changedIDs) {
    const std::optional<MeetingID> previous = selectedMeetingID_;
    setMeetings(std::move(meetings), changedIDs);
    if (!selectedMeetingID_ || indexOfMeeting(*selectedMeetingID_) == meetings_.size()) {
        setSelectedMeetingID(meetings_.empty() ? std::nullopt : std::optional(meetings_.front().id()));
    }
    if (selectedMeetingID_ != previous) refreshSelection();
    updateRecordingTimer();
}

void MeetingLibraryViewModel::upsertMeeting(const Meeting& meeting) {
    const std::size_t index = indexOfMeeting(meeting.id());
    if (index < meetings_.size()) {
        replaceMeetingAt(index, meeting);
        return;
    }
    locallyChanged_.insert(meeting.id());
    meetings_.insert(meetings_.begin(), meeting);
    meetingsModel_->insert(0, meeting);
    emit meetingsChanged();
    updateQueries();
}

} // namespace kestu
