import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Kestu.Components
import Kestu.People

// The small sheet that names a new person for a transcript speaker or an unknown-speaker turn.
// It knows nothing of meetings: `name` is the transcript view's typed name (edits come back
// through `nameEdited`), `addAction` is its add action (returns the view model's operation,
// which fails with the text shown here) and `cancelAction` its cancel action. `dismissed` asks the host to
// close the sheet. Call `reset()` on every presentation.
Item {
    id: sheet

    property string name
    property var addAction: null
    property var cancelAction: null

    signal nameEdited(string name)
    signal dismissed()

    // The last failure's text; null when there is none.
    property var errorMessage: null
    property bool isSubmitting: false
    readonly property string normalizedName: PersonNames.normalizedName(name)
    readonly property alias nameField: nameField
    readonly property alias addButton: addButton
    readonly property alias cancelButton: cancelButton

    implicitWidth: 360
    implicitHeight: column.implicitHeight + 40

    QtObject {
        id: pending
        property var operation: null
    }

    function reset() {
        errorMessage = null
        isSubmitting = false
        pending.operation = null
    }
    function cancel() {
        if (typeof cancelAction === "function") cancelAction()
        dismissed()
    }
    function add() {
        if (isSubmitting || normalizedName.length === 0) return
        errorMessage = null
        isSubmitting = true
        const operation = typeof addAction === "function" ? addAction() : null
        const settle = () => {
            if (pending.operation !== operation) return
            pending.operation = null
            sheet.isSubmitting = false
            if (operation && operation.failed) sheet.errorMessage = operation.error
            else sheet.dismissed()
        }
        pending.operation = operation
        if (!operation || operation.isFinished) settle()
        else operation.finished.connect(settle)
    }

    ColumnLayout {
        id: column
        x: 20
        y: 20
        width: sheet.width - 40
        spacing: 16

        Text {
            text: qsTr("Add Person")
            font.pixelSize: Theme.headlineSize
            font.weight: Font.DemiBold
            color: Theme.text
        }
        Text {
            Layout.fillWidth: true
            text: qsTr("This person will be assigned to the selected transcript section")
            wrapMode: Text.Wrap
            font.pixelSize: Theme.bodySize
            color: Theme.secondaryText
        }
        TextField {
            id: nameField
            objectName: "personNameField"
            Layout.fillWidth: true
            placeholderText: qsTr("Full name")
            // A rounded-border field in the theme's colours (the sheet's popup does not pass
            // the window's palette on).
            color: Theme.text
            placeholderTextColor: Theme.secondaryText
            background: Rectangle {
                implicitWidth: 200
                implicitHeight: 32
                radius: 6
                color: Theme.isDark ? Qt.rgba(1, 1, 1, 0.06) : "white"
                border.color: nameField.activeFocus ? Theme.accent : Theme.separator
            }
            text: sheet.name
            enabled: !sheet.isSubmitting
            font.pixelSize: Theme.bodySize
            onTextEdited: sheet.nameEdited(text)
        }
        RowLayout {
            objectName: "personError"
            Layout.fillWidth: true
            visible: sheet.errorMessage !== null
            spacing: 6
            Symbol { name: "exclamationmark.triangle.fill"; color: Theme.red; size: Theme.bodySize + 2; Layout.alignment: Qt.AlignTop }
            Text {
                objectName: "personErrorText"
                Layout.fillWidth: true
                text: sheet.errorMessage !== null ? sheet.errorMessage : ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: Theme.bodySize
                color: Theme.red
            }
        }
        RowLayout {
            Layout.fillWidth: true
            VButton {
                id: cancelButton
                objectName: "personCancelButton"
                title: qsTr("Cancel")
                enabled: !sheet.isSubmitting
                action: () => sheet.cancel()
            }
            Item { Layout.fillWidth: true }
            ProgressSpinner {
                objectName: "personProgress"
                visible: sheet.isSubmitting
                color: Theme.secondaryText
            }
            VButton {
                id: addButton
                objectName: "personAddButton"
                title: qsTr("Add")
                enabled: sheet.normalizedName.length > 0 && !sheet.isSubmitting
                configuration: VButtonConfiguration { tintColor: Theme.white; backgroundColor: Theme.accentFill }
                action: () => sheet.add()
            }
        }
    }
}
