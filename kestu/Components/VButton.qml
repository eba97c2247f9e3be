import QtQuick
import Kestu.Components

// The capsule push button of every view, with a synchronous or an asynchronous action.
//
// Forms:
// - title:             VButton { title: "Retry"; action: ... } — the title is shown verbatim (it is
//                      never looked up as a translation key; pass qsTr("…") for a localized one);
// - title and symbol:  VButton { title: "Copy"; symbol: "doc.on.doc"; action: ... };
// - general:           VButton { label: Component { ... }; action: ... } — any label; a label that
//                      wants the button's colour reads `configuration.tintColor`.
//
// `action` is a function. A synchronous action returns nothing: it runs on each press and the
// button never shows progress. An asynchronous action returns a JS Promise or an object with a
// `finished` signal (kestu::PendingOperation): from the press until it settles `isLoading` is
// true, a small progress indicator follows the label and the button is disabled, so a second press
// starts nothing. Nothing cancels the operation: the button only listens for its end.
//
// The label takes the font of the surroundings (a Control or window around it sets it; `font` sets
// it here). The look is VButtonStyle's with `configuration`; disabling the VButton or anything around it
// dims the label to 0.5 and the glass tint to 0.3 and stops presses.
Item {
    id: root

    property string title
    property string symbol
    property Component label: null
    property VButtonConfiguration configuration: VButtonConfiguration {}
    property var action: null
    // Tooltip, shown verbatim.
    property string help
    property alias font: button.font

    // True from an accepted press of an asynchronous action until the action settles.
    readonly property bool isLoading: state_.loading
    // The styled platform button inside (for tests and for focus).
    readonly property alias button: button

    implicitWidth: button.implicitWidth
    implicitHeight: button.implicitHeight
    Accessible.role: Accessible.Button
    Accessible.name: title

    QtObject {
        id: state_
        property bool loading: false
        property int generation: 0
        // The running operation, held so that the JS collector cannot delete it before it ends.
        property var operation: null
    }

    // Runs the action as a press would; ignored while an asynchronous action runs.
    function press() {
        if (state_.loading || typeof root.action !== "function") return
        const result = root.action()
        if (result === undefined || result === null) return
        const generation = ++state_.generation
        const settle = () => {
            try {
                if (state_.generation !== generation) return
                state_.loading = false
                state_.operation = null
            } catch (error) {
                // The button went away before its operation ended: nothing is shown any more.
            }
        }
        if (typeof result.then === "function") {
            state_.loading = true
            state_.operation = result
            result.then(settle, settle)
        } else if (result.finished !== undefined && typeof result.finished.connect === "function") {
            if (result.isFinished === true) return
            state_.loading = true
            state_.operation = result
            result.finished.connect(settle)
        }
    }

    // Declared before the button: the label loader's binding reads it once.
    Component {
        id: standardLabel
        Row {
            spacing: 6
            Symbol {
                visible: root.symbol !== ""
                name: root.symbol
                size: Math.round(Theme.fontPixelSize(button.font) * 1.15)
                color: root.configuration.tintColor
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                objectName: "titleText"
                visible: root.title !== ""
                text: root.title
                textFormat: Text.PlainText
                font: button.font
                color: root.configuration.tintColor
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }

    VButtonStyle {
        id: button
        anchors.fill: parent
        configuration: root.configuration
        enabled: !state_.loading
        help: root.help
        text: root.title
        onClicked: root.press()

        // The label stays centred when the button is made wider than it (the buttons of an alert).
        contentItem: Item {
            implicitWidth: labelRow.implicitWidth
            implicitHeight: labelRow.implicitHeight
            Row {
                id: labelRow
                anchors.centerIn: parent
                opacity: button.labelOpacity
                Loader {
                    id: labelLoader
                    anchors.verticalCenter: parent.verticalCenter
                    sourceComponent: root.label !== null ? root.label : standardLabel
                }
                // The progress indicator fades and scales in and out while its slot opens and closes,
                // 8 px from the label.
                Item {
                    id: indicatorSlot
                    anchors.verticalCenter: parent.verticalCenter
                    width: state_.loading ? 8 + indicator.width : 0
                    height: indicator.height
                    Behavior on width { NumberAnimation { duration: Theme.duration(500); easing.type: Easing.OutCubic } }

                    ProgressSpinner {
                        id: indicator
                        objectName: "progressIndicator"
                        x: 8
                        width: Math.round(Theme.fontPixelSize(button.font) * 0.95)
                        height: width
                        color: root.configuration.tintColor
                        opacity: state_.loading ? 1 : 0
                        scale: state_.loading ? 1 : 0.5
                        visible: opacity > 0
                        Behavior on opacity { NumberAnimation { duration: Theme.duration(250) } }
                        Behavior on scale { NumberAnimation { duration: Theme.duration(250) } }
                    }
                }
            }
        }
    }

}
