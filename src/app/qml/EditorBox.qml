import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A multi-line editor; `edited` fires once per change the user makes.
ScrollView {
    id: box
    property string value
    property alias placeholder: area.placeholderText
    property bool monospace: true
    signal edited(string text)
    implicitHeight: 84
    contentWidth: availableWidth
    TextArea {
        id: area
        objectName: "editor"
        text: box.value
        wrapMode: TextEdit.Wrap
        font.family: box.monospace ? Theme.monoFamily : ""
        font.pointSize: Theme.mono
        color: Theme.textPrimary
        placeholderTextColor: Theme.textSecondary
        background: Rectangle { radius: 6; color: Theme.surface; border.color: area.activeFocus ? Theme.accent : Theme.divider }
        property bool typing: false
        onTextChanged: if (activeFocus && text !== box.value) box.edited(text)
    }
}
