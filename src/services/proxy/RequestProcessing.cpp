#include "services/proxy/RequestProcessing.hpp"

namespace orlinth::RequestProcessing {

bool isIgnorableConnectionClose(const boost::system::error_code& ec) {
    return ec == boost::asio::ssl::error::stream_truncated;
}

Awaitable<SourceAppResolution> resolveSourceApp(ClientChannel& channel, const EngineEnvironment& environment,
                                                const ProxyConfiguration& configuration) {
    if (!configuration.requiresSourceAppMatching()) co_return SourceAppResolution{};
    if (auto known = channel.sourceApp()) co_return *known;
    auto resolution =
        co_await environment.sourceAppResolver->resolve(channel.peerAddress(), channel.proxyAddress());
    channel.setSourceApp(resolution);
    co_return resolution;
}

bool clientKeepsAlive(const RequestParser& parser) {
    return parser.head.version >= 11 && parser.keep_alive() &&
           !headers::hasToken(parser.head.headers, "Proxy-Connection", "close");
}

CollectedRequest collected(RequestParser& parser) {
    CollectedRequest request{std::move(parser.head), std::move(parser.body), std::move(parser.trailers)};
    request.keepAlive = clientKeepsAlive(parser);
    return request;
}

std::string mockAnswer(unsigned version, const ForwardRequestContext& context) {
    const auto& rule = *context.mockRule;
    return EngineAnswers::mockResponse(version, rule.statusCode(), rule.responseBody, context.corsHeaders,
                                       context.proxyDebugHeaders);
}

}  // namespace orlinth::RequestProcessing
