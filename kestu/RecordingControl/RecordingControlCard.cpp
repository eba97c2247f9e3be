/*
 * Turns the card's buttons into state changes passed to the onStateChange callback. For "Stop", it
 * also asks the session to stop the meeting. Each action first asks the presentation whether the
 * current press was a drag, so only a plain click acts.
 */
#include "kestu/RecordingControl/RecordingControlCard.h"

#include "kestu/LibraryViewModel/PendingOperation.h"
#include "kestu/RecordingControl/RecordingControlPresentation.h"
#include "kestu/RecordingControl/RecordingSessionControl.h"

#include <QPointer>

namespace kestu {

RecordingControlCard::RecordingControlCard(RecordingControlPresentation& presentation,
                                           RecordingSessionControl& session,
                                           std::function<void(RecordingControlState)> onStateChange, QObject* parent)
    : QObject(parent), presentation_(presentation), session_(session), onStateChange_(std::move(onStateChange)) {}

void RecordingControlCard::requestConfirmation() {
    if (presentation_.didDragCurrentPress()) return;
    onStateChange_(RecordingControlState::confirmation);
}

void RecordingControlCard::keepRecording() {
    if (presentation_.didDragCurrentPress()) return;
    onStateChange_(RecordingControlState::compact);
}

void RecordingControlCard::stop() {
    if (presentation_.didDragCurrentPress()) return;
    onStateChange_(RecordingControlState::hidden);
    PendingOperation* operation = session_.stopMeeting();
    // If the card is deleted before the stop finishes, self is null and the follow-up is skipped.
    QPointer<RecordingControlCard> self(this);
    auto afterStop = [self] {
        if (self && self->session_.hasRecordingMeeting()) self->onStateChange_(RecordingControlState::confirmation);
    };
    // An operation that has already finished is checked at once, because its finished signal has
    // already been emitted. Otherwise the check runs on the first finished only, and the
    // connection drops if the card goes first.
    if (operation->isFinished()) {
        afterStop();
    } else {
        connect(operation, &PendingOperation::finished, this, afterStop, Qt::SingleShotConnection);
    }
}

}  // namespace kestu
