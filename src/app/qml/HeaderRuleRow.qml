import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Card {
    id: card
    property var rule
    property bool settingsOpen: false
    signal toggleSettings()
    RowLayout {
        Layout.fillWidth: true
        Label { text: "请求/返回头"; font.pointSize: Theme.body; font.weight: Font.Medium; color: Theme.textPrimary; Layout.fillWidth: true }
        ComboBox {
            model: [{ text: "请求", value: "request" }, { text: "返回", value: "response" }]
            textRole: "text"
            valueRole: "value"
            currentIndex: card.rule.stage === "response" ? 1 : 0
            onActivated: viewModel.setHeaderRuleField(card.rule.id, "stage", currentValue)
        }
        Switch { checked: card.rule.isEnabled; Accessible.name: "开启头规则"; onToggled: viewModel.setHeaderRuleField(card.rule.id, "isEnabled", checked) }
    }
    EditorBox {
        objectName: "headersText"
        Layout.fillWidth: true
        value: card.rule.headersText
        placeholder: "X-Trace-Id: abc123\nX-Debug-Mode: local"
        onEdited: (text) => viewModel.setHeaderRuleField(card.rule.id, "headersText", text)
    }
    UnsavedNote { Layout.fillWidth: true; ruleId: card.rule.id; fieldKey: "headersText" }
    RowLayout {
        Layout.fillWidth: true
        Symbol { visible: card.rule.summary !== ""; symbol: "line.3.horizontal.decrease.circle" }
        Label { visible: card.rule.summary !== ""; text: card.rule.summary; color: Theme.textSecondary; font.pointSize: Theme.caption; Layout.fillWidth: true; elide: Text.ElideRight }
        Item { Layout.fillWidth: card.rule.summary === "" }
        IconButton { symbol: "slider.horizontal.3"; text: "配置规则"; onClicked: card.toggleSettings() }
        IconButton { symbol: "trash"; text: "删除"; onClicked: viewModel.deleteHeaderRule(card.rule.id) }
    }
    ColumnLayout {
        visible: card.settingsOpen
        Layout.fillWidth: true
        spacing: 8
        Label { text: "规则配置"; font.pointSize: Theme.body; font.weight: Font.DemiBold; color: Theme.textPrimary }
        Field { Layout.fillWidth: true; title: "请求 URL"; placeholder: "留空 = 所有请求"; help: "留空匹配所有 HTTP 和 HTTPS 请求；填写时按 URL 包含文本匹配，例如 api.example.com 或 /graphql。"; ruleId: card.rule.id; fieldKey: "urlContains"; value: card.rule.urlContains; onEdited: (text) => viewModel.setHeaderRuleField(card.rule.id, "urlContains", text) }
        Field { Layout.fillWidth: true; title: "请求方法"; placeholder: "GET, POST"; help: "多个方法用逗号或空格分隔。"; ruleId: card.rule.id; fieldKey: "methods"; value: card.rule.methods; onEdited: (text) => viewModel.setHeaderRuleField(card.rule.id, "methods", text) }
        Label { text: "URL 留空时对所有请求生效；填写的条件会同时生效。Request 阶段注入请求头，Response 阶段注入响应头。"; color: Theme.textSecondary; font.pointSize: Theme.caption; wrapMode: Text.Wrap; Layout.fillWidth: true }
        RowLayout {
            PanelButton { text: "清空规则"; onClicked: viewModel.clearHeaderRuleConditions(card.rule.id) }
            PanelButton { text: "完成"; prominent: true; onClicked: card.toggleSettings() }
        }
    }
}
