/*
 * Keeps a mutex-guarded map of meetings by id and a list of weak listener handles. keep and forget
 * change the map under the lock and notify listeners after releasing it. shownOver swaps a kept
 * meeting in only where the stored copy still records.
 */
#include "kestu/Workflow/UnsavedMeetings.h"

#include <algorithm>

namespace kestu {

void UnsavedMeetings::keep(const Meeting& meeting) {
    {
        std::lock_guard lock(mutex_);
        // A later keep for the same id replaces the earlier one.
        meetings_.insert_or_assign(meeting.id(), meeting);
    }
    changed();
}

void UnsavedMeetings::forget(const MeetingID& id) {
    {
        std::lock_guard lock(mutex_);
        // Forgetting an id that is not kept notifies no one.
        if (meetings_.erase(id) == 0) return;
    }
    changed();
}

std::optional<Meeting> UnsavedMeetings::meeting(const MeetingID& id) const {
    std::lock_guard lock(mutex_);
    const auto found = meetings_.find(id);
    if (found == meetings_.end()) return std::nullopt;
    return found->second;
}

std::vector<Meeting> UnsavedMeetings::shownOver(std::vector<Meeting> stored) const {
    std::lock_guard lock(mutex_);
    if (meetings_.empty()) return stored;
    for (Meeting& meeting : stored) {
        if (meeting.status() != MeetingStatus::recording) continue;
        const auto unsaved = meetings_.find(meeting.id());
        if (unsaved != meetings_.end()) meeting = unsaved->second;
    }
    return stored;
}

std::shared_ptr<void> UnsavedMeetings::onChange(Listener listener) {
    auto handle = std::make_shared<Listener>(std::move(listener));
    std::lock_guard lock(mutex_);
    // Expired handles are pruned only here, when a listener is added.
    std::erase_if(listeners_, [](const std::weak_ptr<Listener>& entry) { return entry.expired(); });
    listeners_.push_back(handle);
    return handle;
}

void UnsavedMeetings::changed() {
    std::vector<std::shared_ptr<Listener>> live;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : listeners_) {
            if (auto listener = entry.lock()) live.push_back(std::move(listener));
        }
    }
    // Called outside the lock, so a listener may call keep, forget or onChange. A listener whose
    // handle dies after the copy is still called this once.
    for (const auto& listener : live) (*listener)();
}

} // namespace kestu
