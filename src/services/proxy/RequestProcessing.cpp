#include "services/proxy/RequestProcessing.hpp"

namespace orlinth::RequestProcessing {

bool isIgnorableConnectionClose(const boost::system::error_code& ec) {
    return ec == boost::asio::ssl::error::stream_truncated;
}

Awaitable<SourceAppResolution> resolveSourceApp(ClientChannel& channel, const EngineEnvironment& environment,
                                                const ProxyConfiguration& configuration) {
    if (!configuration.requiresSourceAppMatching()) co_return SourceAppResolution{};
    co_return co_await environment.sourceAppResolver->resolve(channel.peerAddress(), channel.proxyAddress());
}

std::string mockAnswer(unsigned version, const ForwardRequestContext& context) {
    const auto& rule = *context.mockRule;
    return EngineAnswers::mockResponse(version, rule.statusCode(), rule.responseBody, context.corsHeaders,
                                       context.proxyDebugHeaders);
}

}  // namespace orlinth::RequestProcessing
