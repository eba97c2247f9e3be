// The floating panel's card: the stop button, or the stop confirmation, on the liquid-metal
// effect of the shared components.
import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Qt5Compat.GraphicalEffects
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
                    hoverEnabled: true
                    Accessible.name: qsTr("Stop Recording")
                    Accessible.description: qsTr("Stop recording")
                    contentItem: Item {
                        Symbol {
                            objectName: "stopSymbol"
                            anchors.centerIn: parent
                            name: "square.fill"
                            size: Theme.title2Size
                            font.weight: Font.DemiBold
                            color: "white"
                            // A dark contour all round: the white square reads on the light side of
                            // the metal as well as on its dark side.
                            style: Text.Outline
                            styleColor: Qt.rgba(0.11, 0.11, 0.12, 0.7)
                        }
                    }
                    background: Rectangle {
                        radius: width / 2
                        color: stopButton.pressed ? Qt.rgba(1, 1, 1, 0.18) : "transparent"
                    }
                    onClicked: cardActions.requestConfirmation()
                }

                // Behind the confirmation: black at 0.5, blurred (radius 40), so that the white
                // texts read on any part of the metal.
                Item {
                    id: backdrop
                    objectName: "confirmationBackdrop"
                    anchors.centerIn: confirmation
                    width: confirmation.width
                    height: confirmation.height
                    visible: confirmation.visible
                    Rectangle {
                        id: backdropShape
                        anchors.centerIn: parent
                        width: parent.width
                        height: parent.height
                        radius: 20
                        color: Qt.rgba(0, 0, 0, 0.5)
                        visible: false
                    }
                    FastBlur {
                        objectName: "confirmationBackdropBlur"
                        anchors.centerIn: parent
                        // Room for the blur to spread beyond the shape.
                        width: parent.width + 80
                        height: parent.height + 80
                        radius: 40
                        transparentBorder: true
                        source: ShaderEffectSource {
                            sourceItem: backdropShape
                            sourceRect: Qt.rect(-40, -40, backdropShape.width + 80, backdropShape.height + 80)
                            hideSource: true
                        }
                    }
                }

                Column {
                    id: confirmation
                    objectName: "confirmation"
                    anchors.centerIn: parent
                    // 10 points of horizontal padding around the stack.
                    leftPadding: 10
                    rightPadding: 10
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
                            id: keepRecordingButton
                            objectName: "keepRecordingButton"
                            title: "Keep recording"
                            font.pixelSize: 15
                            configuration: VButtonConfiguration {
                                tintColor: "white"
                                backgroundColor: Qt.rgba(0, 0, 0, 0.25)
                            }
                            action: function() { cardActions.keepRecording() }
                            // The card is dark in either palette: the glass under the white label
                            // is the dark one, where the light palette's would leave it unreadable.
                            Binding {
                                target: keepRecordingButton.button.background
                                property: "color"
                                value: Theme.darkGlassFill
                            }
                        }
                        VButton {
                            objectName: "stopConfirmButton"
                            title: "Stop"
                            font.pixelSize: 15
                            configuration: VButtonConfiguration {
                                tintColor: "white"
                                backgroundColor: Theme.redFill
                            }
                            action: function() { cardActions.stop() }
                        }
                    }
                }
            }
        }
    }

    // "Stop recording" beside the panel, in a window of its own: inside the 60-point panel a
    // tooltip would cover the button and take its clicks.
    Window {
        id: stopHelp
        objectName: "stopHelp"
        readonly property var panel: root.Window.window
        readonly property bool wanted: stopButton.hovered && root.state === 1 && !presentation.isDragging
        flags: Qt.ToolTip | Qt.FramelessWindowHint | Qt.WindowDoesNotAcceptFocus
        color: Theme.menuBackground
        width: helpText.implicitWidth + 16
        height: helpText.implicitHeight + 8
        // Centred below the panel, or above it where the screen ends; moved sideways to stay on
        // the panel's screen when the panel is near its edge.
        x: panel ? Math.max(root.Screen.virtualX, Math.min(panel.x + (panel.width - width) / 2,
                                                          root.Screen.virtualX + root.Screen.width - width)) : 0
        y: !panel ? 0 : panel.y + panel.height + 4 + height <= root.Screen.virtualY + root.Screen.height
                        ? panel.y + panel.height + 4 : panel.y - height - 4
        visible: false
        onWantedChanged: wanted ? helpDelay.restart() : (helpDelay.stop(), stopHelp.visible = false)
        Timer {
            id: helpDelay
            interval: 700
            onTriggered: if (stopHelp.wanted) stopHelp.visible = true
        }
        Rectangle {
            anchors.fill: parent
            color: "transparent"
            border.color: Theme.separator
        }
        Text {
            id: helpText
            anchors.centerIn: parent
            text: qsTr("Stop recording")
            textFormat: Text.PlainText
            color: Theme.text
            font.pixelSize: Theme.calloutSize
        }
    }
    readonly property alias stopHelp: stopHelp

    // The card's error alert, in a window of its own above the panel.
    AlertWindow {
        id: errorAlert
        objectName: "errorAlert"
        alertTitle: qsTr("Kestu Couldn’t Complete the Action")
        message: viewModel && viewModel.hasError ? viewModel.errorMessage : ""
        confirmTitle: ""
        cancelTitle: qsTr("OK")
        readonly property bool wanted: root.state !== 0 && viewModel !== null && viewModel.hasError
        onWantedChanged: wanted ? open() : hide()
        onCancelled: if (viewModel && viewModel.hasError) viewModel.dismissError()
    }
}
