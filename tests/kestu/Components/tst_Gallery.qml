import QtQuick
import QtQuick.Controls.Basic
import QtTest
import Kestu.Components
import Kestu.TestSupport

// The gallery of the shared controls, drawn under Xvfb with OpenGL and saved as PNG files in
// TestSupport.screenshotDirectory() (components-*.png) to be looked at.
Rectangle {
    id: root
    width: 760
    height: 620
    color: Theme.window

    component Caption: Text {
        color: Theme.secondaryText
        font.pixelSize: Theme.captionSize + 1
    }

    Component {
        id: buttonsScene
        Rectangle {
            property alias loadingButton: loadingButton
            property alias hoveredButton: hoveredButton
            property alias pressedButton: pressedButton
            width: 640
            height: 400
            color: Theme.window
            Grid {
                x: 24
                y: 24
                columns: 2
                columnSpacing: 24
                rowSpacing: 14
                verticalItemAlignment: Grid.AlignVCenter

                Caption { text: "Neutral" }
                VButton { title: "Cancel"; action: () => {} }
                Caption { text: "Main action (white on accent)" }
                VButton {
                    title: "New Meeting"
                    symbol: "record.circle.fill"
                    configuration: VButtonConfiguration { tintColor: Theme.white; backgroundColor: Theme.accentFill }
                    action: () => {}
                }
                Caption { text: "Stop (white on red), large" }
                VButton {
                    title: "Stop"
                    symbol: "square.fill"
                    font.pixelSize: Theme.title3Size
                    configuration: VButtonConfiguration { tintColor: Theme.white; backgroundColor: Theme.redFill }
                    action: () => {}
                }
                // The floating panel's card is dark in either palette; its glass is the dark one.
                Caption { text: "White on the panel's dark card" }
                Rectangle {
                    width: panelButton.width + 16
                    height: panelButton.height + 12
                    radius: 10
                    color: Qt.rgba(44 / 255, 44 / 255, 46 / 255, 1)
                    VButton {
                        id: panelButton
                        x: 8
                        y: 6
                        title: "Keep recording"
                        configuration: VButtonConfiguration { tintColor: Theme.white; backgroundColor: Qt.rgba(0, 0, 0, 0.25) }
                        action: () => {}
                        Binding { target: panelButton.button.background; property: "color"; value: Theme.darkGlassFill }
                    }
                }
                Caption { text: "Disabled: neutral · accent" }
                Row {
                    spacing: 10
                    enabled: false
                    VButton { title: "Cancel"; action: () => {} }
                    VButton {
                        title: "New Meeting"
                        configuration: VButtonConfiguration { tintColor: Theme.white; backgroundColor: Theme.accentFill }
                        action: () => {}
                    }
                }
                Caption { text: "Asynchronous action running" }
                VButton {
                    id: loadingButton
                    title: "Generate Summary"
                    symbol: "sparkles"
                    action: () => new Promise(() => {})
                }
                Caption { text: "Hovered · pressed" }
                Row {
                    spacing: 10
                    VButton { id: hoveredButton; title: "Hovered"; action: () => {} }
                    VButton { id: pressedButton; title: "Pressed"; action: () => {} }
                }
                Caption { text: "Menu · segmented tabs" }
                Row {
                    spacing: 10
                    VMenu {
                        label: Component { Text { text: "Meeting Actions"; color: Theme.text; font.pixelSize: Theme.bodySize } }
                    }
                    SegmentedPicker {
                        options: [{ value: "summary", text: "Summary" }, { value: "transcript", text: "Transcription" }]
                        currentValue: "summary"
                    }
                }
            }
        }
    }

    Component {
        id: modelPickerScene
        Rectangle {
            property alias picker: picker
            width: 460
            height: 480
            color: Theme.window
            TranscriptionModelPicker {
                id: picker
                x: 24
                y: 24
                selectedModelID: "parakeetTDTv3"
                showsManageModels: true
                disablesUnavailableModels: true
                models: ({ states: {
                    parakeetTDTv3: "downloaded",
                    parakeetTDT110M: "notDownloaded",
                    parakeetTDTv2: { kind: "downloading", progress: 0.4 },
                    parakeetTDTJapanese: "validating",
                    whisperSmall: "downloaded",
                    whisperLargeV3Turbo: { kind: "failed", message: "Disk full" }
                } })
            }
        }
    }

    Component {
        id: languagePickerScene
        Rectangle {
            property alias picker: picker
            width: 360
            height: 620
            color: Theme.window
            TranscriptionLanguagePicker {
                id: picker
                x: 24
                y: 24
                modelID: "whisperSmall"
                selectedLanguageID: "ja"
                localeName: "en_US"
            }
        }
    }

    Component {
        id: avatarsScene
        Rectangle {
            width: 420
            height: 150
            color: Theme.window
            Column {
                x: 24
                y: 24
                spacing: 20
                Row {
                    spacing: 14
                    PersonAvatarView { size: 24; person: ({ fullName: "Ada Lovelace", colorIndex: 0 }) }
                    PersonAvatarView { size: 32; person: ({ fullName: "Alan Turing", colorIndex: 1 }) }
                    PersonAvatarView { size: 40; person: ({ fullName: "Grace Hopper", colorIndex: 2 }) }
                    PersonAvatarView { size: 48; person: ({ fullName: "Edsger Dijkstra", colorIndex: 3 }) }
                    PersonAvatarView { size: 32; person: ({ fullName: "Barbara Liskov", colorIndex: 4 }) }
                    PersonAvatarView { size: 32; person: ({ fullName: "Donald Knuth", colorIndex: 5 }) }
                    PersonAvatarView { size: 32; person: ({ fullName: "   ", colorIndex: 0 }) }
                }
                Row {
                    spacing: 24
                    SpeakerAvatarsView { speakers: [{ fullName: "Ada Lovelace", colorIndex: 0 }] }
                    SpeakerAvatarsView {
                        speakers: [{ fullName: "Ada Lovelace", colorIndex: 0 }, { fullName: "Alan Turing", colorIndex: 1 }]
                    }
                    SpeakerAvatarsView {
                        speakers: [{ fullName: "Ada Lovelace", colorIndex: 0 }, { fullName: "Alan Turing", colorIndex: 1 },
                                   { fullName: "Grace Hopper", colorIndex: 2 }, { fullName: "Edsger Dijkstra", colorIndex: 3 }]
                    }
                }
            }
        }
    }

    Component {
        id: headerScene
        Rectangle {
            width: 700
            height: 230
            color: Theme.window
            Column {
                x: 24
                y: 24
                width: parent.width - 48
                spacing: 28
                MeetingContentHeader {
                    width: parent.width
                    title: "Transcription"
                    metadata: "Parakeet TDT v3 · Automatic · 42 turns · transcribed on 12 December 2026 at 14:05 with speaker detection"
                    actionTitle: "Retranscribe"
                    actionHelp: "Transcribe the recording again"
                    isActionDisabled: true
                    action: () => {}
                    modelPicker: [
                        TranscriptionModelPicker { selectedModelID: "parakeetTDTv3"; models: ({ parakeetTDTv3: "downloaded" }) },
                        TranscriptionLanguagePicker { modelID: "parakeetTDTv3"; selectedLanguageID: "automatic" }
                    ]
                }
                MeetingContentHeader {
                    width: parent.width
                    title: "Summary"
                    metadata: "llama3.2 · generated 3 minutes ago"
                    actionTitle: "Regenerate"
                    actionHelp: "Write the summary again"
                    action: () => {}
                }
            }
        }
    }

    Component {
        id: focusScene
        Rectangle {
            property alias first: first
            property alias second: second
            width: 640
            height: 64
            color: Theme.window
            Row {
                x: 20
                y: 20
                spacing: 12
                VButton { id: first; title: "Cancel"; action: () => {} }
                VButton { id: second; title: "Retranscribe"; action: () => {} }
                VButton {
                    title: "New Meeting"
                    symbol: "record.circle.fill"
                    configuration: VButtonConfiguration { tintColor: "white"; backgroundColor: Theme.accent }
                    action: () => {}
                }
                SegmentedPicker {
                    options: [{ value: "summary", text: "Summary" }, { value: "transcript", text: "Transcription" }]
                    currentValue: "summary"
                }
            }
        }
    }

    Component {
        id: darkScene
        Rectangle {
            property alias picker: picker
            width: 640
            height: 480
            color: Theme.window
            Column {
                x: 24
                y: 24
                width: parent.width - 48
                spacing: 18
                Row {
                    spacing: 10
                    VButton {
                        title: "New Meeting"
                        symbol: "record.circle.fill"
                        configuration: VButtonConfiguration { tintColor: "white"; backgroundColor: Theme.accent }
                        action: () => {}
                    }
                    VButton { title: "Cancel"; action: () => {} }
                    VButton { title: "Disabled"; enabled: false; action: () => {} }
                    SpeakerAvatarsView {
                        anchors.verticalCenter: parent.verticalCenter
                        speakers: [{ fullName: "Ada Lovelace", colorIndex: 0 }, { fullName: "Alan Turing", colorIndex: 1 },
                                   { fullName: "Grace Hopper", colorIndex: 2 }]
                    }
                }
                MeetingContentHeader {
                    width: parent.width
                    title: "Transcription"
                    metadata: "Whisper Small · English · 42 turns"
                    actionTitle: "Retranscribe"
                    actionHelp: "Transcribe the recording again"
                    action: () => {}
                    modelPicker: [
                        TranscriptionModelPicker {
                            id: picker
                            selectedModelID: "whisperSmall"
                            showsManageModels: true
                            models: ({ whisperSmall: "downloaded", parakeetTDTv3: "downloaded" })
                        },
                        TranscriptionLanguagePicker { modelID: "whisperSmall"; selectedLanguageID: "en" }
                    ]
                }
            }
        }
    }

    Component {
        id: metalScene
        Rectangle {
            width: 560
            height: 200
            color: Theme.window
            property real start: Date.now() - 1000
            MetallicShader {
                x: 24
                y: 24
                width: 300
                height: 150
                cornerRadius: 30
                animationStart: parent.start
                parameters.backgroundColor: "#1f1f22"
                parameters.tintColor: "#d9dbe3"
            }
            MetallicShader {
                x: 348
                y: 60
                width: 188
                height: 64
                capsule: true
                animationStart: parent.start
                parameters.backgroundColor: "#5a0f12"
                parameters.tintColor: "#ff8c8c"
            }
        }
    }

    Component {
        id: scrollScene
        Rectangle {
            property alias list: list
            width: 420
            height: 320
            color: Theme.window
            ListView {
                id: list
                anchors.fill: parent
                anchors.margins: 1
                model: 60
                delegate: Text {
                    required property int index
                    x: 24
                    width: ListView.view.width - 48
                    height: 26
                    verticalAlignment: Text.AlignVCenter
                    text: "Speaker " + (index % 3 + 1) + " · line " + (index + 1) + ": the quick brown fox jumps over the lazy dog"
                    color: Theme.text
                    elide: Text.ElideRight
                    font.pixelSize: Theme.bodySize
                }
            }
            ScrollEdgeBlur {
                anchors.fill: list
                flickable: list
                bandHeight: 50
                revealDistance: 40
            }
        }
    }

    TestCase {
        name: "Gallery"
        when: windowShown

        function save(item, name) {
            const path = TestSupport.saveScreenshot(item, name)
            verify(path !== "", "saved " + name)
            console.log("screenshot: " + path)
        }

        function test_buttons() {
            const scene = createTemporaryObject(buttonsScene, root)
            mouseClick(scene.loadingButton)
            compare(scene.loadingButton.isLoading, true)
            mouseMove(scene.hoveredButton, 10, 5)
            mousePress(scene.pressedButton)
            wait(700)
            save(scene, "components-buttons.png")
            // The configurations the views use, each readable where they use it.
            const result = TestSupport.textContrast(scene, Theme.symbolFontFamily)
            compare(result.faults, [], "texts below a contrast of 4.5")
            mouseRelease(scene.pressedButton)
        }

        function test_modelPickerOpen() {
            const scene = createTemporaryObject(modelPickerScene, root)
            mouseClick(scene.picker)
            tryCompare(scene.picker.menu, "opened", true)
            mouseMove(scene.picker.menu.itemAt(6), 40, 10)
            wait(300)
            save(scene, "components-model-picker-open.png")
            scene.picker.menu.close()
        }

        function test_languagePickerOpen() {
            const scene = createTemporaryObject(languagePickerScene, root)
            mouseClick(scene.picker)
            tryCompare(scene.picker.menu, "opened", true)
            wait(300)
            save(scene, "components-language-picker-open.png")
            scene.picker.menu.close()
        }

        function test_avatars() {
            const scene = createTemporaryObject(avatarsScene, root)
            wait(100)
            save(scene, "components-avatars.png")
        }

        function test_header() {
            const scene = createTemporaryObject(headerScene, root)
            wait(100)
            save(scene, "components-content-header.png")
        }

        // A button that holds the keyboard beside one that does not, on both palettes.
        function test_keyboardFocus() {
            for (const dark of [false, true]) {
                TestSupport.useDarkPalette(dark)
                tryCompare(Theme, "isDark", dark)
                const scene = createTemporaryObject(focusScene, root)
                scene.first.button.forceActiveFocus()
                keyClick(Qt.Key_Tab)
                tryVerify(() => scene.second.button.visualFocus)
                wait(300)
                save(scene, dark ? "components-dark-focus.png" : "components-focus.png")
                scene.destroy()
            }
            TestSupport.useDarkPalette(false)
            tryCompare(Theme, "isDark", false)
        }

        function test_darkPalette() {
            TestSupport.useDarkPalette(true)
            try {
                tryCompare(Theme, "isDark", true)
                const scene = createTemporaryObject(darkScene, root)
                mouseClick(scene.picker)
                tryCompare(scene.picker.menu, "opened", true)
                wait(300)
                save(scene, "components-dark.png")
                scene.picker.menu.close()
            } finally {
                TestSupport.useDarkPalette(false)
                tryCompare(Theme, "isDark", false)
            }
        }

        function test_metalAtTwoTimes() {
            const scene = createTemporaryObject(metalScene, root)
            wait(200)
            save(scene, "components-metal-t0.png")
            wait(1500)
            save(scene, "components-metal-t1.png")
        }

        function test_scrolledListWithItsBand() {
            const scene = createTemporaryObject(scrollScene, root)
            scene.list.contentY = 290
            wait(200)
            save(scene, "components-scroll-edge-blur.png")
        }
    }
}
