import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Card {
    id: field
    RowLayout {
        Layout.fillWidth: true
        spacing: 10
        Symbol { symbol: "app.connected.to.app.below.fill"; size: 20 }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label { text: "代理生效 App"; font.pointSize: Theme.body; font.weight: Font.Medium; color: Theme.textPrimary }
            Label { text: "只对选中的 App 执行转发、请求/响应头、CORS、MOCK 和 HTTPS 拦截；未选 App 会尽量透传或原样代理。默认自动选择本机浏览器。"; color: Theme.textSecondary; font.pointSize: Theme.caption; wrapMode: Text.Wrap; Layout.fillWidth: true }
            Label { objectName: "selectionTitle"; text: viewModel.sourceAppsTitle; color: Theme.textPrimary; font.pointSize: Theme.body; wrapMode: Text.Wrap; Layout.fillWidth: true }
            Label { text: viewModel.sourceAppsCaption; color: Theme.textSecondary; font.pointSize: Theme.caption }
            Label { objectName: "scopeLine"; text: "规则只作用于所选 App；其他 App 的请求直接通过"; color: Theme.textSecondary; font.pointSize: Theme.caption; wrapMode: Text.Wrap; Layout.fillWidth: true }
        }
        PanelButton { objectName: "chooseApps"; text: "选择"; symbol: "chevron.right"; onClicked: sheet.open() }
    }
    AppSelectionSheet {
        id: sheet
        objectName: "appSheet"
        parent: Overlay.overlay
        width: Math.min(520, Overlay.overlay ? Overlay.overlay.width - 24 : 520)
        height: Math.min(620, Overlay.overlay ? Overlay.overlay.height - 24 : 620)
        x: Overlay.overlay ? (Overlay.overlay.width - width) / 2 : 0
        y: Overlay.overlay ? (Overlay.overlay.height - height) / 2 : 0
    }
}
