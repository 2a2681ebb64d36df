#include "services/proxy/ProxyHTTPHandler.hpp"

#include <boost/asio/buffers_iterator.hpp>

#include "services/proxy/ConnectSwitch.hpp"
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
    auto& socket = channel_->socket();
    const auto& limits = environment_->timeLimits;
    ChannelDeadline deadline(*channel_);
    for (bool first = true;; first = false) {
        RequestParser parser(environment_->bodyBudget);
        // The first head must come within its limit; a kept-alive
        // connection waits for the next one only so long.
        auto ec = co_await RequestProcessing::readRequestHeadWithin(
            socket, readBuffer_, parser, deadline, first ? limits.requestHead : limits.keepAliveIdle);
        if (auto target = RequestProcessing::blankConnectTarget(ec, readBuffer_)) {
            co_await RequestProcessing::sendError(socket, *channel_, *environment_, 400,
                                                  ProxyDestinationError::invalidHost(*target).description(),
                                                  true);
            co_return;
        }
        if (ec) {
            co_await RequestProcessing::answerReadError(socket, *channel_, *environment_, ec, parser);
            co_return;
        }
        if (parser.head.method == "CONNECT") {
            co_await prepareConnect(parser);
            co_return;
        }
        if (RequestProcessing::bodyIsStillToCome(parser, readBuffer_) &&
            !co_await RequestProcessing::connectBeforeBody(socket, *channel_, *environment_, parser.head,
                                                           std::nullopt)) {
            co_return;
        }
        ec = co_await RequestProcessing::readRequestBody(socket, *channel_, readBuffer_, parser,
                                                         limits.bodyStall);
        if (ec) {
            co_await RequestProcessing::answerReadError(socket, *channel_, *environment_, ec, parser);
            co_return;
        }
        auto request = RequestProcessing::collected(parser);
        if (!co_await completePlainRequest(request) || !channel_->isActive()) {
            co_await finishClientChannel(*channel_, false);
            co_return;
        }
    }
}

Awaitable<bool> ProxyHTTPHandler::completePlainRequest(const CollectedRequest& request) {
    auto& socket = channel_->socket();
    auto configuration = environment_->configurationStore->snapshot();
    auto resolution = co_await RequestProcessing::resolveSourceApp(*channel_, *environment_, *configuration);
    if (!channel_->isActive()) co_return false;
    // Rule edits made while resolving apply.
    configuration = environment_->configurationStore->snapshot();
    co_return co_await RequestProcessing::answerRequest(
        socket, *channel_, *environment_, request, *configuration, std::nullopt, resolution, readBuffer_);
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
    auto ec = co_await RequestProcessing::readRequestBody(socket, *channel_, readBuffer_, parser,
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
