#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace orlinth {

// Which local application owns a client connection: its name when found, and
// a short text telling how it was found or why not. `executableName` is the
// owning process's executable name ("firefox-esr" for "Firefox"), which the
// application selection may name instead of the display name.
struct SourceAppResolution {
    std::optional<std::string> appName;
    std::optional<std::string> diagnostics;
    std::optional<std::string> executableName;

    friend bool operator==(const SourceAppResolution&, const SourceAppResolution&) = default;
};

// The engine's hook for source-app attribution. The engine asks only when the
// configuration restricts rules to selected applications. `resolve` is
// awaited on the client connection's loop and must complete there, always
// with a value.
class SourceAppResolving {
public:
    virtual ~SourceAppResolving() = default;
    virtual boost::asio::awaitable<SourceAppResolution> resolve(
        std::optional<boost::asio::ip::tcp::endpoint> peerAddress,
        std::optional<boost::asio::ip::tcp::endpoint> proxyAddress) = 0;
};

// Completes at once with no name and no diagnostics (every application then
// counts as selected).
class UnattributedSourceAppResolver : public SourceAppResolving {
public:
    boost::asio::awaitable<SourceAppResolution> resolve(
        std::optional<boost::asio::ip::tcp::endpoint>,
        std::optional<boost::asio::ip::tcp::endpoint>) override;
};

// The engine's default: the process-wide SourceAppResolver, which reads the
// system's socket tables.
std::shared_ptr<SourceAppResolving> defaultSourceAppResolver();

}  // namespace orlinth
