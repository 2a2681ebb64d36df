import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One throttle rule: the URL match (empty: every request), the added latency,
// the download and upload rates, and the named presets.
Card {
    id: card
    property var rule
    GridLayout {
        columns: 3
        Layout.fillWidth: true
        Field { objectName: "urlContains"; Layout.fillWidth: true; Layout.columnSpan: 3; title: "URL 匹配规则（留空：所选 App 的全部请求和隧道）"; placeholder: "/video 或 api.example.com"; ruleId: card.rule.id; fieldKey: "urlContains"; value: card.rule.urlContains; onEdited: (text) => viewModel.setThrottleRuleField(card.rule.id, "urlContains", text) }
        Field { objectName: "latencyMs"; Layout.fillWidth: true; title: "延迟（毫秒）"; placeholder: "0"; validator: IntValidator { bottom: 0 } ruleId: card.rule.id; fieldKey: "latencyMs"; value: card.rule.latencyMs; onEdited: (text) => viewModel.setThrottleRuleField(card.rule.id, "latencyMs", text) }
        Field { objectName: "downloadKiBps"; Layout.fillWidth: true; title: "下载（KiB/s，0 不限）"; placeholder: "0"; validator: IntValidator { bottom: 0 } ruleId: card.rule.id; fieldKey: "downloadKiBps"; value: card.rule.downloadKiBps; onEdited: (text) => viewModel.setThrottleRuleField(card.rule.id, "downloadKiBps", text) }
        Field { objectName: "uploadKiBps"; Layout.fillWidth: true; title: "上传（KiB/s，0 不限）"; placeholder: "0"; validator: IntValidator { bottom: 0 } ruleId: card.rule.id; fieldKey: "uploadKiBps"; value: card.rule.uploadKiBps; onEdited: (text) => viewModel.setThrottleRuleField(card.rule.id, "uploadKiBps", text) }
    }
    RowLayout {
        Layout.fillWidth: true
        Label { text: "预设"; color: Theme.textSecondary; font.pointSize: Theme.caption }
        Repeater {
            model: viewModel.throttlePresets
            PanelButton {
                objectName: "preset_" + modelData.name
                text: modelData.name
                onClicked: viewModel.applyThrottlePreset(card.rule.id, modelData.name)
            }
        }
        Item { Layout.fillWidth: true }
        Switch { checked: card.rule.isEnabled; onToggled: viewModel.setThrottleRuleField(card.rule.id, "isEnabled", checked) }
        IconButton { symbol: "trash"; text: "删除"; onClicked: viewModel.deleteThrottleRule(card.rule.id) }
    }
}
