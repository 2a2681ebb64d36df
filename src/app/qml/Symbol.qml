import QtQuick
import QtQuick.Controls

// One symbol of the panel: the icon theme's icon, or our own drawing.
Button {
    property string symbol
    property int size: 16
    flat: true
    padding: 0
    focusPolicy: Qt.NoFocus
    hoverEnabled: false
    display: AbstractButton.IconOnly
    icon.name: Theme.iconName(symbol)
    icon.source: Theme.iconSource(symbol)
    icon.width: size
    icon.height: size
    icon.color: "transparent"
    background: null
    implicitWidth: size
    implicitHeight: size
}
