import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Card {
    id: card
    property var rule
    property MockBodyWindow bodyWindow: null
    onRuleChanged: if (bodyWindow) bodyWindow.rule = rule
    GridLayout {
        columns: 3
        Layout.fillWidth: true
        Field { objectName: "urlContains"; Layout.fillWidth: true; Layout.columnSpan: 3; title: "URL 匹配规则"; placeholder: "api.example.com 或 /graphql"; ruleId: card.rule.id; fieldKey: "urlContains"; value: card.rule.urlContains; onEdited: (text) => viewModel.setMockRuleField(card.rule.id, "urlContains", text) }
        Field { Layout.fillWidth: true; Layout.columnSpan: 2; title: "请求方法（可选）"; placeholder: "GET, POST"; ruleId: card.rule.id; fieldKey: "methods"; value: card.rule.methods; onEdited: (text) => viewModel.setMockRuleField(card.rule.id, "methods", text) }
        Field { Layout.preferredWidth: 90; title: "状态码"; placeholder: "200"; ruleId: card.rule.id; fieldKey: "statusCodeText"; value: card.rule.statusCodeText; onEdited: (text) => viewModel.setMockRuleField(card.rule.id, "statusCodeText", text) }
    }
    RowLayout {
        Layout.fillWidth: true
        Label { text: "返回值"; color: Theme.textSecondary; font.pointSize: Theme.caption; Layout.fillWidth: true }
        IconButton {
            symbol: "arrow.up.left.and.arrow.down.right"; text: "全屏查看 MOCK 返回值"
            onClicked: {
                if (!card.bodyWindow)
                    card.bodyWindow = Qt.createComponent("MockBodyWindow.qml").createObject(null, { rule: card.rule })
                card.bodyWindow.present()
            }
        }
    }
    EditorBox {
        Layout.fillWidth: true
        value: card.rule.responseBody
        onEdited: (text) => viewModel.setMockRuleField(card.rule.id, "responseBody", text)
    }
    UnsavedNote { Layout.fillWidth: true; ruleId: card.rule.id; fieldKey: "responseBody" }
    RowLayout {
        Layout.alignment: Qt.AlignRight
        Switch { checked: card.rule.isEnabled; onToggled: viewModel.setMockRuleField(card.rule.id, "isEnabled", checked) }
        IconButton { symbol: "trash"; text: "删除"; onClicked: viewModel.deleteMockRule(card.rule.id) }
    }
}
