#include "services/proxy/TunnelForwarder.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "services/proxy/ConnectSwitch.hpp"
#include "services/proxy/EngineAnswers.hpp"
#include "services/proxy/UpstreamConnector.hpp"

namespace orlinth {

namespace asio = boost::asio;

TunnelForwarder::TunnelForwarder(asio::ip::tcp::socket& source, asio::ip::tcp::socket& peer,
                                 bool closesOnEndOfInput)
    : source_(source), peer_(peer), closesOnEndOfInput_(closesOnEndOfInput), buffer_(new char[bufferSize]) {}

Awaitable<void> TunnelForwarder::run(ClientChannel& channel) {
    for (;;) {
        auto [readError, n] =
            co_await source_.async_read_some(asio::buffer(buffer_.get(), bufferSize), useTuple);
        if (readError) {
            if (readError == asio::error::eof && !closesOnEndOfInput_) co_return;
            channel.close();
            co_return;
        }
        auto [writeError, written] =
            co_await asio::async_write(peer_, asio::buffer(buffer_.get(), n), useTuple);
        if (writeError) {
            channel.close();
            co_return;
        }
    }
}

Awaitable<bool> writeConnectAccepted(ClientChannel& channel, unsigned version) {
    if (!channel.isActive()) co_return false;
    auto answer = EngineAnswers::connectAccepted(version);
    auto [ec, n] = co_await asio::async_write(channel.socket(), asio::buffer(answer), useTuple);
    co_return !ec;
}

std::string tunnelConnectFailureMessage(const boost::system::error_code& ec, const Destination& destination) {
    std::string host =
        destination.host.find(':') != std::string::npos ? "[" + destination.host + "]" : destination.host;
    return "无法连接上游 " + host + ":" + std::to_string(destination.port) + "：" + ec.message();
}

Awaitable<void> upgradeToTunnel(ConnectSwitch& connectSwitch) {
    auto channelOwner = connectSwitch.channel;
    auto& channel = *channelOwner;
    const auto& environment = *connectSwitch.environment;

    UpstreamConnector connector(co_await asio::this_coro::executor);
    auto hook = channel.onClose([&connector] { connector.cancel(); });
    auto ec = co_await connector.connect(connectSwitch.destination.host, connectSwitch.destination.port, 0);
    if (!channel.isActive()) co_return;
    if (ec) {
        environment.emit(ProxyEvent::failure(tunnelConnectFailureMessage(ec, connectSwitch.destination)));
        channel.close();
        co_return;
    }
    if (!co_await writeConnectAccepted(channel, connectSwitch.connectHead.version)) {
        if (channel.isActive()) {
            environment.emit(ProxyEvent::failure("无法应答 CONNECT 请求"));
            channel.close();
        }
        co_return;
    }
    if (!connectSwitch.bufferedBytes.empty()) {
        auto [writeError, n] = co_await asio::async_write(
            connector.socket(), asio::buffer(connectSwitch.bufferedBytes), useTuple);
        if (writeError) {
            channel.close();
            co_return;
        }
    }

    using namespace asio::experimental::awaitable_operators;
    TunnelForwarder clientToUpstream(channel.socket(), connector.socket(), false);
    TunnelForwarder upstreamToClient(connector.socket(), channel.socket(), true);
    co_await (clientToUpstream.run(channel) && upstreamToClient.run(channel));
    channel.close();
}

}  // namespace orlinth
