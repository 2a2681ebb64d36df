import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Under a field whose text the validator refused: the marker "未保存" and the
// error of that edit, while the view model keeps it unsaved. The edit is
// named by its rule (`ruleId`), the edited field and, for a forward rule
// entry, the entry.
RowLayout {
    id: note
    property string ruleId
    property string fieldKey
    property string entryId
    readonly property var edit: {
        const found = note.ruleId !== "" ? viewModel.unsavedEdits[note.ruleId] : undefined
        if (!found || found.field !== note.fieldKey) return null
        if (note.entryId !== "" && found.entryId !== note.entryId) return null
        return found
    }
    readonly property string errorText: edit ? edit.errorText : ""
    visible: errorText !== ""
    spacing: 6
    Rectangle {
        Layout.alignment: Qt.AlignTop
        radius: 4
        color: Theme.error
        implicitWidth: marker.implicitWidth + 8
        implicitHeight: marker.implicitHeight + 2
        Label { id: marker; objectName: "unsavedMarker"; anchors.centerIn: parent; text: "未保存"; color: "white"; font.pointSize: Theme.caption; font.bold: true }
    }
    Label {
        objectName: "unsavedError"
        text: note.errorText
        color: Theme.error
        font.pointSize: Theme.caption
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
}
