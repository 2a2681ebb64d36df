#pragma once

#include <memory>

#include "services/proxy/ClientChannel.hpp"
#include "services/proxy/Coroutines.hpp"
#include "services/proxy/Destination.hpp"
#include "services/proxy/EngineEnvironment.hpp"
#include "services/tls/HTTPSInterceptHandler.hpp"

namespace orlinth {

// Serves a decrypted client connection whose client chose HTTP/2: the
// frames are read and written here, and every request stream is one
// exchange through the same pipeline as an HTTP/1.1 request. Each stream is
// carried to the pipeline as an HTTP/1.1 request on an in-memory stream pair
// of its own (`MemoryStream`; its own client channel, with the parent's
// addresses and source application), so that its time limits, throttle,
// traffic record and early end are its own; the answer read back from the
// pair goes out as HEADERS, DATA and trailers on the stream. Returns when
// the connection is done.
Awaitable<void> serveHTTP2(InterceptedStream& stream, const std::shared_ptr<ClientChannel>& channel,
                           const std::shared_ptr<const EngineEnvironment>& environment,
                           const Destination& destination);

}  // namespace orlinth
