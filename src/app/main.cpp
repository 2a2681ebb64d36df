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
#include "core/BuildInfo.hpp"
#include "services/proxy/Destination.hpp"

namespace {

constexpr const char* usage =
    "Usage: orlinth [--headless] [--port N] [--system-proxy]\n"
    "       orlinth --version\n"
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
    "  --version    print the version and build\n"
    "  --help, -h   print this help\n"
    "\n"
    "Headless event lines (one JSON object per line on stdout):\n"
    "  {\"event\":\"listening\",\"port\":N}\n"
    "      the proxy accepts connections on 127.0.0.1:N\n"
    "  {\"event\":\"request\",\"method\":M,\"path\":P}\n"
    "      a plain HTTP request, its rules applied; P is the target sent upstream\n"
    "  {\"event\":\"tunnel\",\"host\":H,\"port\":N}\n"
    "      a CONNECT request, before the choice of tunnel or HTTPS interception\n"
    "  {\"event\":\"interceptedHTTPS\",\"host\":H,\"method\":M,\"path\":P}\n"
    "      a decrypted HTTPS request, its rules applied\n"
    "  {\"event\":\"failure\",\"message\":T}\n"
    "      an error for the user (port in use, a bad rule, a certificate problem)\n"
    "  {\"event\":\"dropped\",\"count\":N}\n"
    "      N earlier lines were lost because the reader did not keep up\n"
    "  {\"event\":\"rootCertificateChanged\"}\n"
    "      the root certificate was replaced or removed; leaves of the old root were\n"
    "      dropped (with \"message\" when they could not be removed)\n"
    "  {\"event\":\"systemProxy\",\"state\":S}\n"
    "      --system-proxy: \"staleRestored\" (an earlier run's settings put back),\n"
    "      \"applied\" (with \"port\"), \"restored\" (put back on the signal)\n"
    "  {\"event\":\"stopped\"}\n"
    "      the proxy stopped; always the last line\n";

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
        if (argument == "--version") {
            std::printf("orlinth %s (%s)\n", orlinth::build::version, orlinth::build::buildId);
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
