import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A titled one-line input; `edited` fires once per change the user makes.
ColumnLayout {
    id: field
    property alias title: label.text
    property alias placeholder: input.placeholderText
    property alias validator: input.validator
    property string value
    property string help
    // The edit this field shows as unsaved, when the validator refused it:
    // its rule, the field's key and, for a forward rule entry, the entry.
    property alias ruleId: note.ruleId
    property alias fieldKey: note.fieldKey
    property alias entryId: note.entryId
    readonly property alias errorText: note.errorText
    signal edited(string text)
    spacing: 4
    // In a grid, a field whose message shows does not shift its neighbours.
    Layout.alignment: Qt.AlignTop
    Label { id: label; color: Theme.textSecondary; font.pointSize: Theme.caption }
    TextField {
        id: input
        objectName: "input"
        Layout.fillWidth: true
        text: field.value
        font.pointSize: Theme.body
        color: Theme.textPrimary
        placeholderTextColor: Theme.textSecondary
        background: Rectangle { radius: 6; color: Theme.surface; border.color: field.errorText !== "" ? Theme.error : input.activeFocus ? Theme.accent : Theme.divider }
        onTextEdited: field.edited(text)
    }
    UnsavedNote { id: note; objectName: "unsavedNote"; Layout.fillWidth: true }
    Label {
        visible: field.help !== ""
        text: field.help
        wrapMode: Text.Wrap
        Layout.fillWidth: true
        color: Theme.textSecondary
        font.pointSize: Theme.caption
    }
}
