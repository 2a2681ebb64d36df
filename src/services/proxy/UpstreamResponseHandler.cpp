#include "services/proxy/UpstreamResponseHandler.hpp"

#include "services/proxy/ForwardRequestContext.hpp"

namespace orlinth {

void mergeResponseHeaders(ResponseHead& head, const std::vector<HTTPHeaderField>& ruleFields,
                          const HeaderList& corsHeaders, const HeaderList& proxyDebugHeaders) {
    for (const auto& field : ruleFields) headers::replaceOrAdd(head.headers, field.name, field.value);
    for (const auto& field : corsHeaders) headers::replaceOrAdd(head.headers, field.name, field.value);
    for (const auto& field : proxyDebugHeaders) headers::replaceOrAdd(head.headers, field.name, field.value);
}

namespace {

std::string secondsText(std::chrono::milliseconds limit) {
    auto count = limit.count();
    return count % 1000 == 0 ? std::to_string(count / 1000)
                             : std::to_string(count / 1000) + "." + std::to_string(count % 1000 / 100);
}

}  // namespace

std::string upstreamBodyStallMessage(std::chrono::milliseconds limit) {
    return "上游服务器超过 " + secondsText(limit) + " 秒没有接收请求体。";
}

const std::string unrequestedSwitchMessage =
    "上游服务器回答了 101 Switching Protocols，但请求并未要求切换协议。";

std::string upstreamSilenceMessage(std::chrono::milliseconds limit) {
    return "上游服务器超过 " + secondsText(limit) + " 秒没有发送数据。";
}

void frameResponse(ResponseHead& head, const ResponseParser& parser, bool chunked,
                   bool keepClientConnection) {
    removeConnectionFields(head.headers, false);
    if (chunked) {
        head.headers.push_back({"Transfer-Encoding", "chunked"});
    } else if (auto length = parser.content_length(); length && head.status != 204 && head.status >= 200) {
        head.headers.push_back({"Content-Length", std::to_string(*length)});
    }
    if (!keepClientConnection) head.headers.push_back({"Connection", "close"});
}

void takeResponseBody(ResponseParser& parser, bool chunked, std::string& out) {
    if (!parser.pendingBody.empty()) {
        if (chunked) {
            appendChunk(out, parser.pendingBody);
        } else {
            out.append(parser.pendingBody);
        }
        parser.pendingBody.clear();
    }
    if (chunked && parser.is_done()) appendLastChunk(out, parser.trailers);
}

}  // namespace orlinth
