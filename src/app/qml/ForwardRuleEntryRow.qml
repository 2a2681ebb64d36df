import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ColumnLayout {
    id: row
    property string groupId
    property var entry
    spacing: 6
    function edit(field, text) { viewModel.setForwardRuleEntryField(groupId, entry.id, field, text) }
    GridLayout {
        columns: 2
        Layout.fillWidth: true
        columnSpacing: 8
        Field { objectName: "matchText"; Layout.fillWidth: true; title: "匹配地址"; placeholder: "请求 URL 包含这段文本时转发"; ruleId: row.groupId; entryId: row.entry.id; fieldKey: "matchText"; value: row.entry.matchText; onEdited: (text) => row.edit("matchText", text) }
        Field { objectName: "targetURL"; Layout.fillWidth: true; title: "转发到"; placeholder: "完整 http/https 目标地址"; ruleId: row.groupId; entryId: row.entry.id; fieldKey: "targetURL"; value: row.entry.targetURL; onEdited: (text) => row.edit("targetURL", text) }
        Field { Layout.fillWidth: true; title: "请求方法（可选）"; placeholder: "GET, POST"; ruleId: row.groupId; entryId: row.entry.id; fieldKey: "methods"; value: row.entry.methods; onEdited: (text) => row.edit("methods", text) }
        Field { Layout.fillWidth: true; title: "排除地址（可选，多个用逗号分隔）"; placeholder: "/publisher/remoteEntry.js"; ruleId: row.groupId; entryId: row.entry.id; fieldKey: "excludeFilter"; value: row.entry.excludeFilter; onEdited: (text) => row.edit("excludeFilter", text) }
    }
    IconButton {
        Layout.alignment: Qt.AlignRight
        symbol: "trash"
        text: "删除规则"
        onClicked: viewModel.deleteForwardRuleEntry(row.groupId, row.entry.id)
    }
    Rectangle { Layout.fillWidth: true; height: 1; color: Theme.divider }
}
