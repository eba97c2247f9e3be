import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Kestu.Components
import Kestu.People
import Kestu.Transcript

// The "Transcription" tab of a completed meeting: the header (model and language of the
// transcript, Retranscribe, Copy and the meeting's speech-model and language pickers), the stage
// of a running retranscription, the last transcription error, then one row per turn with its
// speaker menu, time button and text, or "No Speech Found". The rows, with each turn's speaker
// label, shown person and menu entries, come from a TranscriptTurnListModel over the inputs.
//
// It never calls the view model: the host sets the inputs and the eight actions (see the
// library's completed-meeting view); the asynchronous ones return the view model's operation.
// Its own state (the "Replace transcript?" confirmation, the add-person sheet's target and the
// typed name) starts afresh each time the tab is shown.
Item {
    id: view

    property var meeting: null
    property var people: []
    property var models: null
    property bool isRetranscribing: false
    property bool isSelectingConfiguration: false
    // The stage of this meeting's retranscription (MeetingLibraryViewModel.None without one).
    property int retranscriptionProgress: MeetingLibraryViewModel.None
    // The error text, or null.
    property var transcriptionError: null
    property var seekAction: null
    property var selectModelAction: null
    property var selectLanguageAction: null
    property var retranscribeAction: null
    property var assignPersonToUnknownTurnAction: null
    property var assignPersonAction: null
    property var addPersonAndAssignAction: null
    property var addPersonAndAssignToUnknownTurnAction: null
    property string localeName: Qt.locale().name

    // View state.
    property bool confirmsRetranscription: false
    property string newPersonName: ""
    // {kind: "speaker", speakerID} or {kind: "unknownTurn", turnID}; null while no sheet shows.
    property var newPersonAssignment: null

    readonly property bool hasMeeting: meeting !== null && meeting !== undefined && meeting.isValid === true
    readonly property bool canRetranscribe: hasMeeting && meeting.canRetranscribe
    readonly property bool pickersDisabled: isRetranscribing || isSelectingConfiguration
    readonly property string metadata: {
        if (!hasMeeting || meeting.transcriptModelID === null || meeting.transcriptModelID === undefined)
            return "Unknown transcription model"
        const descriptor = ModelHelper.descriptor(meeting.transcriptModelID)
        const modelName = descriptor ? descriptor.name : meeting.transcriptModelID
        const language = meeting.transcriptLanguageID === null || meeting.transcriptLanguageID === undefined
            ? "Unknown language" : ModelHelper.languageDisplayName(meeting.transcriptLanguageID, localeName)
        return modelName + " · " + language
    }
    readonly property string actionTitle: isRetranscribing ? "Retranscribing…" : "Retranscribe"
    readonly property string actionHelp: canRetranscribe ? "Replace the transcript using the selected model"
                                                         : "Choose a different model to retranscribe this meeting"
    readonly property bool isActionDisabled: isRetranscribing || !canRetranscribe || isSelectingConfiguration
    readonly property string stageText: TranscriptText.stageText(retranscriptionProgress)
    readonly property alias list: list
    readonly property alias confirmation: confirmation
    readonly property alias addPersonSheet: addPersonPopup
    readonly property alias addPersonView: addPersonView
    property Item header: null

    // --- Turns and speakers ---

    // One row per turn, with the speaker label, the shown person and the speaker menu's entries.
    TranscriptTurnListModel {
        id: turnsModel
        meeting: view.hasMeeting ? view.meeting : null
        people: view.people
    }
    readonly property alias turns: turnsModel

    function accessibilityHint(turn) {
        if (isRetranscribing) return qsTr("Assignment unavailable while retranscribing")
        return turn.speakerID === null || turn.speakerID === undefined
            ? qsTr("Assign a person to this transcript section") : qsTr("Assign a person")
    }
    function choose(turn, entry) {
        const hasSpeaker = turn.speakerID !== null && turn.speakerID !== undefined
        if (entry.kind === "add") {
            newPersonAssignment = hasSpeaker ? { kind: "speaker", speakerID: turn.speakerID }
                                             : { kind: "unknownTurn", turnID: turn.id }
        } else if (entry.kind === "unassign") {
            if (typeof assignPersonAction === "function") assignPersonAction("", turn.speakerID)
        } else if (entry.kind === "person") {
            if (hasSpeaker) {
                if (typeof assignPersonAction === "function") assignPersonAction(entry.person.id, turn.speakerID)
            } else if (typeof assignPersonToUnknownTurnAction === "function") {
                assignPersonToUnknownTurnAction(entry.person.id, turn.id)
            }
        }
    }
    function seek(turn) {
        if (typeof seekAction === "function") seekAction(turn.startTime)
    }

    // --- Header actions ---

    // With a summary the retranscription asks first; without one it runs at once and the
    // header's button waits for it.
    function retranscribe() {
        if (hasMeeting && meeting.summary) {
            confirmsRetranscription = true
            return null
        }
        return typeof retranscribeAction === "function" ? retranscribeAction() : null
    }
    function copy() {
        if (!hasMeeting || !meeting.hasTranscript) return
        Clipboard.copyText(TranscriptText.plainText(meeting, people))
    }

    // --- Add-person sheet ---

    // Sends the normalised name for the sheet's target; on success the sheet closes.
    function addPerson() {
        const target = newPersonAssignment
        if (!target) return null
        const name = PersonNames.normalizedName(newPersonName)
        const operation = target.kind === "speaker"
            ? (typeof addPersonAndAssignAction === "function" ? addPersonAndAssignAction(name, target.speakerID) : null)
            : (typeof addPersonAndAssignToUnknownTurnAction === "function" ? addPersonAndAssignToUnknownTurnAction(name, target.turnID) : null)
        const settle = () => {
            if (operation && operation.failed) return
            view.newPersonName = ""
            view.newPersonAssignment = null
        }
        if (operation && !operation.isFinished) operation.finished.connect(settle)
        else settle()
        return operation
    }
    function cancelAddingPerson() {
        newPersonName = ""
        newPersonAssignment = null
    }
    onConfirmsRetranscriptionChanged: {
        if (confirmsRetranscription) confirmation.open()
        else confirmation.close()
    }
    onNewPersonAssignmentChanged: {
        if (newPersonAssignment) {
            addPersonView.reset()
            addPersonPopup.open()
        } else {
            addPersonPopup.close()
        }
    }

    ListView {
        id: list
        objectName: "transcriptList"
        anchors.fill: parent
        clip: true
        spacing: 24
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
        model: turnsModel
        cacheBuffer: 400

        header: Item {
            width: list.width
            implicitHeight: headerColumn.implicitHeight + 10 + 24
            Component.onCompleted: view.header = headerItem
            ColumnLayout {
                id: headerColumn
                x: 20
                y: 10
                width: parent.width - 40
                spacing: 24

                MeetingContentHeader {
                    id: headerItem
                    objectName: "transcriptHeader"
                    Layout.fillWidth: true
                    title: "Transcription"
                    metadata: view.metadata
                    actionTitle: view.actionTitle
                    actionHelp: view.actionHelp
                    isActionDisabled: view.isActionDisabled
                    action: () => view.retranscribe()
                    onCopy: view.copy()
                    modelPicker: [
                        Row {
                            spacing: 8
                            TranscriptionModelPicker {
                                objectName: "transcriptModelPicker"
                                anchors.verticalCenter: parent.verticalCenter
                                selectedModelID: view.hasMeeting ? view.meeting.transcriptionModelID : ""
                                models: view.models !== null && view.models !== undefined ? view.models : ({})
                                isDisabled: view.pickersDisabled
                                disablesUnavailableModels: true
                                showsManageModels: true
                                help: qsTr("Choose a downloaded transcription model for this meeting")
                                onSelect: modelID => { if (typeof view.selectModelAction === "function") view.selectModelAction(modelID) }
                            }
                            TranscriptionLanguagePicker {
                                objectName: "transcriptLanguagePicker"
                                anchors.verticalCenter: parent.verticalCenter
                                selectedLanguageID: view.hasMeeting ? view.meeting.transcriptionLanguageID : ""
                                modelID: view.hasMeeting ? view.meeting.transcriptionModelID : ""
                                isDisabled: view.pickersDisabled
                                help: qsTr("Choose the transcription language")
                                onSelect: languageID => { if (typeof view.selectLanguageAction === "function") view.selectLanguageAction(languageID) }
                            }
                        }
                    ]
                }
                RowLayout {
                    objectName: "retranscriptionProgress"
                    visible: view.stageText.length > 0
                    spacing: 6
                    Symbol { name: "waveform"; color: Theme.secondaryText; size: Theme.calloutSize + 2 }
                    Text {
                        objectName: "stageText"
                        text: view.stageText
                        textFormat: Text.PlainText
                        font.pixelSize: Theme.calloutSize
                        color: Theme.secondaryText
                    }
                }
                RowLayout {
                    objectName: "transcriptionError"
                    Layout.fillWidth: true
                    visible: view.transcriptionError !== null && view.transcriptionError !== undefined
                    spacing: 6
                    Symbol { name: "exclamationmark.triangle.fill"; color: Theme.red; size: Theme.calloutSize + 2; Layout.alignment: Qt.AlignTop }
                    Text {
                        objectName: "transcriptionErrorText"
                        Layout.fillWidth: true
                        text: parent.visible ? view.transcriptionError : ""
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: Theme.calloutSize
                        color: Theme.red
                    }
                }
            }
        }

        footer: Item {
            width: list.width
            height: turnsModel.count === 0 ? Math.max(220, list.height - (list.headerItem ? list.headerItem.height : 0)) : 24
            ContentUnavailableView {
                objectName: "noSpeechFound"
                anchors.fill: parent
                visible: turnsModel.count === 0
                symbol: "text.bubble"
                title: qsTr("No Speech Found")
                description: qsTr("The recording did not produce timestamped speech")
            }
        }

        delegate: ColumnLayout {
            id: turnRow
            required property var turn
            required property string speakerLabel
            // The shown person (a PersonValue), or null.
            required property var person
            required property int index
            readonly property alias speakerButton: speakerButton
            readonly property alias timeButton: timeButton
            objectName: "turn:" + turn.id
            x: 20
            width: list.width - 40
            spacing: 10

            RowLayout {
                spacing: 10
                PersonAvatarView {
                    objectName: "avatar"
                    visible: turnRow.person !== null && turnRow.person !== undefined
                    person: turnRow.person
                    size: 30
                }
                ColumnLayout {
                    spacing: 0
                    AbstractButton {
                        id: speakerButton
                        objectName: "speakerMenuButton"
                        Layout.leftMargin: -3
                        enabled: !view.isRetranscribing
                        hoverEnabled: true
                        Accessible.name: turnRow.speakerLabel
                        Accessible.description: view.accessibilityHint(turnRow.turn)
                        contentItem: Text {
                            objectName: "speakerLabel"
                            leftPadding: 3
                            text: turnRow.speakerLabel
                            textFormat: Text.PlainText
                            font.pixelSize: Theme.headlineSize
                            font.weight: Font.DemiBold
                            color: turnRow.person !== null && turnRow.person !== undefined ? Theme.text : Theme.accent
                            opacity: speakerButton.enabled ? 1 : 0.5
                        }
                        background: Item { FocusRing { shown: speakerButton.visualFocus; radius: 4 } }
                        onClicked: view.openSpeakerMenu(turnRow.turn, speakerButton)
                        ToolTip.visible: hovered
                        ToolTip.text: view.accessibilityHint(turnRow.turn)
                        ToolTip.delay: 800
                    }
                    AbstractButton {
                        id: timeButton
                        objectName: "timeButton"
                        readonly property string clock: TranscriptText.clock(turnRow.turn.startTime)
                        hoverEnabled: true
                        Accessible.name: qsTr("Jump to %1").arg(clock)
                        contentItem: Text {
                            text: timeButton.clock
                            textFormat: Text.PlainText
                            font.pixelSize: Theme.calloutSize
                            font.family: Theme.clockFontFamily
                            color: Theme.secondaryText
                        }
                        background: Item { FocusRing { shown: timeButton.visualFocus; radius: 4 } }
                        onClicked: view.seek(turnRow.turn)
                        ToolTip.visible: hovered
                        ToolTip.text: Accessible.name
                        ToolTip.delay: 800
                    }
                }
            }
            TextEdit {
                objectName: "turnText"
                Layout.fillWidth: true
                text: turnRow.turn.text
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                font.pixelSize: Theme.bodySize
                color: Theme.text
                selectionColor: Theme.accent
            }

        }
    }
    ScrollEdgeBlur {
        anchors.fill: list
        flickable: list
        edges: Qt.TopEdge
        bandHeight: 50
        revealDistance: 40
    }
    // A speaker or time button reached by Tab scrolls into sight, clear of the blurred top; the
    // list then makes the rows after it, so Tab walks the whole transcript.
    FocusScroller { scope: list; topInset: 50 }

    // One menu for every turn, filled when it opens.
    AppMenu {
        id: speakerMenu
        objectName: "speakerMenu"
        property var turn: null
        property var entries: []
        // The speaker button the menu opened from: the add-person sheet gives the focus back to it.
        property Item anchorButton: null
        Instantiator {
            model: speakerMenu.entries
            delegate: PickerMenuItem {
                required property var modelData
                objectName: modelData.kind === "person" ? "person:" + modelData.person.id : modelData.kind
                kind: modelData.kind === "separator" ? "separator" : "item"
                text: modelData.kind === "unassign" ? qsTr("Unassigned")
                    : modelData.kind === "add" ? qsTr("Add Person…")
                    : modelData.kind === "person" ? modelData.person.fullName : ""
                // The shown person carries the checkmark, every other person the person symbol.
                symbol: modelData.kind !== "person" ? "" : modelData.checked ? "checkmark" : "person"
                onTriggered: view.choose(speakerMenu.turn, modelData)
            }
            onObjectAdded: (index, object) => speakerMenu.insertItem(index, object)
            onObjectRemoved: (index, object) => speakerMenu.removeItem(object)
        }
    }
    readonly property alias speakerMenu: speakerMenu
    function openSpeakerMenu(turn, anchor) {
        if (isRetranscribing) return
        speakerMenu.turn = turn
        speakerMenu.anchorButton = anchor
        speakerMenu.entries = turnsModel.menuEntries(turn.id)
        speakerMenu.popup(anchor, 0, anchor.height)
    }

    LibraryAlert {
        id: confirmation
        objectName: "retranscribeConfirmation"
        parent: Overlay.overlay
        title: qsTr("Replace transcript?")
        message: qsTr("Retranscribing will replace the transcript and clear its summary and speaker assignments")
        confirmTitle: qsTr("Retranscribe")
        onConfirmed: {
            view.confirmsRetranscription = false
            if (typeof view.retranscribeAction === "function") view.retranscribeAction()
        }
        onCancelled: view.confirmsRetranscription = false
    }

    Sheet {
        id: addPersonPopup
        objectName: "addPersonSheet"
        // The name field takes the keyboard; closing gives it back to the speaker button.
        initialFocusItem: addPersonView.nameField
        returnFocusItem: speakerMenu.anchorButton
        onClosed: view.cancelAddingPerson()
        contentItem: AddTranscriptPersonView {
            id: addPersonView
            name: view.newPersonName
            onNameEdited: name => view.newPersonName = name
            addAction: () => view.addPerson()
            cancelAction: () => view.cancelAddingPerson()
            onDismissed: addPersonPopup.close()
        }
    }
}
