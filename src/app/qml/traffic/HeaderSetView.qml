import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import ".."

// One header set of an exchange: its title and the fields, name and value.
ColumnLayout {
    id: view
    property string title
    property var fields: []
    spacing: 4
    Label { text: view.title; color: Theme.textSecondary; font.pointSize: Theme.caption; font.weight: Font.DemiBold }
    Label { visible: view.fields.length === 0; text: "（无）"; color: Theme.textSecondary; font.pointSize: Theme.caption }
    Repeater {
        model: view.fields
        TextEdit {
            Layout.fillWidth: true
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WrapAnywhere
            textFormat: TextEdit.RichText
            text: "<span style='color:" + Theme.accent + "'>" + view.escaped(modelData.name) + "</span>: " + view.escaped(modelData.value)
            color: Theme.textPrimary
            selectionColor: Theme.accent
            font.family: Theme.monoFamily
            font.pointSize: Theme.caption
        }
    }
    function escaped(text) { return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;") }
}
