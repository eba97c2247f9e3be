// The "Summaries" tab: the providers of language models, each with its models or the reason they
// cannot be listed, a "Refresh" of the lists, and the choice of the default summary model.
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Kestu.Components
import Kestu.Settings

ScrollView {
    id: view

    property var viewModel

    readonly property color secondaryColor: Theme.secondaryText

    contentWidth: availableWidth
    clip: true

    ColumnLayout {
        width: view.availableWidth
        spacing: 20

        Item { implicitHeight: 4 }

        FormSection {
            objectName: "summaryHeaderSection"
            Layout.leftMargin: 20
            Layout.rightMargin: 20

            RowLayout {
                Layout.fillWidth: true
                spacing: 16
                Label {
                    text: qsTr("Choose the model used to generate meeting summaries.")
                    color: view.secondaryColor
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                BusyIndicator {
                    objectName: "refreshingIndicator"
                    visible: view.viewModel.isRefreshing
                    running: visible
                    implicitWidth: 20
                    implicitHeight: 20
                    Accessible.name: qsTr("Refreshing models")
                }
                VButtonStyle {
                    objectName: "refreshButton"
                    text: qsTr("Refresh")
                    enabled: !view.viewModel.isBusy
                    onClicked: view.viewModel.load()
                }
            }
        }

        FormSection {
            objectName: "summaryLoadingSection"
            visible: !view.viewModel.hasLoaded
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Label {
                text: qsTr("Loading models…")
                color: view.secondaryColor
            }
        }

        FormSection {
            objectName: "noProvidersSection"
            visible: view.viewModel.hasLoaded && view.viewModel.providers.length === 0
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            Label {
                text: qsTr("No summary providers available.")
                color: view.secondaryColor
            }
        }

        Repeater {
            model: view.viewModel.hasLoaded ? view.viewModel.providers : []

            FormSection {
                id: providerSection

                readonly property var provider: modelData
                readonly property var failure: view.viewModel.errors[provider.id]
                readonly property var models: view.viewModel.models[provider.id]
                readonly property bool listsModels: failure === undefined && models !== undefined && models.length > 0

                objectName: "providerSection_" + provider.id
                header: provider.name
                footer: provider.modelsDescription ?? ""
                Layout.leftMargin: 20
                Layout.rightMargin: 20

                headerAccessory: Label {
                    objectName: "availableLabel"
                    visible: providerSection.listsModels
                    text: qsTr("Available")
                    color: view.secondaryColor
                }

                ColumnLayout {
                    objectName: "unavailableView"
                    visible: providerSection.failure !== undefined
                    spacing: 4
                    Layout.fillWidth: true
                    SymbolLabel {
                        symbol: "exclamationmark.triangle"
                        text: qsTr("Unavailable")
                    }
                    Label {
                        objectName: "failureText"
                        text: providerSection.failure ?? ""
                        color: view.secondaryColor
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                    Label {
                        objectName: "defaultStillSaved"
                        visible: view.viewModel.selectedModel !== undefined
                                 && view.viewModel.selectedModel.providerID === providerSection.provider.id
                        text: qsTr("Your default model is still saved.")
                        color: view.secondaryColor
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }

                Label {
                    objectName: "noModelsText"
                    visible: providerSection.failure === undefined && !providerSection.listsModels
                    text: qsTr("No models available from %1.").arg(providerSection.provider.name)
                    color: view.secondaryColor
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }

                Repeater {
                    model: providerSection.failure === undefined ? (providerSection.models ?? []) : []

                    SummarySettingsModelRow {
                        model: modelData
                        providerID: providerSection.provider.id
                        viewModel: view.viewModel
                        Layout.fillWidth: true
                    }
                }

                Label {
                    id: setupLink
                    objectName: "setupLink"
                    readonly property string address: providerSection.provider.setupURL ?? ""
                    visible: (providerSection.provider.setupTitle ?? "") !== "" && address !== ""
                    text: providerSection.provider.setupTitle ?? ""
                    color: Theme.accent
                    font.underline: linkArea.containsMouse
                    Accessible.role: Accessible.Link
                    Accessible.name: text
                    Accessible.onPressAction: SettingsFormatting.openWebAddress(address)

                    MouseArea {
                        id: linkArea
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onClicked: SettingsFormatting.openWebAddress(setupLink.address)
                    }
                }
            }
        }

        Item { implicitHeight: 8 }
    }
}
