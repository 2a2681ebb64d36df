#pragma once

#include <memory>
#include <string>

#include "services/proxy/ClientChannel.hpp"
#include "services/proxy/Coroutines.hpp"
#include "services/proxy/Destination.hpp"
#include "services/proxy/EngineEnvironment.hpp"
#include "services/proxy/HTTPMessage.hpp"

namespace orlinth {

// (Coroutines take it by reference: the caller keeps it alive while it awaits.)
// A client connection whose CONNECT request has been read completely, with
// reading paused, ready to become a tunnel or an intercepted HTTPS
// connection.
struct ConnectSwitch {
    std::shared_ptr<ClientChannel> channel;
    std::shared_ptr<const EngineEnvironment> environment;
    RequestHead connectHead;
    Destination destination;
    // Bytes the client sent after the CONNECT head, before it was answered.
    // They belong to the tunnel and are passed on, not dropped.
    std::string bufferedBytes;
};

// Writes the answer that accepts the CONNECT; the write's error, if any.
Awaitable<boost::system::error_code> writeConnectAccepted(ClientChannel& channel, unsigned version);

// Accepts the CONNECT of `connectSwitch`. When the answer cannot be written to
// a client that is still there, a `failure` event with the error's text is
// emitted and the client connection is closed; false then.
Awaitable<bool> acceptConnect(ConnectSwitch& connectSwitch);

// Connects to the CONNECT target (exactly as parsed, once, 10 s at most),
// accepts the CONNECT, passes on the bytes the client sent early and relays
// bytes both ways until the tunnel ends. When one of these steps fails, a
// `failure` event with the error's text is emitted and the client connection
// is closed without an HTTP answer.
Awaitable<void> upgradeToTunnel(ConnectSwitch& connectSwitch);

}  // namespace orlinth
