#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/system/SystemProxyController.hpp"
#include "services/upstream/UpstreamPolicy.hpp"

// Reading the proxy settings the user had before Orlinth: the desktop's
// (GNOME, KDE) and the environment's. Mode and proxies come from the record
// the system proxy controller made before it pointed the desktop at Orlinth,
// when there is one; the rest (bypass list, script address, credentials) is
// never written by Orlinth and is read as it is now.
namespace orlinth::DesktopUpstreamSources {

// GNOME through one `gsettings list-recursively org.gnome.system.proxy`:
// "mode" (none, manual, auto), ".http"/".https" "host" and "port",
// "use-same-proxy", ".http" "use-authentication", "authentication-user",
// "authentication-password", "ignore-hosts", "autoconfig-url". Nothing when
// the schema is not installed or the tool fails.
std::optional<DesktopProxyReading> readGNOME(const std::optional<ServiceSnapshot>& recorded,
                                             const std::string& program = "gsettings");

// The "[Proxy Settings]" group of KDE's kioslaverc: "ProxyType" (0 none, 1
// manual, 2 script, 3 discovery, 4 environment), "httpProxy", "httpsProxy",
// "Proxy Config Script", "NoProxyFor", "ReversedException". Nothing when the
// file is missing and nothing was recorded.
std::optional<DesktopProxyReading> readKDE(const std::filesystem::path& kioslaverc,
                                           const std::optional<ServiceSnapshot>& recorded);

// GNOME then KDE, with the record the controller keeps in `defaults`.
std::vector<DesktopProxyReading> readDesktops(PreferenceStore& defaults);

// http_proxy, https_proxy, no_proxy, each lower case first, then upper case.
// A value without scheme is taken as http://; one without port gets 1080;
// other schemes (socks5://, https://) are not used.
EnvironmentProxyReading readEnvironment();

// A proxy from "[http://][user:password@]host[:port][/]"; nothing when it is
// not a plain HTTP proxy.
std::optional<UpstreamProxy> proxyFromText(std::string_view text, std::uint16_t defaultPort);

// Everything `choosePolicy` needs: the stored explicit setting (`store`; a
// file that cannot be read is left out with `loadError` set), the desktops,
// and the environment when `consultEnvironment` (a headless run that leaves
// the desktop's settings alone).
UpstreamInputs gather(const UpstreamSettingsStore& store, PreferenceStore& defaults, std::uint16_t listenPort,
                      bool consultEnvironment, std::string* loadError = nullptr);

// The policy the desktop app would follow now (environment not consulted),
// for reports: Orlinth's port taken as the one the desktop was pointed at,
// else the default one.
UpstreamPolicy appPolicy(PreferenceStore& defaults, const UpstreamSettingsStore& store);

}  // namespace orlinth::DesktopUpstreamSources
