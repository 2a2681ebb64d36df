#pragma once

#include <QObject>
#include <QPointer>

#include <memory>

class QLocalServer;
class QQmlApplicationEngine;
class QQuickWindow;
class QSocketNotifier;
class QSystemTrayIcon;
class QMenu;

namespace orlinth {

class ProxyViewModel;
class TrafficViewModel;
class UpstreamPanelModel;

// The desktop app's shell: the main window and the tray popup (both the QML
// panel on one view model), the tray icon, the termination signals and the
// quit sequence, and the single running instance. Knows nothing of rules.
class AppShell : public QObject {
    Q_OBJECT

public:
    // `viewModel` must outlive the shell.
    explicit AppShell(ProxyViewModel& viewModel, QObject* parent = nullptr);
    ~AppShell() override;

    // Another orlinth already runs for this user: asks it to show its window
    // and returns true.
    static bool handOverToRunningInstance();

    // Listens for later starts, installs the signal handlers, creates the
    // tray icon and shows the main window. False when the QML did not load.
    bool start();

    // The quit path of the menu, the panel and the signals: restores the
    // system proxy first and cancels the quit when that fails.
    Q_INVOKABLE void requestQuit();
    Q_INVOKABLE void showMainWindow();
    Q_INVOKABLE void togglePopup();

private:
    void loadPopup();
    void installTerminationSignalHandlers();
    void createTrayIcon();
    void updateTrayIcon();

    ProxyViewModel& viewModel_;
    std::unique_ptr<TrafficViewModel> trafficView_;
    std::unique_ptr<UpstreamPanelModel> upstreamPanel_;
    std::unique_ptr<QQmlApplicationEngine> engine_;
    QPointer<QQuickWindow> mainWindow_;
    QPointer<QQuickWindow> popup_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<QMenu> trayMenu_;
    std::unique_ptr<QLocalServer> instanceServer_;
    std::unique_ptr<QSocketNotifier> signalNotifier_;
    bool isTerminationPending_ = false;
};

}  // namespace orlinth
