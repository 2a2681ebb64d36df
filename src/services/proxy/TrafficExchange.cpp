#include "services/proxy/TrafficExchange.hpp"

#include <cstdlib>

#include "services/proxy/ClientChannel.hpp"
#include "services/proxy/Destination.hpp"
#include "services/proxy/ForwardRequestContext.hpp"
#include "services/proxy/SourceAppResolving.hpp"

namespace orlinth {

namespace {

// The status and header fields of an answer the engine wrote itself.
void readAnswerHead(std::string_view answer, TrafficRecord& record) {
    auto end = answer.find("\r\n\r\n");
    std::string_view head = answer.substr(0, end);
    auto lineEnd = head.find("\r\n");
    std::string_view statusLine = head.substr(0, lineEnd);
    if (statusLine.size() >= 12) record.status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
    record.responseHeaders.clear();
    while (lineEnd != std::string_view::npos) {
        head.remove_prefix(lineEnd + 2);
        lineEnd = head.find("\r\n");
        std::string_view line = head.substr(0, lineEnd);
        auto colon = line.find(": ");
        if (colon == std::string_view::npos) continue;
        record.responseHeaders.push_back(
            {std::string(line.substr(0, colon)), std::string(line.substr(colon + 2))});
    }
}

void takeDiagnostics(const HeaderList& list, TrafficRecord& record) {
    if (auto value = headers::first(list, "x-orlinth-rule")) record.diagnostic = std::string(*value);
    if (auto value = headers::first(list, "X-Orlinth-Forwarding")) record.forwarding = std::string(*value);
}

}  // namespace

TrafficExchange::TrafficExchange(const std::shared_ptr<TrafficLog>& log, ClientChannel& channel)
    : channel_(channel) {
    if (!log || !log->isEnabled()) return;
    log_ = log;
    record_ = std::make_unique<TrafficRecord>();
    record_->startedAt = currentTimeMilliseconds();
    start_ = std::chrono::steady_clock::now();
    captureBodies_ = log->settings().captureBodies;
    previous_ = channel_.trafficExchange;
    channel_.trafficExchange = this;
}

TrafficExchange::~TrafficExchange() {
    complete();
}

void TrafficExchange::complete() {
    if (!record_) return;
    if (channel_.trafficExchange == this) channel_.trafficExchange = previous_;
    record_->totalMs = elapsedMs();
    if (!requestBytes_.empty())
        record_->requestBody = TrafficBody::capture(requestBytes_, TrafficLogSettings::bodyLimit);
    if (!responseBytes_.empty())
        record_->responseBody = TrafficBody::capture(responseBytes_, TrafficLogSettings::bodyLimit);
    if (!record_->method.empty()) log_->submit(std::move(*record_));
    record_.reset();
}

TrafficExchange* TrafficExchange::of(ClientChannel& channel) {
    return channel.trafficExchange;
}

double TrafficExchange::elapsedMs() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
}

void TrafficExchange::begin(const RequestHead& head, const SourceAppResolution& resolution,
                            const Destination* interceptedDestination) {
    if (!record_) return;
    record_->method = head.method;
    // The URL as the client asked; the rule context replaces it with the
    // matched URL once it is built.
    record_->url = interceptedDestination
                       ? "https://" + interceptedDestination->hostHeaderValue() + head.target
                       : head.target;
    record_->intercepted = interceptedDestination != nullptr;
    record_->clientProtocol = !channel_.clientProtocol.empty() ? std::string(channel_.clientProtocol)
                              : head.version >= 11             ? "HTTP/1.1"
                                                               : "HTTP/1.0";
    record_->app = resolution.appName;
    record_->appDiagnostics = resolution.diagnostics;
    record_->appExecutable = resolution.executableName;
    record_->requestHeaders = head.headers;
    record_->answer = std::string(TrafficRecord::engineError);
}

void TrafficExchange::setContext(const ForwardRequestContext& context) {
    if (!record_) return;
    record_->url = context.matchedURL;
    if (context.forwardMatch) record_->forwardedURL = context.forwardedURL();
    switch (context.answerKind()) {
        case ForwardRequestContext::AnswerKind::corsPreflight:
            record_->answer = std::string(TrafficRecord::corsPreflight);
            break;
        case ForwardRequestContext::AnswerKind::mock:
            record_->answer = std::string(TrafficRecord::mock);
            break;
        case ForwardRequestContext::AnswerKind::mapLocal:
            record_->answer = std::string(TrafficRecord::mapLocal);
            break;
        case ForwardRequestContext::AnswerKind::upstream:
            record_->answer = std::string(TrafficRecord::upstream);
            record_->upstreamRequestHeaders = context.forwardHead.headers;
            if (context.route) record_->upstreamRoute = context.route->describe();
            record_->insecureUpstream = context.upstreamInsecure;
            break;
    }
    takeDiagnostics(context.proxyDebugHeaders, *record_);
}

void TrafficExchange::upstreamRoute(std::string text) {
    if (record_) record_->upstreamRoute = std::move(text);
}

void TrafficExchange::engineAnswer(std::string_view answer, std::string_view kind, std::string_view body) {
    if (!record_) return;
    if (!kind.empty()) record_->answer = std::string(kind);
    readAnswerHead(answer, *record_);
    takeDiagnostics(record_->responseHeaders, *record_);
    responseBody(body);
}

void TrafficExchange::failed(std::string_view message) {
    if (!record_ || record_->error) return;
    record_->error = std::string(message);
}

void TrafficExchange::upstreamConnected() {
    if (!record_) return;
    record_->connectMs = elapsedMs();
}

void TrafficExchange::upstreamResponse(ResponseHead received, const ResponseHead& sent) {
    if (!record_) return;
    record_->firstByteMs = elapsedMs();
    record_->status = static_cast<int>(received.status);
    record_->upstreamProtocol = upstreamHTTP2_ ? "HTTP/2" : received.version >= 11 ? "HTTP/1.1" : "HTTP/1.0";
    record_->upstreamResponseHeaders = std::move(received.headers);
    record_->responseHeaders = sent.headers;
}

void TrafficExchange::requestBody(std::string_view bytes) {
    if (!record_ || bytes.empty()) return;
    record_->requestBodySize += bytes.size();
    if (!captureBodies_) return;
    const std::size_t keep = TrafficLogSettings::bodyLimit + 1;
    if (requestBytes_.size() < keep) requestBytes_.append(bytes.substr(0, keep - requestBytes_.size()));
}

void TrafficExchange::responseBody(std::string_view bytes) {
    if (!record_ || bytes.empty()) return;
    record_->responseBodySize += bytes.size();
    if (!captureBodies_) return;
    // One byte past the bound tells the capture that the body was cut.
    const std::size_t keep = TrafficLogSettings::bodyLimit + 1;
    if (responseBytes_.size() < keep) responseBytes_.append(bytes.substr(0, keep - responseBytes_.size()));
}

void TrafficExchange::beginTunnel(const std::string& host, std::uint16_t port,
                                  const SourceAppResolution* resolution) {
    if (!record_) return;
    record_->method = "CONNECT";
    record_->url = Destination{host, port}.hostHeaderValue();
    if (port == 80 || port == 443) record_->url += ":" + std::to_string(port);
    record_->answer = std::string(TrafficRecord::tunnel);
    if (resolution) {
        record_->app = resolution->appName;
        record_->appDiagnostics = resolution->diagnostics;
        record_->appExecutable = resolution->executableName;
    }
}

void TrafficExchange::tunnelBytes(std::uint64_t up, std::uint64_t down) {
    if (!record_) return;
    record_->bytesUp = up;
    record_->bytesDown = down;
}

}  // namespace orlinth
