import QtQuick
import QtQuick.Controls

Button {
    id: control
    property string symbol
    property bool prominent: false
    icon.name: Theme.iconName(symbol)
    icon.source: Theme.iconSource(symbol)
    icon.width: 16
    icon.height: 16
    icon.color: "transparent"
    font.pointSize: Theme.body
    contentItem: Row {
        spacing: 6
        Image {
            visible: control.symbol !== ""
            source: Theme.iconSource(control.symbol)
            sourceSize.width: 16
            sourceSize.height: 16
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: control.text
            font: control.font
            color: control.prominent ? "white" : Theme.textPrimary
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    background: Rectangle {
        radius: 8
        implicitHeight: 32
        color: control.prominent ? Theme.accent : (control.hovered ? Theme.accentMuted : Theme.surfaceRaised)
        border.color: Theme.divider
    }
}
