// The library view model as the quit sequence and the floating panel's card see it.
#pragma once

#include "kestu/LibraryViewModel/MeetingLibraryViewModel.h"
#include "kestu/RecordingControl/RecordingSessionControl.h"

namespace kestu {

class LibraryViewModelSession final : public RecordingSessionControl {
public:
    explicit LibraryViewModelSession(MeetingLibraryViewModel* viewModel) : viewModel_(viewModel) {}
    bool hasRecordingMeeting() const override { return viewModel_->hasRecordingMeeting(); }
    PendingOperation* stopMeeting() override { return viewModel_->stopMeeting(); }

private:
    MeetingLibraryViewModel* viewModel_;
};

}  // namespace kestu
