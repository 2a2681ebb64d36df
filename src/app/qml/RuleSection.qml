import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One tab's section: title, texts, the rows or the empty state, the add button.
ColumnLayout {
    id: section
    property string title
    property string symbol
    property var texts: []
    property string runningText
    property string emptyTitle
    property string emptyHint
    property string addTitle
    property var rules
    property Component rowComponent
    signal add()
    spacing: 10
    RowLayout { Symbol { symbol: section.symbol } Label { text: section.title; font.pointSize: Theme.heading; font.weight: Font.DemiBold; color: Theme.textPrimary } }
    Repeater {
        model: section.texts
        Label { text: modelData; color: Theme.textSecondary; font.pointSize: Theme.caption; wrapMode: Text.Wrap; Layout.fillWidth: true }
    }
    Label { visible: viewModel.isRunning; text: section.runningText; color: Theme.accent; font.pointSize: Theme.caption; wrapMode: Text.Wrap; Layout.fillWidth: true }
    Card {
        visible: section.rules.count === 0
        Layout.fillWidth: true
        Label { text: section.emptyTitle; color: Theme.textPrimary; font.pointSize: Theme.body; font.weight: Font.Medium }
        Label { text: section.emptyHint; color: Theme.textSecondary; font.pointSize: Theme.caption; wrapMode: Text.Wrap; Layout.fillWidth: true }
    }
    Repeater {
        objectName: "rows"
        model: section.rules
        delegate: Loader {
            Layout.fillWidth: true
            property var rowModel: model
            active: !!rowModel
            sourceComponent: section.rowComponent
        }
    }
    PanelButton { objectName: "addButton"; text: section.addTitle; symbol: "plus"; Layout.fillWidth: true; onClicked: section.add() }
}
