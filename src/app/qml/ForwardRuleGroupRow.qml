import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Card {
    id: card
    property var group
    property int entryCount: group.entryCount
    property ImportWindow importWindow: null
    RowLayout {
        Layout.fillWidth: true
        Field { objectName: "groupName"; Layout.fillWidth: true; title: "规则组名称"; placeholder: "本地调试"; ruleId: card.group.id; fieldKey: "name"; value: card.group.name; onEdited: (text) => viewModel.setForwardRuleGroupField(card.group.id, "name", text) }
        Switch { checked: card.group.isEnabled; onToggled: viewModel.setForwardRuleGroupField(card.group.id, "isEnabled", checked) }
        IconButton { symbol: "trash"; text: "删除"; onClicked: viewModel.deleteForwardRuleGroup(card.group.id) }
    }
    RowLayout {
        Layout.fillWidth: true
        Label { text: "转发规则"; font.pointSize: Theme.body; font.weight: Font.Medium; color: Theme.textPrimary; Layout.fillWidth: true }
        PanelButton {
            text: "导入"; symbol: "square.and.arrow.down"; Accessible.name: "导入 whistle 转发规则"
            onClicked: {
                if (!card.importWindow)
                    card.importWindow = Qt.createComponent("ImportWindow.qml").createObject(null, { groupId: card.group.id })
                card.importWindow.present()
            }
        }
        PanelButton { objectName: "addEntry"; text: "添加规则"; symbol: "plus"; Accessible.name: "添加转发规则"; onClicked: viewModel.addForwardRuleEntry(card.group.id) }
    }
    Label {
        visible: card.entryCount === 0
        text: "还没有转发规则，点击「添加规则」开始配置。"
        color: Theme.textSecondary
        font.pointSize: Theme.caption
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    // Counted by number, so an edited entry keeps its fields (and focus).
    Repeater {
        model: card.entryCount
        delegate: ForwardRuleEntryRow { Layout.fillWidth: true; groupId: card.group.id; entry: card.group.entries[index] }
    }
}
