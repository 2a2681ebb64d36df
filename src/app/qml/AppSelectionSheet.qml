import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Popup {
    id: sheet
    modal: true
    focus: true
    padding: Theme.padding
    property string search: ""
    property int revision: 0
    // The list as the view model scans and filters it (rescanned on "刷新列表").
    property var apps: { revision; viewModel.sourceApps; return visible ? viewModel.installedApps(search, false) : [] }
    background: Rectangle { color: Theme.background; radius: Theme.radius; border.color: Theme.divider }
    contentItem: ColumnLayout {
        spacing: Theme.spacing
        RowLayout {
            Layout.fillWidth: true
            Label { text: "选择代理生效 App"; font.pointSize: Theme.heading; font.weight: Font.DemiBold; color: Theme.textPrimary; Layout.fillWidth: true }
            IconButton { symbol: "xmark"; text: "关闭应用选择"; onClicked: sheet.close() }
        }
        Label { text: "未选择时对所有 App 生效；选择后只处理勾选应用产生的请求。底部按钮可快速切换所有 App 或恢复默认浏览器。"; color: Theme.textSecondary; wrapMode: Text.Wrap; Layout.fillWidth: true; font.pointSize: Theme.caption }
        RowLayout {
            Layout.fillWidth: true
            TextField { id: searchField; objectName: "search"; Layout.fillWidth: true; placeholderText: "搜索应用名称、可执行文件或 Bundle ID"; onTextChanged: sheet.search = text }
            IconButton { symbol: "xmark"; text: "清空搜索"; visible: searchField.text !== ""; onClicked: searchField.text = "" }
        }
        RowLayout {
            Layout.fillWidth: true
            Label { text: "已选择 " + viewModel.selectedInstalledAppCount() + " / " + sheet.apps.length + " 个 App"; color: Theme.textSecondary; Layout.fillWidth: true; font.pointSize: Theme.caption
                    Connections { target: viewModel; function onSourceAppsChanged() { sheet.revision++ } } }
            PanelButton { text: "刷新列表"; onClicked: { viewModel.installedApps("", true); sheet.revision++ } }
        }
        // An executable that no desktop entry lists (curl, node, python3).
        RowLayout {
            Layout.fillWidth: true
            TextField {
                id: nameField
                objectName: "addAppName"
                Layout.fillWidth: true
                placeholderText: "按可执行文件名添加，如 curl、node、python3"
                onAccepted: if (viewModel.addSourceApp(text)) text = ""
            }
            PanelButton { objectName: "addAppButton"; text: "添加"; symbol: "plus"; onClicked: if (viewModel.addSourceApp(nameField.text)) nameField.text = "" }
        }
        Label { objectName: "addAppError"; visible: viewModel.errorText !== "" && sheet.visible; text: viewModel.errorText; color: Theme.error; font.pointSize: Theme.caption; wrapMode: Text.Wrap; Layout.fillWidth: true }
        // Apps that used the proxy lately and that the rules do not touch.
        ColumnLayout {
            id: recentApps
            objectName: "recentApps"
            readonly property var apps: typeof trafficView !== "undefined" && trafficView ? trafficView.recentApps : []
            visible: apps.length > 0
            Layout.fillWidth: true
            spacing: 4
            Label { text: "最近经过代理、未被规则处理的 App（点击加入）"; color: Theme.textSecondary; font.pointSize: Theme.caption; Layout.fillWidth: true }
            Flow {
                Layout.fillWidth: true
                spacing: 6
                Repeater {
                    model: recentApps.apps
                    delegate: PanelButton {
                        objectName: "recent_" + modelData.executableName
                        symbol: "plus"
                        text: modelData.appName === modelData.executableName ? modelData.executableName
                                                                             : modelData.appName + "（" + modelData.executableName + "）"
                        onClicked: viewModel.addSourceApp(modelData.executableName)
                    }
                }
            }
        }
        ListView {
            id: list
            objectName: "appList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredHeight: 300
            clip: true
            model: sheet.apps
            delegate: ItemDelegate {
                objectName: "app_" + modelData.executableName
                width: list.width
                onClicked: viewModel.toggleSourceApp(modelData.executableName)
                // The theme's colours in light and dark (the style's own
                // background stays light).
                background: Rectangle { color: parent.hovered || parent.down ? Theme.surfaceRaised : Theme.surface }
                contentItem: RowLayout {
                    spacing: 8
                    Button {
                        flat: true; padding: 0; background: null; focusPolicy: Qt.NoFocus
                        display: AbstractButton.IconOnly
                        icon.name: modelData.icon.startsWith("/") ? "" : modelData.icon
                        icon.source: modelData.icon.startsWith("/") ? "file://" + modelData.icon : Theme.iconSource("app")
                        icon.width: 16; icon.height: 16; icon.color: "transparent"
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 0
                        Label { text: modelData.displayName; color: Theme.textPrimary; font.pointSize: Theme.body; elide: Text.ElideRight; Layout.fillWidth: true }
                        Label { text: modelData.executableName + "  " + modelData.bundleIdentifier; color: Theme.textSecondary; font.pointSize: Theme.caption; elide: Text.ElideRight; Layout.fillWidth: true }
                    }
                    Symbol { visible: modelData.selected; symbol: "checkmark.circle.fill" }
                }
            }
            Label {
                anchors.centerIn: parent
                visible: list.count === 0
                text: viewModel.installedAppCount() === 0 ? "未扫描到可用应用" : "没有匹配的应用"
                color: Theme.textSecondary
            }
        }
        RowLayout {
            Layout.fillWidth: true
            PanelButton { text: "所有 App"; onClicked: viewModel.selectAllSourceApps() }
            PanelButton { text: "重置为浏览器"; onClicked: viewModel.resetSourceAppsToBrowsers() }
            Item { Layout.fillWidth: true }
            PanelButton { text: "完成"; prominent: true; onClicked: sheet.close() }
        }
    }
}
