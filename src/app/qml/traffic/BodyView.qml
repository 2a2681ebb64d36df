import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ".."

// A captured body: JSON pretty-printed, text, an image, or a hex dump; what
// was not captured says so, with the capture switch at hand.
ColumnLayout {
    id: view
    property var body: ({})
    property var traffic
    readonly property string kind: body.kind || "none"
    spacing: 6
    RowLayout {
        Layout.fillWidth: true
        Label {
            text: view.kind === "none" ? "无正文" : (view.kind === "notCaptured" ? "正文未捕获（" + view.body.size + "）" : view.body.size)
            color: Theme.textSecondary; font.pointSize: Theme.caption
        }
        Rectangle {
            visible: !!view.body.truncated
            radius: 4; color: Theme.accentMuted
            implicitWidth: cut.implicitWidth + 10; implicitHeight: cut.implicitHeight + 4
            Label { id: cut; objectName: "truncatedBadge"; anchors.centerIn: parent; text: "已截断"; color: Theme.accent; font.pointSize: Theme.caption }
        }
        Item { Layout.fillWidth: true }
        Switch {
            objectName: "captureBodiesSwitch"
            text: "捕获正文（每条最多 1 MiB）"
            font.pointSize: Theme.caption
            checked: view.traffic ? view.traffic.captureBodies : false
            onToggled: view.traffic.captureBodies = checked
        }
    }
    Label {
        visible: view.kind === "notCaptured"
        text: "开启正文捕获后，新的请求会记录正文。"
        color: Theme.textSecondary; font.pointSize: Theme.caption; wrapMode: Text.Wrap; Layout.fillWidth: true
    }
    Rectangle {
        visible: view.kind === "json" || view.kind === "text" || view.kind === "hex"
        Layout.fillWidth: true
        implicitHeight: Math.min(bodyText.implicitHeight + 16, 280)
        radius: 6
        color: Theme.background
        border.color: Theme.divider
        clip: true
        Flickable {
            anchors.fill: parent
            anchors.margins: 8
            contentHeight: bodyText.implicitHeight
            contentWidth: width
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            TextEdit {
                id: bodyText
                objectName: "bodyText"
                width: parent.width
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                textFormat: TextEdit.PlainText
                text: view.body.text || ""
                color: Theme.textPrimary
                selectionColor: Theme.accent
                font.family: Theme.monoFamily
                font.pointSize: Theme.caption
            }
        }
    }
    Image {
        visible: view.kind === "image"
        objectName: "bodyImage"
        source: view.kind === "image" ? view.body.source : ""
        fillMode: Image.PreserveAspectFit
        Layout.maximumWidth: 320
        Layout.maximumHeight: 240
        Layout.preferredWidth: Math.min(implicitWidth, 320)
        Layout.preferredHeight: Math.min(implicitHeight, 240)
    }
}
