import QtQuick
import QtQuick.Controls

// A small button showing only a symbol; its text is the accessibility label.
ToolButton {
    id: control
    property string symbol
    display: AbstractButton.IconOnly
    icon.name: Theme.iconName(symbol)
    icon.source: Theme.iconSource(symbol)
    icon.width: 16
    icon.height: 16
    icon.color: "transparent"
    Accessible.name: text
    ToolTip.visible: hovered && text !== ""
    ToolTip.text: text
    implicitWidth: 28
    implicitHeight: 28
}
