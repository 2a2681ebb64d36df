#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <optional>
#include <string>

#include "services/proxy/ClientChannel.hpp"
#include "services/proxy/ClientStream.hpp"
#include "services/proxy/ConnectSwitch.hpp"
#include "services/proxy/Coroutines.hpp"
#include "services/proxy/Destination.hpp"
#include "services/proxy/EngineEnvironment.hpp"
#include "services/tls/CertificateAuthority.hpp"
#include "services/tls/PrefixedSocket.hpp"

namespace orlinth {

// The decrypted side of an intercepted client connection: TLS over the
// client's socket, with the leaf certificate of the CONNECT host.
using InterceptedStream = boost::asio::ssl::stream<PrefixedSocket>;

// Ends a decrypted client stream: a TLS close-notify (waiting a moment for the
// client's), then the connection is closed as for every answer.
template <>
struct ClientStreamTraits<InterceptedStream> {
    static Awaitable<void> finish(InterceptedStream& stream, ClientChannel& channel, bool discardInput);
};

// Serves one intercepted client connection after its CONNECT was accepted: the
// TLS handshake as server with the leaf's context, then the decrypted
// requests, one after the other, each taken through the exchange pipeline as
// plain HTTP is, with "https" as its scheme and the CONNECT target as its
// destination. The connection stays open between requests as a plain client
// connection does.
class HTTPSInterceptHandler {
public:
    HTTPSInterceptHandler(Destination originalDestination,
                          std::shared_ptr<const EngineEnvironment> environment,
                          std::shared_ptr<ClientChannel> channel, std::string bufferedBytes,
                          std::shared_ptr<boost::asio::ssl::context> sslContext);

    // Runs on the channel's loop until the connection is done.
    Awaitable<void> run();

    // Turns an accepted CONNECT into a decrypted connection: the leaf for the
    // destination host is issued off the loop (or taken from the cache), the
    // CONNECT is answered and the connection served. Without a leaf the
    // connection becomes an ordinary tunnel and a `failure` event says why.
    static Awaitable<void> upgradeToMITM(ConnectSwitch& connectSwitch, CertificateAuthority& authority);

    // Waits on the calling loop for the leaf of `host` without blocking it.
    // Nullopt when `channel` closed first.
    static Awaitable<std::optional<CertificateAuthority::CertificateResult>> awaitCertificate(
        CertificateAuthority& authority, const std::string& host, ClientChannel& channel);

private:
    Destination originalDestination_;
    std::shared_ptr<const EngineEnvironment> environment_;
    std::shared_ptr<ClientChannel> channel_;
    std::shared_ptr<boost::asio::ssl::context> sslContext_;
    InterceptedStream stream_;
};

}  // namespace orlinth
