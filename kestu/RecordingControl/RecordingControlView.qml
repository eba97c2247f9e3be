// The floating panel's card: the stop button, or the stop confirmation, on the liquid-metal
// effect of the shared components.
import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Kestu.Components

Item {
    id: root
    anchors.fill: parent

    // Set by the panel: presentation, cardActions, viewModel and reduceMotionSetting (may be null).
    readonly property bool reduceMotion: reduceMotionSetting ? reduceMotionSetting.reduced : false
    readonly property int state: presentation.state
    readonly property bool expanded: state === 2
    readonly property real springDuration: 200

    Item {
        id: stack
        anchors.fill: parent

        Item {
            id: padded
            // The card plus its padding, placed by the layout anchor.
            width: card.width + 16
            height: card.height + 16
            x: presentation.horizontalAnchor === 0 ? 0
               : presentation.horizontalAnchor === 2 ? stack.width - width
               : (stack.width - width) / 2
            y: presentation.verticalAnchor === 0 ? stack.height - height
               : presentation.verticalAnchor === 2 ? 0
               : (stack.height - height) / 2
            opacity: root.state === 0 ? 0 : 1
            visible: opacity > 0
            Behavior on opacity {
                enabled: presentation.animatesStateChange
                NumberAnimation { duration: root.springDuration; easing.type: Easing.OutCubic }
            }
            scale: presentation.isDragging ? 0.9 : 1
            Behavior on scale {
                enabled: !root.reduceMotion
                NumberAnimation { duration: root.springDuration; easing.type: Easing.OutCubic }
            }

            Rectangle {
                id: card
                anchors.centerIn: parent
                width: root.expanded ? 304 : 44
                height: root.expanded ? 114 : 44
                radius: Math.min(30, height / 2)
                clip: true
                // The metallic effect's base colours for the two states.
                color: root.expanded ? Qt.rgba(44 / 255, 44 / 255, 46 / 255, 1) : Qt.rgba(170 / 255, 170 / 255, 172 / 255, 1)
                MetallicShader {
                    anchors.fill: parent
                    cornerRadius: card.radius
                    parameters.backgroundColor: card.color
                    parameters.tintColor: root.expanded ? Qt.rgba(0.42, 0.42, 0.42, 0.75) : "white"
                }
                Behavior on width { enabled: presentation.animatesStateChange; NumberAnimation { duration: root.springDuration; easing.type: Easing.OutCubic } }
                Behavior on height { enabled: presentation.animatesStateChange; NumberAnimation { duration: root.springDuration; easing.type: Easing.OutCubic } }

                AbstractButton {
                    id: stopButton
                    objectName: "stopButton"
                    anchors.centerIn: parent
                    width: 38
                    height: 38
                    visible: root.state === 1
                    opacity: visible ? 1 : 0
                    Accessible.name: qsTr("Stop Recording")
                    // No tooltip: Qt 6.4 draws popups inside the window, and inside the 60-point
                    // panel one would cover the button and take its clicks.
                    Accessible.description: qsTr("Stop recording")
                    contentItem: Item {
                        Symbol {
                            anchors.centerIn: parent
                            name: "square.fill"
                            size: Theme.title2Size
                            font.weight: Font.DemiBold
                            color: "white"
                        }
                    }
                    background: Rectangle {
                        radius: width / 2
                        color: stopButton.pressed ? Qt.rgba(1, 1, 1, 0.18) : "transparent"
                    }
                    onClicked: cardActions.requestConfirmation()
                }

                Column {
                    id: confirmation
                    objectName: "confirmation"
                    anchors.centerIn: parent
                    spacing: 14
                    visible: root.state === 2
                    Accessible.role: Accessible.Grouping
                    Accessible.name: "Stop Recording?"

                    Column {
                        spacing: 4
                        anchors.horizontalCenter: parent.horizontalCenter
                        Text {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: "Stop Recording?"
                            color: "white"
                            font.bold: true
                            font.pixelSize: 15
                        }
                        Text {
                            width: 284
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: Text.Wrap
                            text: "Kestu will stop recording and start transcribing this meeting"
                            color: Qt.rgba(1, 1, 1, 0.85)
                            font.pixelSize: 11
                        }
                    }
                    Row {
                        spacing: 10
                        anchors.horizontalCenter: parent.horizontalCenter
                        VButton {
                            objectName: "keepRecordingButton"
                            title: "Keep recording"
                            font.pixelSize: 15
                            configuration: VButtonConfiguration {
                                tintColor: "white"
                                backgroundColor: Qt.rgba(0, 0, 0, 0.25)
                            }
                            action: function() { cardActions.keepRecording() }
                        }
                        VButton {
                            objectName: "stopConfirmButton"
                            title: "Stop"
                            font.pixelSize: 15
                            configuration: VButtonConfiguration {
                                tintColor: "white"
                                backgroundColor: Theme.red
                            }
                            action: function() { cardActions.stop() }
                        }
                    }
                }
            }
        }
    }

    // The card's error alert, as a window of its own above the panel.
    Window {
        id: errorAlert
        objectName: "errorAlert"
        title: qsTr("Kestu Couldn’t Complete the Action")
        flags: Qt.Dialog
        modality: Qt.ApplicationModal
        width: 360
        height: 150
        visible: root.state !== 0 && viewModel !== null && viewModel.hasError
        onClosing: if (viewModel) viewModel.dismissError()
        Column {
            anchors.fill: parent
            anchors.margins: 16
            spacing: 10
            Text { text: qsTr("Kestu Couldn’t Complete the Action"); font.bold: true; width: parent.width; wrapMode: Text.Wrap }
            Text { text: viewModel ? viewModel.errorMessage : ""; width: parent.width; wrapMode: Text.Wrap }
            Button {
                text: qsTr("OK")
                anchors.right: parent.right
                onClicked: if (viewModel) viewModel.dismissError()
            }
        }
    }
}
