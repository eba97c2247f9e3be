// The actions of the panel's card: its stop button, "Keep recording" and "Stop". A click that
// ends a drag of the panel never acts.
#pragma once

#include "kestu/RecordingControl/RecordingControlGeometry.h"

#include <QObject>

#include <functional>

namespace kestu {

class RecordingControlPresentation;
class RecordingSessionControl;

class RecordingControlCard final : public QObject {
    Q_OBJECT
public:
    RecordingControlCard(RecordingControlPresentation& presentation, RecordingSessionControl& session,
                         std::function<void(RecordingControlState)> onStateChange, QObject* parent = nullptr);

    // The stop button: asks for the confirmation.
    Q_INVOKABLE void requestConfirmation();
    // "Keep recording": back to the stop button.
    Q_INVOKABLE void keepRecording();
    // "Stop": hides the card at once and stops the meeting; when a meeting still records
    // afterwards (the stop failed), the confirmation comes back.
    Q_INVOKABLE void stop();

private:
    RecordingControlPresentation& presentation_;
    RecordingSessionControl& session_;
    std::function<void(RecordingControlState)> onStateChange_;
};

}  // namespace kestu
