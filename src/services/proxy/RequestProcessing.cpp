#include "services/proxy/RequestProcessing.hpp"

#include <openssl/crypto.h>

#include "services/traffic/ExchangeRequest.hpp"

namespace orlinth::RequestProcessing {

namespace {

std::string percentDecoded(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

bool isIgnorableConnectionClose(const boost::system::error_code& ec) {
    return ec == boost::asio::ssl::error::stream_truncated;
}

std::optional<std::string> blankConnectTarget(const boost::system::error_code& ec,
                                              const boost::beast::flat_buffer& buffer) {
    if (ec != boost::beast::http::error::bad_target) return std::nullopt;
    const auto data = buffer.data();
    std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    constexpr std::string_view method = "CONNECT ";
    if (!bytes.starts_with(method)) return std::nullopt;
    auto line = bytes.substr(method.size(), bytes.find_first_of("\r\n") - method.size());
    const auto version = line.rfind(" HTTP/");
    if (version == std::string_view::npos) return std::nullopt;
    line = line.substr(0, version);
    if (line.find_first_not_of(" \t") != std::string_view::npos) return std::nullopt;
    return std::string(line);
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

// Beast's keep_alive() already reads "Connection" and "Proxy-Connection".
bool clientKeepsAlive(const RequestParser& parser) {
    return parser.head.version >= 11 && parser.keep_alive();
}

std::optional<SourceAppResolution> replayedSourceApp(RequestHead& head,
                                                     const EngineEnvironment& environment) {
    auto token = headers::first(head.headers, replayTokenField);
    if (!token) return std::nullopt;
    const std::string claimed(*token);
    auto app = headers::first(head.headers, replayAppField);
    auto executable = headers::first(head.headers, replayExecutableField);
    SourceAppResolution resolution;
    if (app && !app->empty()) resolution.appName = percentDecoded(*app);
    if (executable && !executable->empty()) resolution.executableName = percentDecoded(*executable);
    for (auto name : {replayTokenField, replayAppField, replayExecutableField})
        headers::remove(head.headers, name);
    const auto& expected = environment.replayToken;
    if (expected.empty() || claimed.size() != expected.size() ||
        CRYPTO_memcmp(claimed.data(), expected.data(), expected.size()) != 0)
        return std::nullopt;
    resolution.diagnostics = "replay";
    return resolution;
}

std::string mockAnswer(unsigned version, const ForwardRequestContext& context) {
    const auto& rule = *context.mockRule;
    return EngineAnswers::mockResponse(version, rule.statusCode(), rule.responseBody, context.corsHeaders,
                                       context.proxyDebugHeaders);
}

}  // namespace orlinth::RequestProcessing
