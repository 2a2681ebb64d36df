import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ".."

// The current exchange: request line, what answered, the actions on it, the
// rules that matched (each opens its tab), timings, the four header sets and
// both bodies.
Card {
    id: pane
    property var traffic
    readonly property var detail: traffic ? traffic.detail : null
    property int page: 0
    signal copyRequested(string text)
    signal openRuleTab(string tab)

    Label {
        objectName: "detailURL"
        Layout.fillWidth: true
        readonly property string url: pane.detail ? pane.detail.url : ""
        // The method in front, bold, the URL after it.
        textFormat: Text.StyledText
        text: "<b>" + (pane.detail ? pane.detail.method : "") + "</b>&nbsp;&nbsp;" + url.replace(/&/g, "&amp;").replace(/</g, "&lt;")
        color: Theme.textPrimary; font.family: Theme.monoFamily; font.pointSize: Theme.mono; wrapMode: Text.WrapAnywhere
    }
    Flow {
        Layout.fillWidth: true
        spacing: 12
        Label { text: "状态 " + (pane.detail && pane.detail.statusText !== "" ? pane.detail.statusText : "—"); color: Theme.textPrimary; font.pointSize: Theme.caption }
        Label { text: "应答：" + (pane.detail ? pane.detail.answerText : ""); color: Theme.textPrimary; font.pointSize: Theme.caption }
        Label { text: "App：" + (pane.detail && pane.detail.app !== "" ? pane.detail.app : "未识别"); color: Theme.textPrimary; font.pointSize: Theme.caption }
        Label { text: pane.detail ? pane.detail.startedText : ""; color: Theme.textSecondary; font.pointSize: Theme.caption }
        Repeater {
            model: pane.detail ? pane.detail.timings : []
            Label { text: modelData.label + " " + modelData.value; color: Theme.textSecondary; font.pointSize: Theme.caption }
        }
    }
    Label {
        visible: pane.detail && pane.detail.forwardedURL !== ""
        text: "转发到 " + (pane.detail ? pane.detail.forwardedURL : "")
        color: Theme.accent; font.family: Theme.monoFamily; font.pointSize: Theme.caption; wrapMode: Text.WrapAnywhere; Layout.fillWidth: true
    }
    Label {
        visible: pane.detail && pane.detail.error !== ""
        text: pane.detail ? pane.detail.error : ""
        color: Theme.error; font.pointSize: Theme.caption; wrapMode: Text.Wrap; Layout.fillWidth: true
    }
    Label {
        visible: pane.detail && pane.detail.outOfScope
        text: "该 App 不在「代理生效 App」中：Orlinth 只做原样代理，未应用任何规则。"
        color: Theme.textSecondary; font.pointSize: Theme.caption; wrapMode: Text.Wrap; Layout.fillWidth: true
    }

    // Rules that matched.
    Flow {
        Layout.fillWidth: true
        spacing: 6
        visible: pane.detail && pane.detail.rules.length > 0
        Label { text: "命中规则"; color: Theme.textSecondary; font.pointSize: Theme.caption; height: 26; verticalAlignment: Text.AlignVCenter }
        Repeater {
            model: pane.detail ? pane.detail.rules : []
            PanelButton {
                objectName: "ruleLink_" + modelData.kind
                text: modelData.label + " " + modelData.text + " →"
                onClicked: pane.openRuleTab(modelData.tab)
            }
        }
    }

    // Actions.
    Flow {
        Layout.fillWidth: true
        spacing: 6
        PanelButton { objectName: "copyCurlButton"; text: "复制 cURL"; symbol: "doc.on.doc"; onClicked: pane.copyRequested(pane.traffic.curlText(false)) }
        PanelButton { text: "复制 cURL（经代理）"; onClicked: pane.copyRequested(pane.traffic.curlText(true)) }
        PanelButton { text: "复制 URL"; onClicked: pane.copyRequested(pane.traffic.urlText()) }
        PanelButton { objectName: "resendButton"; text: "重新发送"; symbol: "paperplane"; enabled: viewModel.isRunning; onClicked: pane.traffic.resend() }
        PanelButton { objectName: "mockFromExchange"; text: "MOCK 此响应"; symbol: "curlybraces.square"; onClicked: pane.traffic.makeMockRule() }
        PanelButton { objectName: "forwardFromExchange"; text: "转发此域名"; symbol: "arrow.triangle.branch"; onClicked: pane.traffic.makeForwardRule() }
        PanelButton { objectName: "headerFromExchange"; text: "添加头规则"; symbol: "text.badge.plus"; onClicked: pane.traffic.makeHeaderRule() }
    }

    TabBar {
        id: pages
        objectName: "detailPages"
        Layout.fillWidth: true
        background: Rectangle { color: Theme.surfaceRaised; radius: 8 }
        currentIndex: pane.page
        onCurrentIndexChanged: pane.page = currentIndex
        Repeater {
            model: ["请求头", "响应头", "请求正文", "响应正文"]
            TabButton { text: modelData; font.pointSize: Theme.caption }
        }
    }
    ColumnLayout {
        visible: pane.page === 0
        Layout.fillWidth: true
        spacing: 10
        HeaderSetView { Layout.fillWidth: true; title: pane.detail && pane.detail.headerSets.length ? pane.detail.headerSets[0].title : ""; fields: pane.detail && pane.detail.headerSets.length ? pane.detail.headerSets[0].fields : [] }
        HeaderSetView { Layout.fillWidth: true; title: pane.detail && pane.detail.headerSets.length ? pane.detail.headerSets[1].title : ""; fields: pane.detail && pane.detail.headerSets.length ? pane.detail.headerSets[1].fields : [] }
    }
    ColumnLayout {
        visible: pane.page === 1
        Layout.fillWidth: true
        spacing: 10
        HeaderSetView { Layout.fillWidth: true; title: pane.detail && pane.detail.headerSets.length ? pane.detail.headerSets[2].title : ""; fields: pane.detail && pane.detail.headerSets.length ? pane.detail.headerSets[2].fields : [] }
        HeaderSetView { Layout.fillWidth: true; title: pane.detail && pane.detail.headerSets.length ? pane.detail.headerSets[3].title : ""; fields: pane.detail && pane.detail.headerSets.length ? pane.detail.headerSets[3].fields : [] }
    }
    BodyView { objectName: "requestBodyView"; visible: pane.page === 2; Layout.fillWidth: true; traffic: pane.traffic; body: pane.detail ? pane.detail.requestBody : ({}) }
    BodyView { objectName: "responseBodyView"; visible: pane.page === 3; Layout.fillWidth: true; traffic: pane.traffic; body: pane.detail ? pane.detail.responseBody : ({}) }
}
