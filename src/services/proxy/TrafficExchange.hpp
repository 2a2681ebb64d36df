#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "services/proxy/HTTPMessage.hpp"
#include "services/traffic/TrafficLog.hpp"

namespace orlinth {

class ClientChannel;
struct Destination;
struct ForwardRequestContext;
struct SourceAppResolution;

// The traffic record of one exchange while the engine answers it. It is made
// where an answer begins, the request path tells it what happens (the rule
// context, the upstream's answer, the engine's own answers, errors), and the
// record goes to the traffic log when the object ends, however the exchange
// ended. While the log is off it holds nothing and every call returns at once.
//
// While it lives it is the channel's current exchange, so the forwarding code
// reaches it through the channel.
class TrafficExchange {
public:
    TrafficExchange(const std::shared_ptr<TrafficLog>& log, ClientChannel& channel);
    ~TrafficExchange();
    TrafficExchange(const TrafficExchange&) = delete;
    TrafficExchange& operator=(const TrafficExchange&) = delete;

    bool isActive() const { return record_ != nullptr; }
    // The exchange the channel is answering now, if it is recorded.
    static TrafficExchange* of(ClientChannel& channel);

    // A request head, before its rule context is built; decrypted from a
    // CONNECT to `interceptedDestination` when that is given.
    void begin(const RequestHead& head, const SourceAppResolution& resolution,
               const Destination* interceptedDestination);
    // A piece of the request body as it goes by (counted; captured up to
    // the capture bound).
    void requestBody(std::string_view bytes);
    void setContext(const ForwardRequestContext& context);
    // An answer the engine wrote itself (error, preflight, mock), as written.
    void engineAnswer(std::string_view answer, std::string_view kind, std::string_view body);
    // The engine's error text (with or without an answer).
    void failed(std::string_view message);
    // Where the exchange went next and why (`UpstreamRoute::describe`).
    void upstreamRoute(std::string text);
    void upstreamConnected();
    // The upstream speaks HTTP/2 on this exchange (its answer comes to the
    // engine as HTTP/1.1).
    void upstreamSpeaksHTTP2(bool yes) { upstreamHTTP2_ = yes; }
    void upstreamResponse(ResponseHead received, const ResponseHead& sent);
    void responseBody(std::string_view bytes);
    // Records the exchange now (a protocol switch: what the connection
    // carries afterwards is not part of it); later calls do nothing.
    void complete();

    // A CONNECT relayed as a tunnel.
    void beginTunnel(const std::string& host, std::uint16_t port,
                     const SourceAppResolution* resolution = nullptr);
    void tunnelBytes(std::uint64_t up, std::uint64_t down);

private:
    double elapsedMs() const;

    std::shared_ptr<TrafficLog> log_;
    ClientChannel& channel_;
    TrafficExchange* previous_ = nullptr;
    std::unique_ptr<TrafficRecord> record_;
    std::chrono::steady_clock::time_point start_;
    bool captureBodies_ = false;
    bool upstreamHTTP2_ = false;
    std::string requestBytes_;
    std::string responseBytes_;
};

}  // namespace orlinth
