import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window

Window {
    id: window
    property var rule
    title: "MOCK 返回值"
    width: 720
    height: 520
    color: Theme.background
    function present() { show(); raise(); requestActivate() }
    ColumnLayout {
        anchors.fill: parent
        anchors.margins: Theme.padding
        EditorBox {
            Layout.fillWidth: true
            Layout.fillHeight: true
            value: window.rule ? window.rule.responseBody : ""
            onEdited: (text) => viewModel.setMockRuleField(window.rule.id, "responseBody", text)
        }
        Label { text: "内容会实时同步到当前 MOCK 规则。"; color: Theme.textSecondary; font.pointSize: Theme.caption }
    }
}
