#include "services/proxy/EngineAnswers.hpp"

namespace orlinth::EngineAnswers {

namespace {

std::string withBody(const ResponseHead& head, std::string_view body) {
    std::string out;
    out.reserve(256 + body.size());
    appendSerialized(out, head);
    out.append(body);
    return out;
}

ResponseHead headWith(unsigned version, unsigned status) {
    return ResponseHead{version, status, std::string(standardReasonPhrase(status)), {}};
}

}  // namespace

std::string errorResponse(unsigned status, std::string_view message) {
    std::string body = std::string(message) + "\n";
    auto head = headWith(11, status);
    head.headers = {
        {"x-orlinth-rule", "proxy=active; matched=error"},
        {"Content-Type", "text/plain; charset=utf-8"},
        {"Content-Length", std::to_string(body.size())},
        {"Connection", "close"},
    };
    return withBody(head, body);
}

std::string connectAccepted(unsigned version) {
    auto head = headWith(version, 200);
    head.headers = {
        {"Proxy-Agent", "orlinth"},
        {"Content-Length", "0"},
        {"Connection", "keep-alive"},
    };
    return serialize(head);
}

std::string corsPreflightResponse(unsigned version, const HeaderList& corsHeaders,
                                  const HeaderList& proxyDebugHeaders) {
    auto head = headWith(version, 204);
    head.headers = corsHeaders;
    for (const auto& field : proxyDebugHeaders) headers::replaceOrAdd(head.headers, field.name, field.value);
    headers::replaceOrAdd(head.headers, "Content-Length", "0");
    headers::replaceOrAdd(head.headers, "Connection", "close");
    return serialize(head);
}

std::string mockResponse(unsigned version, std::int64_t status, std::string_view body,
                         const HeaderList& corsHeaders, const HeaderList& proxyDebugHeaders) {
    if (status < 100 || status > 999) status = 200;
    auto head = headWith(version, static_cast<unsigned>(status));
    head.headers = corsHeaders;
    for (const auto& field : proxyDebugHeaders) headers::replaceOrAdd(head.headers, field.name, field.value);
    headers::replaceOrAdd(head.headers, "Content-Type", "application/json; charset=utf-8");
    headers::replaceOrAdd(head.headers, "Content-Length", std::to_string(body.size()));
    headers::replaceOrAdd(head.headers, "Connection", "close");
    return withBody(head, body);
}

std::string badGatewayResponse(std::string_view message, const HeaderList& proxyDebugHeaders) {
    std::string body = "Bad Gateway: " + std::string(message) + "\n";
    auto head = headWith(11, 502);
    head.headers = proxyDebugHeaders;
    headers::replaceOrAdd(head.headers, "Content-Type", "text/plain; charset=utf-8");
    headers::replaceOrAdd(head.headers, "Content-Length", std::to_string(body.size()));
    headers::replaceOrAdd(head.headers, "Connection", "close");
    return withBody(head, body);
}

}  // namespace orlinth::EngineAnswers
