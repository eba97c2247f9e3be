import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import Kestu.Components

// A sheet: a modal panel centred in its window over a dimmed background, closed with Escape.
// It takes the keyboard while open: on opening the focus goes to `initialFocusItem` (its first
// field), or to the sheet itself, so typed keys never reach the views behind it; on closing the
// focus goes back to `returnFocusItem` when set, else to the item that had it when the sheet
// opened.
//
//     Sheet { contentItem: AddTranscriptPersonView { id: view }; initialFocusItem: view.nameField }
Popup {
    id: sheet

    property Item initialFocusItem: null
    property Item returnFocusItem: null

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    dim: true
    focus: true
    padding: 0
    closePolicy: Popup.CloseOnEscape
    background: Rectangle { radius: 12; color: Theme.menuBackground; border.color: Theme.separator }

    QtObject {
        id: state_
        property Item focusBefore: null
    }
    onAboutToShow: state_.focusBefore = FocusReturn.activeFocusItem(sheet.parent)
    onOpened: {
        if (initialFocusItem) initialFocusItem.forceActiveFocus(Qt.PopupFocusReason)
        else if (contentItem) contentItem.forceActiveFocus(Qt.PopupFocusReason)
    }
    // A content made after the sheet opened (a Loader's) still gets the keyboard.
    onInitialFocusItemChanged: if (opened && initialFocusItem) initialFocusItem.forceActiveFocus(Qt.PopupFocusReason)
    onClosed: {
        const target = returnFocusItem ? returnFocusItem : state_.focusBefore
        state_.focusBefore = null
        FocusReturn.restore(target)
    }
}
