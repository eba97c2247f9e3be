// The floating recording panel put together: the window, its card and the controller that shows
// it while a meeting records and no library window is in sight.
#pragma once

#include "kestu/RecordingControl/MeetingWindowTracker.h"
#include "kestu/RecordingControl/RecordingControlCard.h"
#include "kestu/RecordingControl/RecordingControlWindowController.h"
#include "kestu/RecordingControl/RecordingPanelWindow.h"

#include <QObject>

class QQmlEngine;

namespace kestu {

class RecordingSessionControl;

class RecordingControlPanel final : public QObject {
    Q_OBJECT
public:
    // `viewModel` is the library view model shown to the card's error alert (may be null);
    // `session` is the same object as the quit sequence sees it; `reduceMotion` has a Boolean
    // property `reduced` that follows the desktop's setting (may be null: full motion). Call
    // `setRecording` whenever whether a meeting records may have changed.
    RecordingControlPanel(QQmlEngine& engine, RecordingSessionControl& session, QObject* viewModel,
                          QObject* reduceMotion, QObject* parent = nullptr);
    ~RecordingControlPanel() override;

    void registerMeetingWindow(QWindow* window) { tracker_.registerMeetingWindow(window); }
    void setRecording(bool recording) { controller_->setRecording(recording); }

    RecordingControlWindowController& controller() { return *controller_; }
    RecordingPanelWindow& window() { return *window_; }
    MeetingWindowTracker& tracker() { return tracker_; }

private:
    MeetingWindowTracker tracker_;
    RecordingPanelWindow* window_;  // owned by the controller
    std::unique_ptr<RecordingControlWindowController> controller_;
    std::unique_ptr<RecordingControlCard> card_;
};

}  // namespace kestu
