#include "app/shell/AppShell.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QScreen>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdio>

#include "app/ProxyViewModel.hpp"
#include "app/UpstreamPanelModel.hpp"
#include "app/traffic/TrafficViewModel.hpp"

namespace orlinth {

namespace {

int signalPipe[2] = {-1, -1};

// Async-signal-safe: only writes the signal number into the pipe; the event
// loop does the rest.
void onTerminationSignal(int signal) {
    int saved = errno;
    unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] auto written = ::write(signalPipe[1], &number, 1);
    errno = saved;
}

// A real folder (not a link) of this user's that no one else may write to.
bool isPrivateFolder(const QString& path) {
    struct stat status {};
    const auto name = QFile::encodeName(path);
    return ::lstat(name.constData(), &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_uid == ::getuid() && (status.st_mode & 022) == 0;
}

// Per user, in a folder only this user can write to: the runtime folder when
// it is one, else "orlinth-<uid>" made 0700 in the temporary folder (never the
// shared temporary folder itself, where another user could listen first).
// Empty when there is no such folder: no single-instance socket then.
QString instanceName() {
    auto folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty() || !isPrivateFolder(folder)) {
        folder = QDir::tempPath() + QStringLiteral("/orlinth-") + QString::number(::getuid());
        ::mkdir(QFile::encodeName(folder).constData(), 0700);
        if (!isPrivateFolder(folder)) return {};
    }
    return folder + QStringLiteral("/com.tamblewick.orlinth.") + QString::number(::getuid());
}

// Whether the other end of a connected local socket runs as this user.
bool isSameUser(const QLocalSocket& socket) {
    ucred peer{};
    socklen_t length = sizeof peer;
    return ::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer,
                        &length) == 0 &&
           peer.uid == ::getuid();
}

// A theme icon, or our own drawing when the theme has none.
QIcon themedIcon(const QString& name, const QString& fallback) {
    return QIcon::fromTheme(name, QIcon(fallback));
}

}  // namespace

AppShell::AppShell(ProxyViewModel& viewModel, QObject* parent) : QObject(parent), viewModel_(viewModel) {}

AppShell::~AppShell() = default;

bool AppShell::handOverToRunningInstance() {
    const auto name = instanceName();
    if (name.isEmpty()) return false;
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(1000)) return false;
    // Only to an orlinth of this user.
    if (!isSameUser(socket)) {
        socket.abort();
        return false;
    }
    socket.write("show\n");
    socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
    return true;
}

bool AppShell::start() {
    // Before anything can be seen from outside (the instance socket): a
    // termination signal from then on ends the app through its clean-up.
    installTerminationSignalHandlers();

    instanceServer_ = std::make_unique<QLocalServer>();
    instanceServer_->setSocketOptions(QLocalServer::UserAccessOption);
    const auto name = instanceName();
    if (!name.isEmpty()) QLocalServer::removeServer(name);
    if (!name.isEmpty() && instanceServer_->listen(name)) {
        connect(instanceServer_.get(), &QLocalServer::newConnection, this, [this] {
            while (auto* connection = instanceServer_->nextPendingConnection()) {
                if (!isSameUser(*connection)) {
                    connection->abort();
                    connection->deleteLater();
                    continue;
                }
                connect(connection, &QLocalSocket::readyRead, this, [this, connection] {
                    if (connection->readAll().startsWith("show")) showMainWindow();
                    connection->deleteLater();
                });
            }
        });
    }

    engine_ = std::make_unique<QQmlApplicationEngine>();
    engine_->rootContext()->setContextProperty(QStringLiteral("viewModel"), &viewModel_);
    engine_->rootContext()->setContextProperty(QStringLiteral("appShell"), this);
    // The traffic tab, fed by the view model's traffic log.
    trafficView_ =
        std::make_unique<TrafficViewModel>(viewModel_, viewModel_.trafficLog(), viewModel_.preferences());
    engine_->rootContext()->setContextProperty(QStringLiteral("trafficView"), trafficView_.get());
    // The upstream proxy setting, refreshed each time the window is shown.
    upstreamPanel_ = std::make_unique<UpstreamPanelModel>(viewModel_.preferences());
    engine_->rootContext()->setContextProperty(QStringLiteral("upstreamPanel"), upstreamPanel_.get());
    engine_->load(QUrl(QStringLiteral("qrc:/qml/Main.qml")));
    if (engine_->rootObjects().isEmpty()) return false;
    mainWindow_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().first());

    createTrayIcon();
    // For the start-up benchmark: one line on standard error when the window's
    // first frame is on screen.
    if (qEnvironmentVariableIsSet("ORLINTH_REPORT_WINDOW_SHOWN") && mainWindow_) {
        connect(mainWindow_, &QQuickWindow::frameSwapped, this, [] {
            static bool reported = false;
            if (!reported) std::fputs("orlinth: window shown\n", stderr);
            reported = true;
        });
    }
    showMainWindow();
    // The tray's popup panel is made once the window is up, and only when
    // there is a tray to open it from.
    if (tray_) QTimer::singleShot(0, this, [this] { loadPopup(); });
    return true;
}

void AppShell::loadPopup() {
    if (popup_ || !engine_) return;
    const auto before = engine_->rootObjects().size();
    engine_->load(QUrl(QStringLiteral("qrc:/qml/PopupPanel.qml")));
    if (engine_->rootObjects().size() > before)
        popup_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().last());
}

void AppShell::installTerminationSignalHandlers() {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    signalNotifier_ = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    connect(signalNotifier_.get(), &QSocketNotifier::activated, this, [this] {
        unsigned char number = 0;
        while (::read(signalPipe[0], &number, 1) == 1) {
        }
        requestQuit();
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

void AppShell::requestQuit() {
    // A second request while the first waits does not ask the view model again.
    if (isTerminationPending_) return;
    isTerminationPending_ = true;
    QPointer<AppShell> self(this);
    viewModel_.stopProxyForTermination([self](bool proceed) {
        if (self) self->isTerminationPending_ = false;
        if (proceed) QCoreApplication::quit();
    });
}

void AppShell::showMainWindow() {
    if (!mainWindow_) return;
    if (upstreamPanel_) upstreamPanel_->refresh();
    mainWindow_->show();
    mainWindow_->raise();
    mainWindow_->requestActivate();
}

void AppShell::togglePopup() {
    loadPopup();
    if (!popup_) return;
    if (popup_->isVisible()) {
        popup_->hide();
        return;
    }
    // Next to the tray icon when the desktop tells where it is, else at the pointer.
    QPoint anchor = tray_ && tray_->geometry().isValid() ? tray_->geometry().bottomLeft() : QCursor::pos();
    if (auto* screen = QGuiApplication::screenAt(anchor)) {
        auto area = screen->availableGeometry();
        anchor.setX(
            std::clamp(anchor.x(), area.left(), std::max(area.left(), area.right() - popup_->width())));
        anchor.setY(
            std::clamp(anchor.y(), area.top(), std::max(area.top(), area.bottom() - popup_->height())));
    }
    popup_->setPosition(anchor);
    popup_->show();
    popup_->raise();
    popup_->requestActivate();
}

void AppShell::createTrayIcon() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    tray_ = std::make_unique<QSystemTrayIcon>();
    trayMenu_ = std::make_unique<QMenu>();
    trayMenu_->addAction(QStringLiteral("显示主窗口"), this, &AppShell::showMainWindow);
    trayMenu_->addAction(QStringLiteral("退出"), this, &AppShell::requestQuit);
    tray_->setContextMenu(trayMenu_.get());
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) togglePopup();
    });
    connect(&viewModel_, &ProxyViewModel::isRunningChanged, this, &AppShell::updateTrayIcon);
    updateTrayIcon();
    tray_->show();
}

void AppShell::updateTrayIcon() {
    if (!tray_) return;
    bool running = viewModel_.isRunning();
    tray_->setIcon(
        running
            ? themedIcon(QStringLiteral("network-transmit-receive"), QStringLiteral(":/icons/network.svg"))
            : themedIcon(QStringLiteral("network-offline"), QStringLiteral(":/icons/network-slash.svg")));
    tray_->setToolTip(running ? QStringLiteral("Orlinth，代理已开启")
                              : QStringLiteral("Orlinth，代理已关闭"));
}

}  // namespace orlinth
