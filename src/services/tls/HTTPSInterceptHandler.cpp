#include "services/tls/HTTPSInterceptHandler.hpp"

// The specialization of ClientStreamTraits for InterceptedStream (in the
// header above) is visible before the request path is instantiated for it.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <mutex>

#include "services/proxy/ExchangePipeline.hpp"
#include "services/proxy/HTTP2Fields.hpp"
#include "services/tls/HTTP2ClientConnection.hpp"

namespace orlinth {

namespace asio = boost::asio;

namespace {

// How long a decrypted connection waits for the client's close-notify after
// sending its own.
constexpr std::chrono::seconds closeNotifyWait{2};

constexpr const char* fallbackPrefix = "HTTPS 拦截失败，已改为隧道透传：";

}  // namespace

Awaitable<void> ClientStreamTraits<InterceptedStream>::finish(InterceptedStream& stream,
                                                              ClientChannel& channel, bool discardInput) {
    if (channel.isActive()) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer limit(co_await asio::this_coro::executor, closeNotifyWait);
        co_await (stream.async_shutdown(useTuple) || limit.async_wait(useTuple));
    }
    co_await finishClientChannel(channel, discardInput);
}

HTTPSInterceptHandler::HTTPSInterceptHandler(Destination originalDestination,
                                             std::shared_ptr<const EngineEnvironment> environment,
                                             std::shared_ptr<ClientChannel> channel,
                                             std::string bufferedBytes,
                                             std::shared_ptr<asio::ssl::context> sslContext)
    : originalDestination_(std::move(originalDestination)),
      environment_(std::move(environment)),
      channel_(std::move(channel)),
      sslContext_(std::move(sslContext)),
      stream_(PrefixedSocket(channel_->socket(), std::move(bufferedBytes)), *sslContext_) {}

Awaitable<void> HTTPSInterceptHandler::run() {
    auto& channel = *channel_;
    const auto& environment = *environment_;

    const auto& limits = environment.timeLimits;
    ChannelDeadline deadline(channel);
    deadline.arm(limits.tlsHandshake);
    auto [handshakeError] = co_await stream_.async_handshake(asio::ssl::stream_base::server, useTuple);
    deadline.disarm();
    if (handshakeError) {
        // A client that rejects the leaf (or speaks no TLS) ends here.
        if (channel.isActive() && !RequestProcessing::isIgnorableConnectionClose(handshakeError))
            environment.emit(ProxyEvent::failure(handshakeError.message()));
        channel.close();
        co_return;
    }

    if (negotiatedHTTP2(stream_.native_handle())) {
        co_await serveHTTP2(stream_, channel_, environment_, originalDestination_);
        co_return;
    }
    boost::beast::flat_buffer buffer;
    const std::optional<Destination> destination = originalDestination_;
    co_await ExchangePipeline::serveHTTP1(stream_, channel, environment, buffer, destination, {});
}

Awaitable<std::optional<CertificateAuthority::CertificateResult>> HTTPSInterceptHandler::awaitCertificate(
    CertificateAuthority& authority, const std::string& host, ClientChannel& channel) {
    // The issuance may finish on another thread after this connection (or its
    // whole loop) is gone. It reaches the loop only through this mailbox, and
    // only while the waiting frame still exists.
    struct Mailbox {
        std::mutex lock;
        std::optional<CertificateAuthority::CertificateResult> result;
        asio::steady_timer* wakeUp = nullptr;  // null once the waiter is gone
        asio::any_io_executor executor;
    };
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer wakeUp(executor, asio::steady_timer::time_point::max());
    auto mailbox = std::make_shared<Mailbox>();
    mailbox->wakeUp = &wakeUp;
    mailbox->executor = executor;
    struct Leave {
        std::shared_ptr<Mailbox> mailbox;
        ~Leave() {
            std::lock_guard guard(mailbox->lock);
            mailbox->wakeUp = nullptr;
        }
    } leave{mailbox};
    auto hook = channel.onClose([&wakeUp] { wakeUp.cancel(); });

    authority.startSignedCertificate(host, [mailbox](CertificateAuthority::CertificateResult result) {
        std::lock_guard guard(mailbox->lock);
        if (!mailbox->wakeUp) return;
        mailbox->result = std::move(result);
        asio::post(mailbox->executor, [mailbox] {
            std::lock_guard guard(mailbox->lock);
            if (mailbox->wakeUp) mailbox->wakeUp->cancel();
        });
    });

    for (;;) {
        {
            std::lock_guard guard(mailbox->lock);
            if (mailbox->result) co_return std::move(mailbox->result);
        }
        if (!channel.isActive()) co_return std::nullopt;
        co_await wakeUp.async_wait(useTuple);
    }
}

Awaitable<void> HTTPSInterceptHandler::upgradeToMITM(ConnectSwitch& connectSwitch,
                                                     CertificateAuthority& authority) {
    auto channelOwner = connectSwitch.channel;
    auto& channel = *channelOwner;
    const auto& environment = *connectSwitch.environment;

    auto certificate = co_await awaitCertificate(authority, connectSwitch.destination.host, channel);
    // A root replaced meanwhile by an install in this process. Issuance itself
    // never replaces one: an unusable root is a failure here, so the
    // connection becomes a tunnel and the user is told to install the root.
    for (auto& notice : authority.takeNotices()) environment.emit(ProxyEvent::failure(notice));
    if (!certificate) co_return;
    if (!certificate->ok()) {
        // Reported first, even when the connection has ended meanwhile.
        environment.emit(ProxyEvent::failure(fallbackPrefix + certificate->error().description()));
        if (!channel.isActive()) co_return;
        co_await upgradeToTunnel(connectSwitch);
        co_return;
    }
    if (!channel.isActive()) co_return;

    if (!co_await acceptConnect(connectSwitch)) co_return;
    HTTPSInterceptHandler handler(connectSwitch.destination, connectSwitch.environment, channelOwner,
                                  std::move(connectSwitch.bufferedBytes), certificate->value().sslContext);
    co_await handler.run();
}

}  // namespace orlinth
