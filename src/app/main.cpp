#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <QApplication>
#include <QIcon>
#include <csignal>
#include <cstdlib>

#include "app/HeadlessMode.hpp"
#include "app/ProxyViewModel.hpp"
#include "app/shell/AppShell.hpp"
#include "services/proxy/Destination.hpp"

namespace {

constexpr const char* usage =
    "Usage: orlinth [--headless] [--port N] [--system-proxy]\n"
    "\n"
    "Runs the orlinth debugging proxy on 127.0.0.1. Without --headless it opens\n"
    "its window (and tray icon); a second start shows the running one's window.\n"
    "\n"
    "  --headless   run without a window: start the proxy at once with the stored\n"
    "               configuration, print one JSON line per proxy event on stdout,\n"
    "               apply configuration changes saved by orlinthctl, and stop on\n"
    "               SIGTERM, SIGINT or SIGHUP\n"
    "  --port N     listen on port N instead of the stored port (0: any free port)\n"
    "  --system-proxy\n"
    "               headless: point the desktop's proxy settings (GNOME, KDE) at\n"
    "               the proxy while it runs and put them back when it stops; a\n"
    "               run that ended without putting them back is cleaned up first\n"
    "  --help       print this help\n";

bool hasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

int runDesktopApp(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("orlinth"));
    QApplication::setApplicationDisplayName(QStringLiteral("Orlinth"));
    QApplication::setDesktopFileName(QStringLiteral("com.tamblewick.orlinth"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/orlinth.svg")));
    // Closing the window leaves the app running (tray, or a second start).
    QApplication::setQuitOnLastWindowClosed(false);
    if (orlinth::AppShell::handOverToRunningInstance()) return 0;
    orlinth::ProxyViewModel viewModel(orlinth::ProxyViewModelServices::standard());
    orlinth::AppShell shell(viewModel);
    if (!shell.start()) return 1;
    return QApplication::exec();
}

}  // namespace

int main(int argc, char** argv) {
    orlinth::HeadlessOptions options;
    bool headless = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (argument == "--headless") {
            headless = true;
        } else if (argument == "--system-proxy") {
            options.systemProxy = true;
        } else if (argument == "--port" || argument.starts_with("--port=")) {
            std::string_view value;
            if (argument == "--port") {
                if (i + 1 >= argc) {
                    std::fputs("orlinth: --port needs a value\n", stderr);
                    return 2;
                }
                value = argv[++i];
            } else {
                value = argument.substr(std::strlen("--port="));
            }
            auto port = value.empty() || value.front() == '+' || value.front() == '-'
                            ? std::nullopt
                            : orlinth::parsePortNumber(value);
            if (!port) {
                std::fprintf(stderr, "orlinth: invalid port: %.*s\n", static_cast<int>(value.size()),
                             value.data());
                return 2;
            }
            options.port = *port;
        } else {
            std::fprintf(stderr, "orlinth: unknown argument: %s\n%s", argv[i], usage);
            return 2;
        }
    }
    if (!headless && !options.systemProxy && !options.port) {
        if (hasDisplay()) return runDesktopApp(argc, argv);
        std::fputs("orlinth: no display; running headless (see --help)\n", stderr);
    }
    return orlinth::runHeadless(options);
}
