import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window

// Kept by its group row: reopening brings it forward, closing only hides it.
Window {
    id: window
    property string groupId
    property string errorText
    title: "导入转发规则"
    width: 720
    height: 520
    color: Theme.background
    function present() {
        x = Screen.width / 2 - width / 2
        y = Screen.height / 2 - height / 2
        show(); raise(); requestActivate()
    }
    ColumnLayout {
        anchors.fill: parent
        anchors.margins: Theme.padding
        spacing: Theme.spacing
        Label { text: "导入转发规则"; font.pointSize: Theme.heading; font.weight: Font.DemiBold; color: Theme.textPrimary }
        Label { text: "粘贴 whistle 规则，目前仅提取匹配地址、转发到、请求方法和排除地址。"; color: Theme.textSecondary; wrapMode: Text.Wrap; Layout.fillWidth: true }
        ScrollView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            TextArea {
                id: pasted
                font.family: Theme.monoFamily
                placeholderText: "示例：\napi.example.com http://127.0.0.1:3000\napi.example.com http://127.0.0.1:3000 method://GET,POST\nstatic.example.com https://cdn.example.com excludeFilter://remoteEntry.js"
                color: Theme.textPrimary
                background: Rectangle { color: Theme.surface; border.color: Theme.divider; radius: 6 }
            }
        }
        Label { visible: window.errorText !== ""; text: window.errorText; color: Theme.error; wrapMode: Text.Wrap; Layout.fillWidth: true }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            PanelButton { text: "取消"; onClicked: window.close() }
            PanelButton {
                text: "导入"; prominent: true
                onClicked: {
                    const outcome = viewModel.importForwardRules(window.groupId, pasted.text)
                    window.errorText = outcome.errorText
                    // A partial import leaves the skipped lines to mend.
                    if (outcome.clearsPastedText) pasted.text = outcome.remainingText
                    if (outcome.closesWindow) { pasted.text = ""; window.close() }
                }
            }
        }
    }
}
