#include "services/proxy/ProxyHTTPHandler.hpp"

#include <boost/asio/buffers_iterator.hpp>

#include "services/proxy/ConnectSwitch.hpp"
#include "services/proxy/ExchangePipeline.hpp"
#include "services/proxy/HTTPSInterception.hpp"
#include "services/proxy/RequestProcessing.hpp"

namespace orlinth {

ProxyHTTPHandler::ProxyHTTPHandler(std::shared_ptr<ClientChannel> channel,
                                   std::shared_ptr<const EngineEnvironment> environment)
    : channel_(std::move(channel)), environment_(std::move(environment)) {
    // Room for a whole ordinary request head in one read.
    readBuffer_.reserve(8 * 1024);
}

Awaitable<void> ProxyHTTPHandler::serve(std::shared_ptr<ClientChannel> channel,
                                        std::shared_ptr<const EngineEnvironment> environment) {
    ProxyHTTPHandler handler(std::move(channel), std::move(environment));
    co_await handler.run();
}

Awaitable<void> ProxyHTTPHandler::run() {
    co_await ExchangePipeline::serveHTTP1(
        channel_->socket(), *channel_, *environment_, readBuffer_, std::nullopt,
        [this](RequestParser& parser) -> Awaitable<void> { co_await prepareConnect(parser); });
}

Awaitable<void> ProxyHTTPHandler::prepareConnect(RequestParser& parser) {
    auto& socket = channel_->socket();
    auto destination = Destination::fromHostAndPort(parser.head.target, 443);
    if (!destination) {
        co_await RequestProcessing::sendError(socket, *channel_, *environment_, 400,
                                              destination.error().description(), !parser.is_done());
        co_return;
    }
    environment_->emit(ProxyEvent::tunnel(destination->host, destination->port));
    // A body on a CONNECT is read and ignored.
    auto ec = co_await RequestProcessing::skipRequestBody(socket, *channel_, readBuffer_, parser,
                                                          environment_->timeLimits.bodyStall);
    if (ec) {
        co_await RequestProcessing::answerReadError(socket, *channel_, *environment_, ec, parser);
        co_return;
    }
    co_await handleConnectEnd(parser.head, destination.value());
}

Awaitable<void> ProxyHTTPHandler::handleConnectEnd(RequestHead& head, Destination& destination) {
    ConnectSwitch connectSwitch{channel_, environment_, std::move(head), std::move(destination), {}};
    auto pending = readBuffer_.data();
    connectSwitch.bufferedBytes.assign(boost::asio::buffers_begin(pending),
                                       boost::asio::buffers_end(pending));
    readBuffer_.consume(readBuffer_.size());

    auto configuration = environment_->configurationStore->snapshot();
    if (configuration->interceptHTTPS && configuration->interceptsPort(connectSwitch.destination.port)) {
        auto resolution =
            co_await RequestProcessing::resolveSourceApp(*channel_, *environment_, *configuration);
        if (!channel_->isActive()) co_return;
        if (configuration->allowsHTTPSInterceptionSourceApp(resolution.appName, resolution.executableName)) {
            co_await HTTPSInterception::upgradeToMITM(connectSwitch);
            co_return;
        }
    }
    co_await upgradeToTunnel(connectSwitch);
}

}  // namespace orlinth
