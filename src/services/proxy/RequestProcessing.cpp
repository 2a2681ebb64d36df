#include "services/proxy/RequestProcessing.hpp"

namespace orlinth::RequestProcessing {

bool isIgnorableConnectionClose(const boost::system::error_code& ec) {
    return ec == boost::asio::ssl::error::stream_truncated;
}

Awaitable<SourceAppResolution> resolveSourceApp(ClientChannel& channel, const EngineEnvironment& environment,
                                                const ProxyConfiguration& configuration) {
    (void)channel;
    (void)environment;
    (void)configuration;  // TODO(model): requiresSourceAppMatching
    co_return SourceAppResolution{};
}

std::string mockAnswer(unsigned version, const ForwardRequestContext& context) {
    const auto& rule = *context.mockRule;
    return EngineAnswers::mockResponse(version, 200 /* TODO(model): rule.statusCode() */, rule.responseBody,
                                       context.corsHeaders, context.proxyDebugHeaders);
}

}  // namespace orlinth::RequestProcessing
