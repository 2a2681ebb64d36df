import QtQuick
import QtQuick.Controls

// The panel next to the tray icon: fixed 540 wide; hides when it loses focus.
ApplicationWindow {
    id: popup
    objectName: "popup"
    flags: Qt.Tool | Qt.FramelessWindowHint
    width: 540
    height: 680
    minimumHeight: 560
    maximumHeight: 760
    color: Theme.background
    visible: false
    ProxyPanel {
        anchors.fill: parent
        widthMode: "fixed"
        offersMainWindow: true
        onShowMainWindow: { popup.hide(); appShell.showMainWindow() }
    }
    onActiveChanged: if (!active) popup.hide()
}
