#include "core/model/ProxyConfiguration.hpp"

#include "core/model/SourceAppPolicy.hpp"

namespace orlinth {

const ProxyConfiguration& ProxyConfiguration::defaultConfiguration() {
    // A function-local static: built once, thread-safe, then only read.
    static const ProxyConfiguration value = [] {
        ProxyConfiguration configuration;
        configuration.listenPort = 9090;
        configuration.targetPort = 3000;
        configuration.additionalHeaders.push_back(HTTPHeader::make(
            Uuid::random(), "X-Orlinth", "macOS", std::nullopt, HeaderInjectionStage::request, true, {}));
        configuration.rewriteToLocalhost = false;
        configuration.configureSystemProxy = true;
        configuration.interceptHTTPS = true;
        configuration.cors = CORSConfiguration::defaultConfiguration();
        configuration.sourceApps = SourceAppPolicy::defaultBrowserExecutableNames();
        return configuration;
    }();
    return value;
}

bool ProxyConfiguration::requiresSourceAppMatching() const {
    return SourceAppPolicy::selectsAny(sourceApps);
}

bool ProxyConfiguration::allowsSourceApp(const std::optional<std::string>& sourceAppName,
                                         const std::optional<std::string>& executableName) const {
    return SourceAppPolicy::allows(sourceAppName, executableName, sourceApps);
}

bool ProxyConfiguration::allowsHTTPSInterceptionSourceApp(
    const std::optional<std::string>& sourceAppName, const std::optional<std::string>& executableName) const {
    return SourceAppPolicy::allows(sourceAppName, executableName, sourceApps);
}

bool ProxyConfiguration::interceptsPort(std::uint16_t port) const {
    auto parsed = InterceptPorts::parse(interceptPorts);
    if (!parsed) return port == 443;
    return parsed->contains(port);
}

}  // namespace orlinth
