import QtQuick
import QtTest
import Kestu.Components

Item {
    id: root
    width: 300
    height: 100

    Component {
        id: avatarComponent
        PersonAvatarView {}
    }
    Component {
        id: speakersComponent
        SpeakerAvatarsView {}
    }

    TestCase {
        name: "Avatars"
        when: windowShown

        function person(name, colorIndex) { return { fullName: name, colorIndex: colorIndex } }

        function test_initialsAtSize24() {
            const avatar = createTemporaryObject(avatarComponent, root, { person: person("ada lovelace", 0), size: 24 })
            const initials = findChild(avatar, "initials")
            compare(initials.text, "AL")
            compare(initials.color, Qt.color("white"))
            fuzzyCompare(avatar.initialsPixelSize, 10.08, 1e-9)
            fuzzyCompare(initials.font.pointSize * Theme.logicalDpi / 72, 10.08, 1e-6)
            compare(initials.font.weight, Font.DemiBold)
            compare(avatar.width, 24)
            compare(avatar.radius, 12)
            compare(avatar.Accessible.ignored, true)
        }

        function test_initials_data() {
            return [
                { tag: "one word", name: "madonna", initials: "MA" },
                { tag: "first and last", name: "Grace  Brewster Hopper", initials: "GH" },
                { tag: "no word", name: "   ", initials: "" },
            ]
        }
        function test_initials(data) {
            const avatar = createTemporaryObject(avatarComponent, root, { person: person(data.name, 1) })
            compare(findChild(avatar, "initials").text, data.initials)
            verify(avatar.visible, "a name without initials still shows its circle")
        }

        function test_palette_data() {
            return [
                { tag: "0 blue", index: 0, colour: "blue" },
                { tag: "1 purple", index: 1, colour: "purple" },
                { tag: "2 teal", index: 2, colour: "teal" },
                { tag: "3 orange", index: 3, colour: "orange" },
                { tag: "4 pink", index: 4, colour: "pink" },
                { tag: "5 indigo", index: 5, colour: "indigo" },
                { tag: "11 indigo", index: 11, colour: "indigo" },
                { tag: "6 blue again", index: 6, colour: "blue" },
            ]
        }
        function test_palette(data) {
            const avatar = createTemporaryObject(avatarComponent, root, { person: person("Ann Lee", data.index) })
            compare(avatar.color, Theme[data.colour])
        }

        function test_noSpeakersNoView() {
            const view = createTemporaryObject(speakersComponent, root, { speakers: [] })
            compare(view.visible, false)
            compare(view.implicitWidth, 0)
            compare(view.Accessible.ignored, true)
            compare(view.Accessible.name, "")
            compare(view.accessibilityLabel, "")
        }

        function test_speakers_data() {
            const a = person("Ada Lovelace", 0), b = person("Alan Turing", 1)
            const c = person("Grace Hopper", 2), d = person("Edsger Dijkstra", 3)
            return [
                { tag: "one", speakers: [a], shown: 1, label: "Speaker: Ada Lovelace" },
                { tag: "two", speakers: [a, b], shown: 2, label: "Speakers: Ada Lovelace, Alan Turing" },
                { tag: "four", speakers: [a, b, c, d], shown: 3,
                  label: "Speakers: Ada Lovelace, Alan Turing, Grace Hopper, Edsger Dijkstra" },
            ]
        }
        function test_speakers(data) {
            const view = createTemporaryObject(speakersComponent, root, { speakers: data.speakers })
            compare(view.visible, true)
            compare(view.Accessible.name, data.label)
            compare(view.Accessible.ignored, false)
            compare(view.shownSpeakers.length, data.shown)
            // 24 px each, overlapping by 6.
            compare(view.implicitWidth, data.shown * 24 - (data.shown - 1) * 6)
        }
    }
}
