import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Kestu.Components
import Kestu.People

// The people sheet: every person with the number of meetings they are assigned in, a search,
// and adding, renaming and deleting a person. It owns no people data: it reads the view model's
// id-keyed `peopleModel` (each person with their assignment count) and calls addPerson,
// renamePerson and deletePerson; the failures of those show in the banner. `dismissAction`
// closes the sheet ("Done").
Item {
    id: sheet

    property var viewModel: null
    property var dismissAction: null

    // View state.
    property string searchText: ""
    // The id of the person whose rename popover is open; "" for none.
    property string editor: ""
    property bool isAdding: false
    property string editedName: ""
    property var operationError: null
    property bool isSaving: false
    // Where the keyboard goes back once a save ends: the row's actions button is disabled while
    // it runs, and a disabled item gives its focus away.
    property Item focusAfterSaving: null
    onIsSavingChanged: {
        if (isSaving || focusAfterSaving === null) return
        const target = focusAfterSaving
        focusAfterSaving = null
        // Only while the keyboard waits in a scope around the target (where a disabled item leaves
        // it), not once the user has moved it elsewhere.
        const current = FocusReturn.activeFocusItem(sheet)
        if (current === null || FocusReturn.isInside(target, current))
            FocusReturn.restore(target)
    }
    property var personToDelete: null
    property bool confirmsDeletion: false

    // The rows: the view model's id-keyed people list, filtered by the search text. Only the
    // rows in view are made, and nothing is copied per person when the sheet opens.
    readonly property PeopleFilterModel filteredPeople: PeopleFilterModel {
        people: sheet.viewModel ? sheet.viewModel.peopleModel : null
        searchText: sheet.searchText
    }
    readonly property string normalizedName: PersonNames.normalizedName(editedName)
    readonly property alias addButton: addButton
    readonly property alias doneButton: doneButton
    readonly property alias list: list
    readonly property alias editorPopup: editorPopup
    readonly property alias deleteAlert: deleteAlert
    readonly property alias searchField: searchField

    implicitWidth: 580
    implicitHeight: 500

    // What a row says of a person assigned in `n` meetings (the row's assignedMeetingCount, which
    // follows the meetings as they change).
    function assignmentText(n) {
        if (n === 0) return "Not assigned to a meeting"
        if (n === 1) return "Assigned in 1 meeting"
        return "Assigned in " + n + " meetings"
    }
    function beginAdding() {
        isAdding = true
        editedName = ""
        operationError = null
    }
    function beginRenaming(person) {
        editor = person.id
        editedName = person.fullName
        operationError = null
    }
    function cancelEditing() {
        editor = ""
        isAdding = false
        editedName = ""
        operationError = null
    }
    // target: "add" or a person's id.
    function submit(target) {
        if (isSaving) return
        const name = normalizedName
        if (name.length === 0) return
        // Saving before the popover closes, so that its close knows to hand the keyboard back
        // once the save has ended.
        isSaving = true
        editor = ""
        isAdding = false
        editedName = ""
        operationError = null
        const operation = target === "add" ? viewModel.addPerson(name) : viewModel.renamePerson(target, name)
        whenDone(operation, () => {
            if (operation && operation.failed) sheet.operationError = operation.error
            sheet.isSaving = false
        })
    }
    function requestDeletion(person) {
        personToDelete = person
        operationError = null
        confirmsDeletion = true
    }
    function deletePendingPerson() {
        if (personToDelete === null || isSaving) return
        operationError = null
        isSaving = true
        const operation = viewModel.deletePerson(personToDelete.id)
        whenDone(operation, () => {
            if (operation && operation.failed) sheet.operationError = operation.error
            else sheet.personToDelete = null
            sheet.isSaving = false
        })
    }
    function whenDone(operation, handler) {
        if (!operation || operation.isFinished) handler()
        else operation.finished.connect(handler)
    }
    function dismiss() {
        if (typeof dismissAction === "function") dismissAction()
    }

    // "Done" is the sheet's default action: Return in the sheet (the search field has no submit
    // action of its own; the name editor's Return is the editor's).
    function activateDefault() {
        if (doneButton.enabled) dismiss()
    }
    Keys.onReturnPressed: activateDefault()
    Keys.onEnterPressed: activateDefault()

    Rectangle { anchors.fill: parent; color: Theme.window; radius: 12 }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Header bar.
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 14
            Layout.leftMargin: 14
            Layout.rightMargin: 14
            Layout.bottomMargin: 10
            spacing: 12
            TextField {
                id: searchField
                objectName: "peopleSearchField"
                Layout.preferredWidth: 220
                placeholderText: qsTr("Search people")
                // The theme's colours: the sheet's popup does not pass the window's palette on.
                color: Theme.text
                placeholderTextColor: Theme.secondaryText
                text: sheet.searchText
                onTextEdited: sheet.searchText = text
                leftPadding: 10
                rightPadding: 10
                topPadding: 5
                bottomPadding: 5
                font.pixelSize: Theme.bodySize
                background: GlassCapsule { focused: searchField.activeFocus }
            }
            Item { Layout.fillWidth: true }
            VButton {
                id: addButton
                objectName: "peopleAddButton"
                title: "Add"
                symbol: "plus"
                help: qsTr("Add a person")
                configuration: VButtonConfiguration { horizontalSpace: 10 }
                enabled: !sheet.isAdding && sheet.editor === "" && !sheet.isSaving
                action: () => sheet.beginAdding()
            }
            VButton {
                id: doneButton
                objectName: "peopleDoneButton"
                title: "Done"
                configuration: VButtonConfiguration { tintColor: Theme.white; backgroundColor: Theme.accentFill; horizontalSpace: 10 }
                enabled: !sheet.isSaving
                action: () => sheet.dismiss()
            }
        }

        // Error banner.
        RowLayout {
            objectName: "peopleErrorBanner"
            Layout.fillWidth: true
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Layout.minimumHeight: 44
            visible: sheet.operationError !== null
            spacing: 10
            Symbol { name: "exclamationmark.triangle.fill"; color: Theme.red }
            Text {
                objectName: "peopleErrorText"
                Layout.fillWidth: true
                text: sheet.operationError !== null ? sheet.operationError : ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: Theme.calloutSize
                color: Theme.red
            }
            AbstractButton {
                objectName: "dismissErrorButton"
                Layout.leftMargin: 8
                Accessible.name: qsTr("Dismiss")
                ToolTip.text: qsTr("Dismiss error")
                ToolTip.visible: hovered
                hoverEnabled: true
                contentItem: Symbol { name: "xmark"; color: Theme.secondaryText }
                background: Item { FocusRing { shown: parent.parent.visualFocus; radius: 4 } }
                onClicked: sheet.operationError = null
            }
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Theme.separator; visible: sheet.operationError !== null }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            ContentUnavailableView {
                objectName: "noPeopleYet"
                anchors.fill: parent
                visible: sheet.filteredPeople.peopleCount === 0
                symbol: "person.2"
                title: qsTr("No People Yet")
                description: qsTr("Add someone to start identifying speakers in transcripts.")
                VButton {
                    objectName: "addPersonButton"
                    title: qsTr("Add Person")
                    symbol: "plus"
                    configuration: VButtonConfiguration { tintColor: Theme.white; backgroundColor: Theme.accentFill }
                    action: () => sheet.beginAdding()
                }
            }
            ContentUnavailableView {
                objectName: "noSearchResults"
                anchors.fill: parent
                visible: sheet.filteredPeople.peopleCount > 0 && sheet.filteredPeople.count === 0
                search: true
                searchText: sheet.searchText
            }
            ListView {
                id: list
                objectName: "peopleList"
                anchors.fill: parent
                anchors.topMargin: 10
                visible: sheet.filteredPeople.count > 0
                clip: true
                spacing: 10
                model: sheet.filteredPeople
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                delegate: Item {
                    id: personRow
                    required property var person
                    required property int assignedMeetingCount
                    readonly property alias actionsButton: actionsButton
                    readonly property alias assignmentLabel: assignmentLabel
                    objectName: "personRow:" + person.id
                    width: list.width
                    implicitHeight: rowLayout.implicitHeight
                    RowLayout {
                        id: rowLayout
                        x: 14
                        width: parent.width - 28
                        spacing: 12
                        PersonAvatarView { person: personRow.person; size: 30 }
                        ColumnLayout {
                            spacing: 2
                            Layout.fillWidth: true
                            Text {
                                objectName: "personName"
                                Layout.fillWidth: true
                                text: personRow.person.fullName
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                font.pixelSize: Theme.bodySize
                                font.weight: Font.Medium
                                color: Theme.text
                            }
                            Text {
                                id: assignmentLabel
                                objectName: "assignmentText"
                                text: sheet.assignmentText(personRow.assignedMeetingCount)
                                textFormat: Text.PlainText
                                font.pixelSize: Theme.calloutSize
                                color: Theme.secondaryText
                            }
                        }
                        AbstractButton {
                            id: actionsButton
                            objectName: "personActionsButton"
                            Layout.leftMargin: 12
                            implicitWidth: 24
                            implicitHeight: 24
                            enabled: !sheet.isSaving
                            hoverEnabled: true
                            ToolTip.text: qsTr("Actions for %1").arg(personRow.person.fullName)
                            ToolTip.visible: hovered
                            contentItem: Symbol { name: "ellipsis"; size: 16; color: Theme.secondaryText; opacity: actionsButton.enabled ? 1 : 0.5 }
                            background: GlassCapsule { hovered: actionsButton.hovered; focused: actionsButton.visualFocus }
                            onClicked: sheet.openRowMenu(personRow.person, actionsButton, actionsButton, 0, actionsButton.height)
                        }
                    }
                    TapHandler {
                        acceptedButtons: Qt.RightButton
                        onTapped: (point) => sheet.openRowMenu(personRow.person, personRow.actionsButton, personRow,
                                                                point.position.x, point.position.y)
                    }
                }
            }
            ScrollEdgeBlur { anchors.fill: list; flickable: list; visible: list.visible; edges: Qt.TopEdge | Qt.BottomEdge; bandHeight: 20; revealDistance: 20 }
            // A row's actions button reached by Tab scrolls clear of the blurred edges.
            FocusScroller { scope: list; topInset: 20; bottomInset: 20 }
        }
    }

    // The row actions, one menu for every row (a menu per row would be built with each row that
    // scrolls into view): the actions button and the context menu open it for their person.
    // `actionsButton` is the row's actions button, where the rename popover opens; the menu
    // opens at `x`, `y` in `anchor`.
    function openRowMenu(person, actionsButton, anchor, x, y) {
        rowMenu.person = person
        rowMenu.actionsButton = actionsButton
        rowMenu.popup(anchor, x, y)
    }
    AppMenu {
        id: rowMenu
        objectName: "personRowMenu"
        property var person: null
        property Item actionsButton: null
        PickerMenuItem {
            objectName: "renameItem"
            text: qsTr("Rename")
            symbol: "pencil"
            onTriggered: {
                editorPopup.renameAnchor = rowMenu.actionsButton
                sheet.beginRenaming(rowMenu.person)
            }
        }
        PickerMenuItem {
            objectName: "deleteItem"
            text: qsTr("Delete")
            symbol: "trash"
            destructive: true
            onTriggered: sheet.requestDeletion(rowMenu.person)
        }
    }
    readonly property alias rowMenu: rowMenu

    // The add and rename form (one at a time).
    Popup {
        id: editorPopup
        objectName: "personEditor"
        readonly property bool isRename: sheet.editor !== ""
        parent: sheet
        // The rename popover hangs below its row's actions button (centred when the row has
        // scrolled away); the add popover below the header's "Add".
        property Item renameAnchor: null
        readonly property point anchorPoint: isRename && renameAnchor
            ? renameAnchor.mapToItem(sheet, renameAnchor.width, renameAnchor.height) : Qt.point(-1, -1)
        x: !isRename ? sheet.width - width - 14
            : anchorPoint.x >= 0 ? Math.max(14, anchorPoint.x - width) : (sheet.width - width) / 2
        y: isRename && anchorPoint.y >= 0 ? Math.min(anchorPoint.y + 6, Math.max(0, sheet.height - height - 14)) : 60
        width: 280
        padding: 16
        modal: false
        focus: true
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        // The item of the sheet that had the focus before the popover opened.
        property Item focusBefore: null
        onAboutToShow: focusBefore = FocusReturn.activeFocusItem(sheet)
        onClosed: {
            renameAnchor = null
            if (isRename) sheet.cancelEditing()
            else sheet.isAdding = false
            // The keyboard goes back where it was in the sheet. Opened from a row's menu, it has
            // already gone back to the popup the sheet is shown in, and so to its focused field.
            const target = focusBefore !== null && FocusReturn.isInside(focusBefore, sheet) ? focusBefore : null
            focusBefore = null
            FocusReturn.restore(target)
            if (sheet.isSaving) sheet.focusAfterSaving = target
        }
        onOpened: nameField.forceActiveFocus()
        background: Rectangle { radius: 10; color: Theme.menuBackground; border.color: Theme.separator }
        contentItem: ColumnLayout {
            spacing: 12
            Text {
                objectName: "editorTitle"
                text: editorPopup.isRename ? qsTr("Rename person") : qsTr("Add a person")
                font.pixelSize: Theme.headlineSize
                font.weight: Font.DemiBold
                color: Theme.text
            }
            TextField {
                id: nameField
                objectName: "editorNameField"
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
                text: sheet.editedName
                onTextEdited: sheet.editedName = text
                onAccepted: sheet.submit(editorPopup.isRename ? sheet.editor : "add")
            }
            RowLayout {
                Layout.fillWidth: true
                Item { Layout.fillWidth: true }
                VButton {
                    objectName: "editorCancelButton"
                    title: qsTr("Cancel")
                    configuration: VButtonConfiguration { horizontalSpace: 10 }
                    action: () => sheet.cancelEditing()
                }
                VButton {
                    objectName: "editorConfirmButton"
                    title: editorPopup.isRename ? qsTr("Save") : qsTr("Add")
                    configuration: VButtonConfiguration { tintColor: Theme.white; backgroundColor: Theme.accentFill }
                    enabled: sheet.normalizedName.length > 0 && !sheet.isSaving
                    action: () => sheet.submit(editorPopup.isRename ? sheet.editor : "add")
                }
            }
        }
    }

    LibraryAlert {
        id: deleteAlert
        objectName: "deletePersonAlert"
        parent: Overlay.overlay
        title: qsTr("Delete %1?").arg(sheet.personToDelete !== null ? sheet.personToDelete.fullName : "Person")
        message: qsTr("This removes their speaker assignments from every meeting. This action can’t be undone.")
        confirmTitle: qsTr("Delete")
        confirmEnabled: !sheet.isSaving
        onConfirmed: {
            sheet.confirmsDeletion = false
            sheet.deletePendingPerson()
        }
        onCancelled: {
            sheet.confirmsDeletion = false
            sheet.personToDelete = null
        }
    }
    readonly property bool isEditing: isAdding || editor !== ""
    onIsEditingChanged: isEditing ? editorPopup.open() : editorPopup.close()
    onConfirmsDeletionChanged: confirmsDeletion ? deleteAlert.open() : deleteAlert.close()
}
