import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ".."

// The traffic tab: the exchanges the running proxy finished, newest first,
// live from the engine; a filter, pause and clear; actions on the selected
// rows; the detail of the current one.
ColumnLayout {
    id: section
    property var traffic: typeof trafficView !== "undefined" ? trafficView : null
    // A rule made from an exchange, or one the detail names: show its tab.
    signal openRuleTab(string tab, string id)
    spacing: 10

    function copyText(text) {
        if (text === "") return
        clipboardHelper.text = text
        clipboardHelper.selectAll()
        clipboardHelper.copy()
        clipboardHelper.text = ""
    }
    TextEdit { id: clipboardHelper; visible: false }
    Connections {
        target: section.traffic
        function onRuleCreated(tab, id) { section.openRuleTab(tab, id) }
    }

    RowLayout {
        Layout.fillWidth: true
        Symbol { symbol: "waveform.path.ecg" }
        Label { text: "流量"; font.pointSize: Theme.heading; font.weight: Font.DemiBold; color: Theme.textPrimary }
        Item { Layout.fillWidth: true }
        Label { objectName: "trafficSummary"; text: section.traffic ? section.traffic.summaryText : ""; color: Theme.textSecondary; font.pointSize: Theme.caption }
    }
    Label {
        text: "实时显示经 Orlinth 代理的请求：由谁应答、命中了哪些规则。灰色行来自未选中的 App，只做原样代理。"
        color: Theme.textSecondary; font.pointSize: Theme.caption; wrapMode: Text.Wrap; Layout.fillWidth: true
    }
    Label {
        visible: !viewModel.isRunning
        text: "代理未启动：开启代理后，这里会实时显示请求。"
        color: Theme.accent; font.pointSize: Theme.caption; wrapMode: Text.Wrap; Layout.fillWidth: true
    }

    // Filter, pause, clear.
    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        TextField {
            id: filterField
            objectName: "trafficFilter"
            Layout.fillWidth: true
            placeholderText: "筛选 URL、域名、App 或状态码"
            font.pointSize: Theme.body
            color: Theme.textPrimary
            placeholderTextColor: Theme.textSecondary
            background: Rectangle { radius: 6; color: Theme.surface; border.color: filterField.activeFocus ? Theme.accent : Theme.divider }
            onTextChanged: if (section.traffic) section.traffic.model.filterText = text
        }
        Switch {
            id: onlyRules
            objectName: "onlyRuleTouched"
            text: "只看命中规则"
            font.pointSize: Theme.caption
            checked: section.traffic ? section.traffic.model.onlyRuleTouched : false
            onToggled: section.traffic.model.onlyRuleTouched = checked
        }
        PanelButton {
            objectName: "pauseButton"
            text: section.traffic && section.traffic.paused ? "继续" : "暂停"
            symbol: section.traffic && section.traffic.paused ? "play.fill" : "pause.fill"
            onClicked: section.traffic.paused = !section.traffic.paused
        }
        PanelButton { objectName: "clearButton"; text: "清空"; symbol: "trash"; onClicked: section.traffic.clear() }
    }

    // The list.
    Rectangle {
        id: listFrame
        Layout.fillWidth: true
        implicitHeight: 320
        radius: Theme.radius
        color: Theme.surface
        border.color: Theme.divider
        clip: true
        readonly property bool wide: width >= 640
        TrafficRow {
            id: columnTitles
            header: true
            wide: listFrame.wide
            width: parent.width
        }
        ListView {
            id: list
            objectName: "trafficList"
            anchors.fill: parent
            anchors.topMargin: columnTitles.height
            clip: true
            model: section.traffic ? section.traffic.model : null
            // Rows move down as new ones arrive on top: their delegates are
            // reused, not made anew.
            reuseItems: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            delegate: TrafficRow {
                width: list.width
                wide: listFrame.wide
                time: model.time
                method: model.method
                host: model.host
                path: model.path
                status: model.status
                answerText: model.answerText
                rules: model.rules
                duration: model.duration
                size: model.size
                error: model.error
                outOfScope: model.outOfScope
                selected: model.selected
                onClicked: (toggle, extend) => section.traffic.select(index, toggle, extend)
                onMenuRequested: {
                    section.traffic.selectForMenu(index)
                    rowMenu.popup()
                }
            }
        }
        ColumnLayout {
            anchors.centerIn: parent
            visible: list.count === 0
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: section.traffic && section.traffic.allRows.count > 0 ? "没有符合筛选条件的请求" : "还没有请求"
                color: Theme.textPrimary; font.pointSize: Theme.body
            }
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: "把浏览器或 App 的代理设为本机 Orlinth 后，请求会出现在这里。"
                color: Theme.textSecondary; font.pointSize: Theme.caption
            }
        }
    }

    // What the selected rows can do.
    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        Label {
            text: section.traffic && section.traffic.selectedCount > 0 ? "已选 " + section.traffic.selectedCount + " 条" : "未选择请求"
            color: Theme.textSecondary; font.pointSize: Theme.caption
        }
        Item { Layout.fillWidth: true }
        PanelButton {
            objectName: "exportSelectedButton"
            enabled: section.traffic && section.traffic.selectedCount > 0
            text: "导出所选 HAR"; symbol: "square.and.arrow.up"
            onClicked: section.traffic.exportHAR(false)
        }
        PanelButton {
            objectName: "exportAllButton"
            enabled: section.traffic && section.traffic.allRows.count > 0
            text: "导出全部 HAR"
            onClicked: section.traffic.exportHAR(true)
        }
    }
    Label {
        objectName: "trafficActionText"
        visible: text !== ""
        text: section.traffic ? section.traffic.actionText : ""
        color: section.traffic && section.traffic.actionFailed ? Theme.error : Theme.success
        font.pointSize: Theme.caption; wrapMode: Text.Wrap; Layout.fillWidth: true
    }

    ExchangeDetailPane {
        objectName: "exchangeDetail"
        Layout.fillWidth: true
        visible: section.traffic && section.traffic.detail.hasExchange
        traffic: section.traffic
        onCopyRequested: (text) => section.copyText(text)
        onOpenRuleTab: (tab) => section.openRuleTab(tab, "")
    }

    Menu {
        id: rowMenu
        objectName: "trafficMenu"
        MenuItem { text: "复制为 cURL"; onTriggered: section.copyText(section.traffic.curlText(false)) }
        MenuItem { text: "复制为 cURL（经代理）"; onTriggered: section.copyText(section.traffic.curlText(true)) }
        MenuItem { text: "复制 URL"; onTriggered: section.copyText(section.traffic.urlText()) }
        MenuItem { text: "重新发送"; onTriggered: section.traffic.resend() }
        MenuSeparator {}
        MenuItem { text: "MOCK 此响应"; enabled: section.traffic && section.traffic.selectedCount === 1; onTriggered: section.traffic.makeMockRule() }
        MenuItem { text: "转发此域名"; enabled: section.traffic && section.traffic.selectedCount === 1; onTriggered: section.traffic.makeForwardRule() }
        MenuItem { text: "添加头规则"; enabled: section.traffic && section.traffic.selectedCount === 1; onTriggered: section.traffic.makeHeaderRule() }
        MenuSeparator {}
        MenuItem { text: "导出所选 HAR"; onTriggered: section.traffic.exportHAR(false) }
    }
}
