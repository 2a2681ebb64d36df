import QtQuick
import QtQuick.Controls

// The main window. Closing it keeps the app (and the proxy) running.
ApplicationWindow {
    id: window
    objectName: "mainWindow"
    title: "Orlinth"
    width: 760
    height: 680
    minimumWidth: 620
    minimumHeight: 560
    color: Theme.background
    ProxyPanel {
        anchors.fill: parent
        widthMode: "adaptive"
    }
    onClosing: (close) => { close.accepted = false; window.hide() }
}
