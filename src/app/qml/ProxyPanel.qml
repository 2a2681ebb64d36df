import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "traffic"

// The whole panel, in the main window ("adaptive") and in the tray popup
// ("fixed", 540 wide). Every state and text comes from the view model.
Rectangle {
    id: panel
    property string widthMode: "adaptive"
    property bool offersMainWindow: false
    property string selectedTab: "forwarding"
    property string editingHeaderID: ""
    signal showMainWindow()
    color: Theme.background
    implicitWidth: widthMode === "fixed" ? 540 : 760
    implicitHeight: 680

    readonly property var tabs: [
        { key: "forwarding", title: "请求转发", symbol: "arrow.triangle.branch" },
        { key: "headers", title: "请求/响应头", symbol: "text.badge.plus" },
        { key: "cors", title: "CORS", symbol: "globe.badge.chevron.backward" },
        { key: "mock", title: "MOCK", symbol: "curlybraces.square" },
        { key: "mapLocal", title: "本地映射", symbol: "folder" },
        { key: "throttle", title: "限速", symbol: "gauge" },
        { key: "traffic", title: "流量", symbol: "waveform.path.ecg" }
    ]
    function copyText(text) {
        clipboardHelper.text = text
        clipboardHelper.selectAll()
        clipboardHelper.copy()
        clipboardHelper.text = ""
    }
    TextEdit { id: clipboardHelper; visible: false }

    readonly property string toggleTitle: viewModel.isToggling ? (viewModel.isRunning ? "正在关闭..." : "正在开启...")
                                                                : (viewModel.isRunning ? "关闭代理" : "开启代理")

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        // The standard controls inside (tab buttons, switches) take the
        // panel's colours, light or dark.
        palette.window: Theme.background
        palette.windowText: Theme.textPrimary
        palette.base: Theme.surface
        palette.alternateBase: Theme.surfaceRaised
        palette.text: Theme.textPrimary
        palette.button: Theme.surfaceRaised
        palette.buttonText: Theme.textPrimary
        palette.light: Theme.surface
        palette.midlight: Theme.surfaceRaised
        palette.mid: Theme.divider
        palette.dark: Theme.textSecondary
        palette.shadow: Theme.divider
        palette.highlight: Theme.accent
        palette.highlightedText: "#FFFFFF"
        ColumnLayout {
            id: column
            width: Math.min(scroll.availableWidth, panel.widthMode === "fixed" ? 540 : 100000) - 2 * Theme.padding
            x: Theme.padding
            spacing: 14

            Item { implicitHeight: Theme.padding - 14 }
            // Header
            RowLayout {
                Layout.fillWidth: true
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label { text: "Orlinth"; font.family: Theme.serifFamily; font.pointSize: Theme.display; font.bold: true; color: Theme.textPrimary }
                    Label { objectName: "statusText"; text: viewModel.statusText; color: Theme.textSecondary; font.pointSize: Theme.body; wrapMode: Text.Wrap; Layout.fillWidth: true }
                    // The latest thing the engine or the panel did.
                    Label { objectName: "lastEventText"; text: viewModel.lastEventText; visible: text !== ""; color: Theme.textSecondary; font.family: Theme.monoFamily; font.pointSize: Theme.caption; elide: Text.ElideRight; Layout.fillWidth: true }
                }
                Rectangle {
                    radius: 11; implicitWidth: 48; implicitHeight: 22
                    color: viewModel.isRunning ? Theme.success : Theme.surfaceRaised
                    Label { anchors.centerIn: parent; text: viewModel.isRunning ? "ON" : "OFF"; font.bold: true; font.pointSize: Theme.caption; color: viewModel.isRunning ? "white" : Theme.textSecondary }
                }
            }
            // The error of the last operation, until it is dismissed or the
            // next operation succeeds (the view model then clears it).
            Rectangle {
                id: errorBanner
                objectName: "errorBanner"
                property bool dismissed: false
                Layout.fillWidth: true
                visible: viewModel.errorText !== "" && !dismissed
                radius: 8
                color: Qt.rgba(Theme.error.r, Theme.error.g, Theme.error.b, 0.12)
                border.color: Theme.error
                implicitHeight: bannerRow.implicitHeight + 16
                Connections {
                    target: viewModel
                    function onErrorTextChanged() { errorBanner.dismissed = false }
                }
                RowLayout {
                    id: bannerRow
                    anchors.fill: parent
                    anchors.margins: 8
                    spacing: 8
                    Symbol { symbol: "exclamationmark.triangle"; Layout.alignment: Qt.AlignTop }
                    Label {
                        objectName: "errorBannerText"
                        text: viewModel.errorText
                        color: Theme.error
                        font.pointSize: Theme.body
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                    IconButton {
                        objectName: "dismissError"
                        Layout.alignment: Qt.AlignTop
                        symbol: "xmark"
                        text: "关闭错误提示"
                        onClicked: errorBanner.dismissed = true
                    }
                }
            }
            // Controls
            PanelButton {
                objectName: "toggleButton"
                Layout.fillWidth: true
                prominent: true
                text: panel.toggleTitle
                symbol: viewModel.isRunning ? "stop.fill" : "play.fill"
                onClicked: viewModel.isRunning ? viewModel.stopProxy() : viewModel.startProxy()
            }
            // Where the running proxy listens, as text to copy.
            ColumnLayout {
                objectName: "proxyAddress"
                Layout.fillWidth: true
                visible: viewModel.isRunning && viewModel.activeListenPort > 0
                spacing: 4
                readonly property string address: "127.0.0.1:" + viewModel.activeListenPort
                readonly property string exportLine: "export http_proxy=http://" + address + " https_proxy=http://" + address
                RowLayout {
                    Layout.fillWidth: true
                    Label { objectName: "addressText"; text: parent.parent.address; color: Theme.textPrimary; font.family: Theme.monoFamily; font.pointSize: Theme.mono; Layout.fillWidth: true }
                    IconButton { objectName: "copyAddress"; Layout.alignment: Qt.AlignTop; symbol: "doc.on.doc"; text: "复制代理地址"; onClicked: panel.copyText(parent.parent.address) }
                }
                RowLayout {
                    Layout.fillWidth: true
                    Label { objectName: "exportText"; text: parent.parent.exportLine; color: Theme.textSecondary; font.family: Theme.monoFamily; font.pointSize: Theme.caption; wrapMode: Text.WrapAnywhere; Layout.fillWidth: true }
                    IconButton { objectName: "copyExport"; Layout.alignment: Qt.AlignTop; symbol: "doc.on.doc"; text: "复制 export 命令"; onClicked: panel.copyText(parent.parent.exportLine) }
                }
            }
            // The port every start asks for (empty: the last one while free).
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    Label { text: "固定端口"; color: Theme.textSecondary; font.pointSize: Theme.caption }
                    TextField {
                        id: fixedPortInput
                        objectName: "fixedPortInput"
                        Layout.preferredWidth: 110
                        text: viewModel.fixedPortText
                        placeholderText: "自动"
                        inputMethodHints: Qt.ImhDigitsOnly
                        font.pointSize: Theme.body
                        color: Theme.textPrimary
                        placeholderTextColor: Theme.textSecondary
                        background: Rectangle { radius: 6; color: Theme.surface; border.color: fixedPortInput.activeFocus ? Theme.accent : Theme.divider }
                        onAccepted: viewModel.setFixedPort(text)
                    }
                    PanelButton { objectName: "applyFixedPort"; text: "应用"; onClicked: viewModel.setFixedPort(fixedPortInput.text) }
                    Item { Layout.fillWidth: true }
                }
                Label { text: "留空时沿用上次的端口（被占用则自动分配）；更改在下次开启代理时生效。"; color: Theme.textSecondary; font.pointSize: Theme.caption; wrapMode: Text.Wrap; Layout.fillWidth: true }
            }
            AppSelectionField { Layout.fillWidth: true }
            // Where requests go after the rules: an upstream proxy (company
            // networks), or the desktop's earlier proxy when none is set here.
            Card {
                objectName: "upstreamCard"
                id: upstreamCard
                readonly property var upstream: typeof upstreamPanel !== "undefined" ? upstreamPanel : null
                visible: upstream !== null
                function showStored() {
                    upstreamURLField.text = upstream ? upstream.urlText : ""
                    upstreamBypassField.text = upstream ? upstream.bypassText : ""
                }
                Component.onCompleted: showStored()
                Connections { target: upstreamCard.upstream; ignoreUnknownSignals: true; function onSettingRead() { upstreamCard.showStored() } }
                Layout.fillWidth: true
                Label { text: "上游代理"; color: Theme.textPrimary; font.pointSize: Theme.body; font.weight: Font.DemiBold }
                RowLayout {
                    Layout.fillWidth: true
                    TextField {
                        id: upstreamURLField
                        objectName: "upstreamURL"
                        Layout.fillWidth: true
                        placeholderText: "http://[用户:密码@]主机:端口（留空则沿用桌面原来的代理）"
                        font.pointSize: Theme.body
                        onAccepted: upstreamCard.upstream.apply(upstreamURLField.text, upstreamBypassField.text)
                    }
                }
                RowLayout {
                    Layout.fillWidth: true
                    TextField {
                        id: upstreamBypassField
                        objectName: "upstreamBypass"
                        Layout.fillWidth: true
                        placeholderText: "不经上游代理：localhost, 127.0.0.0/8, ::1"
                        font.pointSize: Theme.body
                        onAccepted: upstreamCard.upstream.apply(upstreamURLField.text, upstreamBypassField.text)
                    }
                    PanelButton { objectName: "applyUpstream"; text: "应用"; onClicked: upstreamCard.upstream.apply(upstreamURLField.text, upstreamBypassField.text) }
                    PanelButton { objectName: "clearUpstream"; text: "清除"; visible: upstreamCard.upstream ? upstreamCard.upstream.configured : false; onClicked: upstreamCard.upstream.clear() }
                }
                Label { objectName: "upstreamError"; visible: text !== ""; text: upstreamCard.upstream ? upstreamCard.upstream.errorText : ""; color: Theme.error; font.pointSize: Theme.caption; wrapMode: Text.Wrap; Layout.fillWidth: true }
                Label { objectName: "upstreamEffective"; text: upstreamCard.upstream ? upstreamCard.upstream.effectiveText : ""; color: Theme.textSecondary; font.pointSize: Theme.caption; wrapMode: Text.Wrap; Layout.fillWidth: true }
            }
            Card {
                Layout.fillWidth: true
                RowLayout {
                    Layout.fillWidth: true
                    visible: viewModel.isRootCertificateTrusted
                    PanelButton { text: "重新安装证书"; symbol: "arrow.clockwise.circle"; onClicked: viewModel.reinstallRootCertificate() }
                    Label { text: "证书已生效"; color: Theme.success; font.pointSize: Theme.caption }
                    Item { Layout.fillWidth: true }
                    PanelButton { text: "删除证书"; symbol: "trash"; onClicked: viewModel.deleteRootCertificate() }
                }
                PanelButton {
                    visible: !viewModel.isRootCertificateTrusted
                    text: "安装并信任根证书"; symbol: "checkmark.shield"
                    onClicked: viewModel.installRootCertificate()
                }
                Label { text: "首次安装后，代理生效的 App 可能需要退出重启后生效。"; color: Theme.textSecondary; font.pointSize: Theme.caption; wrapMode: Text.Wrap; Layout.fillWidth: true }
                // After installing: how tools that read no NSS database
                // (curl, Node.js, Python) trust the root.
                ColumnLayout {
                    objectName: "certificateGuidance"
                    visible: viewModel.isRootCertificateTrusted
                    Layout.fillWidth: true
                    spacing: 4
                    RowLayout {
                        Layout.fillWidth: true
                        Label { text: "命令行工具与脚本"; color: Theme.textPrimary; font.pointSize: Theme.caption; font.weight: Font.DemiBold; Layout.fillWidth: true }
                        PanelButton {
                            objectName: "copyCertificateGuidance"
                            text: "复制"; symbol: "doc.on.doc"
                            onClicked: { guidanceText.selectAll(); guidanceText.copy(); guidanceText.deselect() }
                        }
                    }
                    TextEdit {
                        id: guidanceText
                        objectName: "certificateGuidanceText"
                        Layout.fillWidth: true
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.WrapAnywhere
                        text: viewModel.rootCertificateGuidance(viewModel.activeListenPort)
                        color: Theme.textSecondary
                        font.family: "monospace"
                        font.pointSize: Theme.caption
                    }
                }
            }
            // Tabs
            TabBar {
                id: tabBar
                objectName: "tabBar"
                Layout.fillWidth: true
                background: Rectangle { color: Theme.surfaceRaised; radius: 8 }
                // The layout gives the bar its width; its tabs' widths follow
                // from it (not the other way round).
                implicitWidth: 100
                // Each tab as wide as its title needs, the bar's width shared
                // out in that proportion (the titles do not fit in equal
                // parts of the popup).
                readonly property real titlesWidth: {
                    let sum = 0
                    for (let i = 0; i < tabRepeater.count; ++i) {
                        const item = tabRepeater.itemAt(i)
                        if (item) sum += item.implicitWidth
                    }
                    return sum
                }
                Repeater {
                    id: tabRepeater
                    model: panel.tabs
                    TabButton {
                        width: tabBar.titlesWidth > 0 ? implicitWidth * tabBar.availableWidth / tabBar.titlesWidth : implicitWidth
                        objectName: "tab_" + modelData.key
                        text: modelData.title
                        // The popup's width holds the seven titles only
                        // without their symbols.
                        icon.name: panel.widthMode === "fixed" ? "" : Theme.iconName(modelData.symbol)
                        icon.source: panel.widthMode === "fixed" ? "" : Theme.iconSource(modelData.symbol)
                        icon.color: "transparent"
                        font.pointSize: Theme.body
                        checked: panel.selectedTab === modelData.key
                        onClicked: panel.selectedTab = modelData.key
                    }
                }
            }
            RuleSection {
                Layout.fillWidth: true
                visible: panel.selectedTab === "forwarding"
                objectName: "section_forwarding"
                title: "请求转发"; symbol: "arrow.triangle.branch"
                texts: ["可视化配置匹配地址、转发目标、请求方法和排除地址。"]
                runningText: "代理运行中可以编辑转发规则；合法改动会立即生效。"
                emptyTitle: "还没有请求转发规则组"; emptyHint: "点击下方添加规则组，填写匹配地址和转发目标。"
                addTitle: "添加转发规则组"
                rules: viewModel.forwardRuleGroups
                rowComponent: Component { ForwardRuleGroupRow { group: rowModel } }
                onAdd: viewModel.addForwardRuleGroup()
            }
            RuleSection {
                Layout.fillWidth: true
                visible: panel.selectedTab === "headers"
                objectName: "section_headers"
                title: "添加请求/响应头"; symbol: "text.badge.plus"
                texts: ["每条规则可填写多行 key:value，可选择在 Request 或 Response 阶段注入。", "URL 条件留空时匹配所有 HTTP 和 HTTPS 请求；填写后按 URL 包含文本匹配。", "所有经 Orlinth 处理的响应都会带 x-orlinth-rule；命中时列出规则，未命中时显示 matched=none。"]
                runningText: "代理运行中可以编辑规则；合法改动会立即生效。"
                emptyTitle: "还没有请求/响应头规则"; emptyHint: "点击下方添加规则，填写头名称和值。"
                addTitle: "添加请求/响应头"
                rules: viewModel.headerRules
                rowComponent: Component {
                    HeaderRuleRow {
                        rule: rowModel
                        settingsOpen: panel.editingHeaderID === rowModel.id
                        onToggleSettings: panel.editingHeaderID = settingsOpen ? "" : rowModel.id
                    }
                }
                onAdd: viewModel.addHeaderRule()
            }
            RuleSection {
                Layout.fillWidth: true
                visible: panel.selectedTab === "cors"
                objectName: "section_cors"
                title: "一键开启 CORS"; symbol: "globe.badge.chevron.backward"
                texts: ["填写 URL 包含匹配规则后，命中的接口会自动处理 OPTIONS 预检，并给响应补齐 CORS 头。"]
                runningText: "代理运行中可以编辑 CORS 规则；合法改动会立即生效。"
                emptyTitle: "还没有 CORS 规则"; emptyHint: "点击下方添加规则，填写 URL 匹配文本。"
                addTitle: "添加 CORS 规则"
                rules: viewModel.corsRules
                rowComponent: Component { CORSRuleRow { rule: rowModel } }
                onAdd: viewModel.addCORSRule()
            }
            RuleSection {
                Layout.fillWidth: true
                visible: panel.selectedTab === "mock"
                objectName: "section_mock"
                title: "请求 MOCK"; symbol: "curlybraces.square"
                texts: ["填写 URL 匹配、请求方法和响应内容，命中后由 Orlinth 直接返回。"]
                runningText: "代理运行中可以编辑 MOCK 规则；合法改动会立即生效。"
                emptyTitle: "还没有 MOCK 规则"; emptyHint: "点击下方添加规则，填写匹配地址和返回值。"
                addTitle: "添加 MOCK 规则"
                rules: viewModel.mockRules
                rowComponent: Component { MockRuleRow { rule: rowModel } }
                onAdd: viewModel.addMockRule()
            }
            RuleSection {
                Layout.fillWidth: true
                visible: panel.selectedTab === "mapLocal"
                objectName: "section_mapLocal"
                title: "映射到本地文件"; symbol: "folder"
                texts: ["URL 命中后由 Orlinth 直接返回本地文件：填写文件时总是返回该文件；填写文件夹时，URL 中匹配文本之后的路径指向文件夹里的文件（文件夹路径返回 index.html）。", "Content-Type 按扩展名确定，支持 HEAD、If-Modified-Since 和单个 Range；不会读取文件夹之外的文件。"]
                runningText: "代理运行中可以编辑本地映射规则；合法改动会立即生效。"
                emptyTitle: "还没有本地映射规则"; emptyHint: "点击下方添加规则，填写 URL 匹配文本和本地路径。"
                addTitle: "添加本地映射规则"
                rules: viewModel.mapLocalRules
                rowComponent: Component { MapLocalRuleRow { rule: rowModel } }
                onAdd: viewModel.addMapLocalRule()
            }
            RuleSection {
                Layout.fillWidth: true
                visible: panel.selectedTab === "throttle"
                objectName: "section_throttle"
                title: "模拟慢速网络"; symbol: "gauge"
                texts: ["命中的请求在响应头之前增加延迟，请求体和响应体按速率发送；同一规则命中的请求共用这个速率。", "URL 条件留空时作用于所选 App 的全部请求，并对它们的隧道整体限速。预设：3G（300 ms，200/100 KiB/s）、Slow 4G（150 ms，500/250 KiB/s）、Wi-Fi lossy（120 ms，800/400 KiB/s）。"]
                runningText: "代理运行中可以编辑限速规则；合法改动会立即生效。"
                emptyTitle: "还没有限速规则"; emptyHint: "点击下方添加规则，选择预设或填写延迟和速率。"
                addTitle: "添加限速规则"
                rules: viewModel.throttleRules
                rowComponent: Component { ThrottleRuleRow { rule: rowModel } }
                onAdd: viewModel.addThrottleRule()
            }
            TrafficSection {
                Layout.fillWidth: true
                visible: panel.selectedTab === "traffic"
                objectName: "section_traffic"
                onOpenRuleTab: (tab, id) => {
                    panel.selectedTab = tab
                    if (tab === "headers" && id !== "") panel.editingHeaderID = id
                }
            }
            // Automation
            Card {
                Layout.fillWidth: true
                RowLayout { Symbol { symbol: "terminal" } Label { text: "CLI / Agent"; font.pointSize: Theme.heading; font.weight: Font.DemiBold; color: Theme.textPrimary } }
                Label { text: "安装后，AI Agent 可通过 orlinthctl 以 JSON 方式读写代理配置，并通过内置 manifest/schema 学习合法命令。"; color: Theme.textSecondary; font.pointSize: Theme.caption; wrapMode: Text.Wrap; Layout.fillWidth: true }
                Label { text: viewModel.cliStatusText; color: Theme.textPrimary; font.pointSize: Theme.body }
                RowLayout {
                    PanelButton { text: "安装/修复 CLI"; onClicked: viewModel.installCLI() }
                    PanelButton { text: "卸载 CLI"; onClicked: viewModel.uninstallCLI() }
                }
            }
            // Footer
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 6
                Label { objectName: "endpoint"; text: viewModel.proxyEndpointText; color: Theme.textSecondary; font.family: Theme.monoFamily; font.pointSize: Theme.mono }
                RowLayout {
                    PanelButton { visible: panel.offersMainWindow; text: "显示主窗口"; onClicked: panel.showMainWindow() }
                    PanelButton { text: "退出"; onClicked: if (typeof appShell !== "undefined" && appShell) appShell.requestQuit() }
                    Item { Layout.fillWidth: true }
                    Label { text: viewModel.versionText; color: Theme.textSecondary; font.pointSize: Theme.caption }
                }
            }
            Item { implicitHeight: Theme.padding - 14 }
        }
    }
}
