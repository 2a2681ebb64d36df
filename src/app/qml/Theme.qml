pragma Singleton
import QtQuick

// The design tokens: the palette (light and dark, following the desktop's
// colour scheme), the type scale, spacing, and where each symbol's icon comes
// from (an icon-theme name, with a drawing of our own as fallback).
QtObject {
    id: theme
    // "light", "dark", or "" to follow the desktop.
    property string forcedScheme: typeof colorSchemeOverride !== "undefined" ? colorSchemeOverride : ""
    readonly property SystemPalette systemPalette: SystemPalette { colorGroup: SystemPalette.Active }
    readonly property bool dark: forcedScheme === "dark"
                                 || (forcedScheme === "" && systemPalette.window.hslLightness < 0.5)

    function pick(light, darkValue) { return dark ? darkValue : light }
    readonly property color accent: "#D7603F"
    readonly property color accentMuted: pick("#F7E8E1", "#3B251F")
    readonly property color background: pick("#FAF8F4", "#1D1C1A")
    readonly property color surface: pick("#FFFFFF", "#2A2927")
    readonly property color surfaceRaised: pick("#F2EEE8", "#33312E")
    readonly property color textPrimary: pick("#1D1B18", "#F4F0EA")
    readonly property color textSecondary: pick("#6D6760", "#A29B93")
    readonly property color divider: pick("#E6DED5", "#42403C")
    readonly property color success: "#2E9F63"
    readonly property color error: "#D4472F"

    // Point sizes of the type scale.
    readonly property int display: 24
    readonly property int heading: 15
    readonly property int body: 13
    readonly property int caption: 11
    readonly property int mono: 12
    readonly property string serifFamily: "serif"
    readonly property string monoFamily: "monospace"

    readonly property int padding: 16
    readonly property int spacing: 10
    readonly property int radius: 10

    // Symbol → [icon-theme name, our fallback].
    readonly property var symbols: ({
        "play.fill": ["media-playback-start", "play"],
        "stop.fill": ["media-playback-stop", "stop"],
        "app.connected.to.app.below.fill": ["applications-other", "apps"],
        "checkmark.shield": ["security-high", "shield"],
        "arrow.clockwise.circle": ["view-refresh", "refresh"],
        "trash": ["edit-delete", "trash"],
        "arrow.triangle.branch": ["", "branch"],
        "text.badge.plus": ["", "header"],
        "globe.badge.chevron.backward": ["", "globe"],
        "curlybraces.square": ["", "braces"],
        "folder": ["folder", "folder"],
        "gauge": ["", "gauge"],
        "terminal": ["utilities-terminal", "terminal"],
        "plus": ["list-add", "plus"],
        "square.and.arrow.down": ["document-import", "import"],
        "slider.horizontal.3": ["", "sliders"],
        "line.3.horizontal.decrease.circle": ["", "filter"],
        "arrow.up.left.and.arrow.down.right": ["view-fullscreen", "expand"],
        "xmark": ["window-close", "close"],
        "exclamationmark.triangle": ["dialog-warning", "warning"],
        "checkmark.circle.fill": ["", "check"],
        "chevron.right": ["go-next", "chevron"],
        "app": ["application-x-executable", "app"],
        "waveform.path.ecg": ["", "traffic"],
        "pause.fill": ["media-playback-pause", "pause"],
        "doc.on.doc": ["edit-copy", "copy"],
        "paperplane": ["", "send"],
        "square.and.arrow.up": ["document-export", "export"]
    })
    function iconName(symbol) { return symbols[symbol] ? symbols[symbol][0] : "" }
    function iconSource(symbol) { return symbols[symbol] ? "qrc:/icons/" + symbols[symbol][1] + ".svg" : "" }
}
