import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Card {
    id: card
    property var rule
    RowLayout {
        Layout.fillWidth: true
        Field { objectName: "urlContains"; Layout.fillWidth: true; title: "URL 匹配规则"; placeholder: "api.example.com 或 /graphql"; ruleId: card.rule.id; fieldKey: "urlContains"; value: card.rule.urlContains; onEdited: (text) => viewModel.setCORSRuleField(card.rule.id, "urlContains", text) }
        Switch { checked: card.rule.isEnabled; onToggled: viewModel.setCORSRuleField(card.rule.id, "isEnabled", checked) }
        IconButton { symbol: "trash"; text: "删除"; onClicked: viewModel.deleteCORSRule(card.rule.id) }
    }
}
