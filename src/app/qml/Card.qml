import QtQuick
import QtQuick.Layouts

// A raised surface that holds one row of a rule list.
Rectangle {
    default property alias content: column.data
    color: Theme.surface
    radius: Theme.radius
    border.color: Theme.divider
    implicitHeight: column.implicitHeight + 24
    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8
    }
}
