// UnsavedMeetings: meetings that ended while the library could not be written (the disk that
// stopped the recording is full, and the library is on it). The list is read from the library, so
// without these it would show such a meeting as it was last stored, still recording, for as long
// as the disk stays full. The one who keeps trying to save a meeting puts it here as the user is
// to see it meanwhile, and takes it out once it is saved or no longer its to save; the meetings
// list shows it in place of the stored one.
#pragma once

#include "kestu/Model/Meeting.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace kestu {

class UnsavedMeetings {
public:
    // Called after every change, on the changing thread, with no lock of this object held.
    using Listener = std::function<void()>;

    // Shows `meeting` in place of the stored meeting with its id, for as long as that one is
    // stored as recording.
    void keep(const Meeting& meeting);
    void forget(const MeetingID& id);
    std::optional<Meeting> meeting(const MeetingID& id) const;

    // The stored list with each unsaved meeting in place of its stored, still recording self.
    std::vector<Meeting> shownOver(std::vector<Meeting> stored) const;

    // The listener is called while the returned handle lives.
    [[nodiscard]] std::shared_ptr<void> onChange(Listener listener);

private:
    void changed();

    mutable std::mutex mutex_;
    std::unordered_map<MeetingID, Meeting> meetings_;
    std::vector<std::weak_ptr<Listener>> listeners_;
};

} // namespace kestu
