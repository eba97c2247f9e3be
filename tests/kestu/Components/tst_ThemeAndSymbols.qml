import QtQuick
import QtTest
import Kestu.Components
import Kestu.TestSupport

Item {
    id: root
    width: 400
    height: 200

    Component {
        id: symbolComponent
        Symbol { size: 20 }
    }
    Component {
        id: tabsComponent
        SegmentedPicker {
            options: [{ value: "summary", text: "Summary", symbol: "sparkles" },
                      { value: "transcript", text: "Transcription", symbol: "text.bubble" }]
            currentValue: "summary"
        }
    }
    Component {
        id: plainTabsComponent
        SegmentedPicker { options: [{ value: "a", text: "A" }] }
    }
    SignalSpy { id: activations; signalName: "activated" }
    TextMetrics { id: metrics }

    TestCase {
        name: "ThemeAndSymbols"
        when: windowShown

        function test_everySymbolIsOneGlyph_data() {
            return ["record.circle.fill", "record.circle", "square.fill", "waveform.and.mic", "sparkles",
                    "text.bubble", "doc.on.doc", "chevron.down", "checkmark", "exclamationmark.triangle",
                    "ellipsis.circle", "trash", "person.2", "play.fill", "pause.fill", "calendar", "clock",
                    "pencil", "person", "waveform", "text.alignleft"]
                .map(name => ({ tag: name, name: name }))
        }
        function test_everySymbolIsOneGlyph(data) {
            const symbol = createTemporaryObject(symbolComponent, root, { name: data.name })
            verify(symbol.text.length > 0)
            compare(symbol.font.family, "Material Icons")
            // A ligature draws the whole name as one square glyph of the font's size.
            fuzzyCompare(symbol.implicitWidth, 20, 1)
        }

        function test_symbolEffects() {
            const breathing = createTemporaryObject(symbolComponent, root, { name: "waveform.and.mic", effect: "breathe" })
            const pulsing = createTemporaryObject(symbolComponent, root, { name: "record.circle.fill", effect: "pulse" })
            const still = createTemporaryObject(symbolComponent, root, { name: "record.circle.fill" })
            verify(breathing.isAnimating)
            verify(pulsing.isAnimating)
            verify(!still.isAnimating)
            tryVerify(() => breathing.scale < 0.95)
            tryVerify(() => pulsing.opacity < 0.8)
            pulsing.effect = ""
            tryCompare(pulsing, "opacity", 1, 2000, "an ended effect leaves the symbol as it was")
        }

        function test_tabsShowTheirSymbols() {
            const tabs = createTemporaryObject(tabsComponent, root)
            const symbols = ["summary", "transcript"].map(value => findChild(findChild(tabs, "segment:" + value), "segmentSymbol"))
            compare(symbols.map(s => s.name), ["sparkles", "text.bubble"])
            verify(symbols.every(s => s.visible && s.text.length > 0))
            const title = findChild(findChild(tabs, "segment:summary"), "segmentTitle")
            verify(title.mapToItem(tabs, 0, 0).x > symbols[0].mapToItem(tabs, symbols[0].width, 0).x - 1, "the symbol leads")
            const plain = createTemporaryObject(plainTabsComponent, root)
            verify(!findChild(findChild(plain, "segment:a"), "segmentSymbol").visible)
        }

        function test_unknownSymbolDrawsNothing() {
            const symbol = createTemporaryObject(symbolComponent, root, { name: "no.such.symbol" })
            compare(symbol.text, "")
        }

        function test_clockDigitsHaveEqualAdvances() {
            metrics.font.family = Theme.clockFontFamily
            metrics.font.pixelSize = 18
            const advances = []
            for (let digit = 0; digit <= 9; ++digit) {
                metrics.text = String(digit).repeat(6)
                advances.push(metrics.advanceWidth)
            }
            for (const advance of advances) fuzzyCompare(advance, advances[0], 0.01)
        }

        // The default palette's window is light: the light colours. A desktop's dark palette gives
        // the dark ones, and its light one brings the light ones back.
        function test_lightOrDarkFromTheWindowColour() {
            verify(!Theme.isDark)
            verify(Qt.colorEqual(Theme.text, "#1c1c1e"))
            verify(Qt.colorEqual(Theme.blue, "#007aff"))
            try {
                TestSupport.useDarkPalette(true)
                verify(Theme.isDark)
                verify(Qt.colorEqual(Theme.text, "#f2f2f7"))
                verify(Qt.colorEqual(Theme.blue, "#0a84ff"))
            } finally {
                TestSupport.useDarkPalette(false)
            }
            verify(!Theme.isDark)
            verify(Qt.colorEqual(Theme.text, "#1c1c1e"))
            compare(Theme.avatarColor(5), Theme.indigo)
            compare(Theme.avatarColor(11), Theme.indigo)
            compare(Theme.avatarColor(-1), Theme.indigo)
        }

        function test_segmentedPickerReportsChoices() {
            const tabs = createTemporaryObject(tabsComponent, root)
            activations.target = tabs
            const transcript = findChild(tabs, "segment:transcript")
            verify(findChild(tabs, "segment:summary").selected)
            verify(!transcript.selected)
            mouseClick(transcript)
            compare(activations.count, 1)
            compare(activations.signalArguments[0][0], "transcript")
            verify(!transcript.selected, "shows what it is given")
            tabs.currentValue = "transcript"
            verify(transcript.selected)
        }
    }
}
