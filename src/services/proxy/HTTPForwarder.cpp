#include "services/proxy/HTTPForwarder.hpp"

#include <openssl/ssl.h>

#include "core/model/Text.hpp"
#include "services/upstream/UpstreamRouter.hpp"

namespace orlinth::HTTPForwarder {

std::string connectHost(const Destination& destination) {
    return destination.host == "localhost" ? std::string("127.0.0.1") : destination.host;
}

int retryCount(const Destination& destination) {
    auto host = text::asciiLowercased(destination.host);
    return (host == "localhost" || host == "127.0.0.1" || host == "::1") ? 2 : 0;
}

std::string connectionFailureMessage(std::string_view errorText, const Destination& destination) {
    std::string target = connectHost(destination) + ":" + std::to_string(destination.port);
    if (destination.host == "localhost") target = destination.hostHeaderValue() + " via " + target;
    return "无法连接上游 " + target + "：" + std::string(errorText);
}

bool passedThrough(const RequestHead& head, std::string_view marker) {
    if (marker.empty()) return false;
    for (const auto& field : head.headers) {
        if (headers::namesEqual(field.name, hopFieldName) && text::trimmed(field.value) == marker)
            return true;
    }
    return false;
}

UpstreamKey upstreamKey(const ForwardRequestContext& context) {
    UpstreamKey key;
    key.usesTLS = context.upstreamUsesTLS;
    key.host = connectHost(context.destination);
    key.port = context.destination.port;
    if (key.usesTLS) {
        key.serverName = context.destination.host;
        key.trust = context.upstreamInsecure ? std::string("insecure") : context.upstreamCAFile;
    }
    return key;
}

void decideRoute(ForwardRequestContext& context, const EngineEnvironment& environment) {
    if (!environment.upstreamRouter) return;
    context.route = environment.upstreamRouter->route(context.routeTarget());
}

bool needsTunnel(const ForwardRequestContext& context) {
    return context.upstreamUsesTLS || ForwardRequestContext::switchesProtocols(context.forwardHead.headers);
}

UpstreamKey firstStepKey(const ForwardRequestContext& context) {
    auto key = upstreamKey(context);
    if (context.route)
        key.route = upstreamRouteIdentity(context.route->steps.front().proxy, !needsTunnel(context));
    return key;
}

const RequestHead& headFor(const UpstreamConnection& connection, const ForwardRequestContext& context,
                           const RequestHead& head, RequestHead& storage) {
    if (!connection.absoluteForm || !connection.proxy) return head;
    storage = head;
    storage.target = context.forwardedURL();
    if (auto credentials = connection.proxy->proxyAuthorization())
        storage.headers.push_back({"Proxy-Authorization", *credentials});
    return storage;
}

bool prepareTLSStream(UpstreamConnection::TLSStream& stream, const std::string& host,
                      boost::system::error_code& ec) {
    boost::system::error_code addressError;
    boost::asio::ip::make_address(host, addressError);
    if (addressError && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
        ec = boost::system::error_code(static_cast<int>(::ERR_get_error()),
                                       boost::asio::error::get_ssl_category());
        return false;
    }
    stream.set_verify_callback(boost::asio::ssl::host_name_verification(host), ec);
    return !ec;
}

void offerOnlyHTTP11(UpstreamConnection::TLSStream& stream) {
    SSL_set_alpn_protos(stream.native_handle(), alpnHTTP11, sizeof alpnHTTP11);
}

}  // namespace orlinth::HTTPForwarder
