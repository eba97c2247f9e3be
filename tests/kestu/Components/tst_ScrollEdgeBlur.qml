import QtQuick
import QtTest
import Kestu.Components

Item {
    id: root
    width: 300
    height: 300

    Component {
        id: scene
        Item {
            id: sceneRoot
            property alias list: list
            property alias blur: blur
            property int clicked: -1
            property int rows: 40
            width: 200
            height: 200
            ListView {
                id: list
                anchors.fill: parent
                model: sceneRoot.rows
                delegate: Rectangle {
                    required property int index
                    width: ListView.view.width
                    height: 20
                    color: index % 2 ? "#eeeeee" : "#ffffff"
                    TapHandler { onTapped: sceneRoot.clicked = parent.index }
                }
            }
            ScrollEdgeBlur {
                id: blur
                anchors.fill: list
                flickable: list
                bandHeight: 50
                revealDistance: 40
            }
        }
    }

    TestCase {
        name: "ScrollEdgeBlur"
        when: windowShown

        function test_visibility_data() {
            // 40 rows of 20 px in 200 px: 600 px hidden below at the top.
            return [
                { tag: "at rest at the top", rows: 40, y: 0, top: 0, bottom: 1 },
                { tag: "half the distance", rows: 40, y: 20, top: 0.5, bottom: 1 },
                { tag: "the full distance", rows: 40, y: 40, top: 1, bottom: 1 },
                { tag: "far down", rows: 40, y: 300, top: 1, bottom: 1 },
                { tag: "30 px above the end", rows: 40, y: 570, top: 1, bottom: 0.75 },
                { tag: "at the end", rows: 40, y: 600, top: 1, bottom: 0 },
                { tag: "content shorter than its container", rows: 5, y: 0, top: 0, bottom: 0 },
                { tag: "only the top edge", rows: 40, y: 20, edges: Qt.TopEdge, top: 0.5, bottom: 0 },
                { tag: "only the bottom edge", rows: 40, y: 40, edges: Qt.BottomEdge, top: 0, bottom: 1 },
                { tag: "reveal distance 0", rows: 40, y: 100, distance: 0, top: 0, bottom: 0 },
                { tag: "negative reveal distance", rows: 40, y: 100, distance: -5, top: 0, bottom: 0 },
            ]
        }
        function test_visibility(data) {
            const item = createTemporaryObject(scene, root, { rows: data.rows })
            if (data.edges !== undefined) item.blur.edges = data.edges
            if (data.distance !== undefined) item.blur.revealDistance = data.distance
            item.list.contentY = item.list.originY + data.y
            fuzzyCompare(item.blur.topVisibility, data.top, 1e-9)
            fuzzyCompare(item.blur.bottomVisibility, data.bottom, 1e-9)
            compare(findChild(item.blur, "topBand").opacity, item.blur.topVisibility)
            compare(findChild(item.blur, "bottomBand").opacity, item.blur.bottomVisibility)
        }

        function test_marginsCountAsInsets() {
            const item = createTemporaryObject(scene, root)
            item.list.topMargin = 30
            item.list.bottomMargin = 10
            item.list.positionViewAtBeginning()
            item.list.contentY = -30
            compare(item.blur.topVisibility, 0)
            item.list.contentY = -10
            fuzzyCompare(item.blur.topVisibility, 0.5, 1e-9)
        }

        function test_bandHeightAndNegativeHeight() {
            const item = createTemporaryObject(scene, root)
            compare(findChild(item.blur, "topBand").height, 50)
            item.blur.bandHeight = -10
            compare(findChild(item.blur, "topBand").height, 0)
        }

        function test_clickUnderABandReachesTheContent() {
            const item = createTemporaryObject(scene, root)
            item.list.contentY = 100
            compare(item.blur.topVisibility, 1)
            // Row 5 lies under the top band (100 px scrolled, 20 px rows: y 0–20 of the view).
            mouseClick(item.list, 100, 10)
            compare(item.clicked, 5)
            mouseClick(item.list, 100, 190)
            compare(item.clicked, 14)
        }

        function test_softwareRendererDrawsAPlainGradient() {
            const item = createTemporaryObject(scene, root)
            compare(GraphicsInfo.api, GraphicsInfo.Software)
            compare(findChild(item.blur, "topBand").usesBlur, false)
        }
    }
}
