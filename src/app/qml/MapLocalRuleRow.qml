import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One map-local rule: the URL match, the methods and the local file or folder.
Card {
    id: card
    property var rule
    GridLayout {
        columns: 3
        Layout.fillWidth: true
        Field { objectName: "urlContains"; Layout.fillWidth: true; Layout.columnSpan: 2; title: "URL 匹配规则"; placeholder: "localhost:5173/assets 或 example.com/app.js"; ruleId: card.rule.id; fieldKey: "urlContains"; value: card.rule.urlContains; onEdited: (text) => viewModel.setMapLocalRuleField(card.rule.id, "urlContains", text) }
        Field { objectName: "methods"; Layout.preferredWidth: 150; title: "请求方法（可选）"; placeholder: "GET, HEAD"; ruleId: card.rule.id; fieldKey: "methods"; value: card.rule.methods; onEdited: (text) => viewModel.setMapLocalRuleField(card.rule.id, "methods", text) }
        Field { objectName: "localPath"; Layout.fillWidth: true; Layout.columnSpan: 3; title: "本地文件或文件夹（绝对路径）"; placeholder: "/home/me/project/dist"; ruleId: card.rule.id; fieldKey: "localPath"; value: card.rule.localPath; onEdited: (text) => viewModel.setMapLocalRuleField(card.rule.id, "localPath", text) }
    }
    RowLayout {
        Layout.alignment: Qt.AlignRight
        Switch { checked: card.rule.isEnabled; onToggled: viewModel.setMapLocalRuleField(card.rule.id, "isEnabled", checked) }
        IconButton { symbol: "trash"; text: "删除"; onClicked: viewModel.deleteMapLocalRule(card.rule.id) }
    }
}
