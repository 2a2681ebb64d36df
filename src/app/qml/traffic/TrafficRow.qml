import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ".."

// One exchange of the traffic list (or, with `header`, the column titles).
// An exchange of an application outside the selection is greyed.
Rectangle {
    id: row
    property bool header: false
    property bool wide: true
    property string time: header ? "时间" : ""
    property string method: header ? "方法" : ""
    property string host: header ? "域名 / 路径" : ""
    property string path: ""
    property string status: header ? "状态" : ""
    property string answerText: header ? "应答" : ""
    property string rules: header ? "规则" : ""
    property string duration: header ? "耗时" : ""
    property string size: header ? "大小" : ""
    property string error: ""
    property bool outOfScope: false
    property bool selected: false
    signal clicked(bool toggle, bool extend)
    signal menuRequested()

    implicitHeight: header ? 26 : 30
    color: header ? Theme.surfaceRaised : (selected ? Theme.accentMuted : (mouse.containsMouse ? Theme.background : "transparent"))
    readonly property color textColor: header || outOfScope ? Theme.textSecondary : Theme.textPrimary
    readonly property int statusCode: parseInt(status)
    readonly property color statusColor: header ? Theme.textSecondary
                                        : (statusCode >= 400 || error !== "" ? Theme.error : (outOfScope ? Theme.textSecondary : Theme.textPrimary))
    opacity: outOfScope ? 0.6 : 1

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 10
        anchors.rightMargin: 10
        spacing: 8
        Label { visible: row.wide; text: row.time; Layout.preferredWidth: 76; color: row.textColor; font.family: row.header ? Qt.application.font.family : Theme.monoFamily; font.pointSize: Theme.caption; elide: Text.ElideRight }
        Label { text: row.method; Layout.preferredWidth: 70; color: row.textColor; font.pointSize: Theme.caption; elide: Text.ElideRight }
        Label {
            Layout.fillWidth: true
            textFormat: Text.StyledText
            text: row.header ? row.host : "<b>" + row.escaped(row.host) + "</b>" + row.escaped(row.path)
            color: row.textColor; font.pointSize: Theme.caption; elide: Text.ElideRight
        }
        Label { text: row.status === "" && !row.header ? "—" : row.status; Layout.preferredWidth: 34; color: row.statusColor; font.pointSize: Theme.caption; font.bold: !row.header }
        Label { text: row.answerText; Layout.preferredWidth: 66; color: row.header ? Theme.textSecondary : (row.answerText === "MOCK" || row.answerText === "转发规则" || row.answerText === "CORS 预检" ? Theme.accent : row.textColor); font.pointSize: Theme.caption; elide: Text.ElideRight }
        Label { visible: row.wide; text: row.rules; Layout.preferredWidth: 104; color: row.header ? Theme.textSecondary : Theme.accent; font.pointSize: Theme.caption; elide: Text.ElideRight }
        Label { text: row.duration; Layout.preferredWidth: 50; horizontalAlignment: Text.AlignRight; color: row.textColor; font.pointSize: Theme.caption }
        Label { visible: row.wide; text: row.size; Layout.preferredWidth: 56; horizontalAlignment: Text.AlignRight; color: row.textColor; font.pointSize: Theme.caption }
    }
    Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.divider; opacity: 0.6 }

    function escaped(text) { return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;") }

    MouseArea {
        id: mouse
        anchors.fill: parent
        enabled: !row.header
        hoverEnabled: true
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        onClicked: (event) => {
            if (event.button === Qt.RightButton) row.menuRequested()
            else row.clicked((event.modifiers & Qt.ControlModifier) !== 0, (event.modifiers & Qt.ShiftModifier) !== 0)
        }
    }
}
