#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "services/proxy/MemoryStream.hpp"
#include "services/proxy/SourceAppResolving.hpp"

namespace orlinth {

class ActiveChannelRegistry;
class RateLine;
class TrafficExchange;

// Becomes set once; others may wait for it with a deadline. Setting it costs
// no system call while nobody waits.
class CloseSignal {
public:
    void set();
    bool isSet() const;
    // True when set before the deadline.
    bool waitUntil(std::chrono::steady_clock::time_point deadline);

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool set_ = false;
};

// One accepted client connection: owns its socket for its whole life, whatever
// protocol runs over it (HTTP, a tunnel, TLS). Everything except
// `requestClose` and `closeSignal` must be used on the channel's own loop.
//
// Closing the channel closes its socket and runs the close hooks, which close
// whatever else the connection holds open (upstream sockets, timers), so that
// every pending operation of the connection ends. The close is complete when
// the last handler has let go of the channel; then it leaves the registry and
// its close signal is set.
class ClientChannel : public std::enable_shared_from_this<ClientChannel> {
public:
    using Socket = boost::asio::ip::tcp::socket;

    explicit ClientChannel(Socket socket);
    // A channel without a socket of its own: one stream of a multiplexed
    // client connection, carried to the engine over `stream`, with the
    // connection's addresses.
    ClientChannel(MemoryStream stream, std::optional<boost::asio::ip::tcp::endpoint> peerAddress,
                  std::optional<boost::asio::ip::tcp::endpoint> proxyAddress);
    ~ClientChannel();
    ClientChannel(const ClientChannel&) = delete;
    ClientChannel& operator=(const ClientChannel&) = delete;

    Socket& socket() { return socket_; }
    // The in-memory stream of a channel made from one (else null).
    MemoryStream* memoryStream() { return memory_ ? &*memory_ : nullptr; }
    // Ends the operations waiting on the channel's socket (or stream) with
    // "operation aborted"; the channel stays open.
    void cancelOperations();
    Socket::executor_type executor() { return socket_.get_executor(); }
    std::uint64_t identity() const { return identity_; }
    std::optional<boost::asio::ip::tcp::endpoint> peerAddress();
    std::optional<boost::asio::ip::tcp::endpoint> proxyAddress();
    // The addresses as the listener learnt them when it accepted the
    // connection; they are then not asked of the socket.
    void knowAddresses(boost::asio::ip::tcp::endpoint peer, boost::asio::ip::tcp::endpoint proxy) {
        peerAddress_ = peer;
        proxyAddress_ = proxy;
        addressesRead_ = true;
    }

    bool isActive() const { return !closed_; }
    void close();
    // Safe from any thread: closes the channel on its loop, without waiting.
    void requestClose();
    // The client's end and the proxy's end are read from the socket on first
    // use (only rules limited to selected applications need them).
    // Set when the close is complete (the channel is gone).
    std::shared_ptr<CloseSignal> closeSignal() const { return closeSignal_; }

    void setRegistry(std::weak_ptr<ActiveChannelRegistry> registry) { registry_ = std::move(registry); }

    // The source application of this connection, once it was resolved: the
    // connection's owner does not change while it is open.
    const std::optional<SourceAppResolution>& sourceApp() const { return sourceApp_; }
    void setSourceApp(SourceAppResolution resolution) { sourceApp_ = std::move(resolution); }

    // Runs `hook` when the channel closes, unless the returned registration
    // was dropped before.
    class CloseHook {
    public:
        CloseHook() = default;
        CloseHook(CloseHook&& other) noexcept;
        CloseHook& operator=(CloseHook&& other) noexcept;
        ~CloseHook();
        void reset();

    private:
        friend class ClientChannel;
        CloseHook(ClientChannel* channel, std::uint64_t token) : channel_(channel), token_(token) {}
        ClientChannel* channel_ = nullptr;
        std::uint64_t token_ = 0;
    };
    [[nodiscard]] CloseHook onClose(std::function<void()> hook);

    // The exchange being recorded for the traffic log while a request is
    // answered (set and cleared by `TrafficExchange`).
    TrafficExchange* trafficExchange = nullptr;
    // The protocol the client speaks when the HTTP/1 version of the request
    // does not tell it (an HTTP/2 stream carried to the engine as HTTP/1.1).
    std::string_view clientProtocol;
    // While a throttle rule slows the exchange or tunnel under way: the pace
    // of the bytes to the client (download) and to the upstream (upload).
    std::shared_ptr<RateLine> downloadPace;
    std::shared_ptr<RateLine> uploadPace;

private:
    Socket socket_;
    std::optional<MemoryStream> memory_;
    std::uint64_t identity_;
    bool addressesRead_ = false;
    std::optional<boost::asio::ip::tcp::endpoint> peerAddress_;
    std::optional<boost::asio::ip::tcp::endpoint> proxyAddress_;
    void readAddresses();
    bool closed_ = false;
    std::optional<SourceAppResolution> sourceApp_;
    std::weak_ptr<ActiveChannelRegistry> registry_;
    std::shared_ptr<CloseSignal> closeSignal_;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> hooks_;
    std::uint64_t nextHookToken_ = 1;
};

// Acts on a channel when a time limit passes, unless disarmed before: closes
// it, or only ends the operations waiting on its socket (so that the owner
// can still answer, say with 408). Used on the channel's loop.
//
// Armed and disarmed for every request, it leaves its timer running: a
// later deadline is taken up when the timer fires, so the loop's timer
// queue (and the kernel's timer) changes only when a deadline comes sooner.
class ChannelDeadline {
public:
    enum class Expiry { close, cancel };

    explicit ChannelDeadline(ClientChannel& channel);
    ~ChannelDeadline();
    ChannelDeadline(const ChannelDeadline&) = delete;
    ChannelDeadline& operator=(const ChannelDeadline&) = delete;

    void arm(std::chrono::steady_clock::duration limit, Expiry expiry = Expiry::close);
    void disarm();
    // Whether the limit passed since the last `arm`.
    bool expired() const { return state_->expired; }

private:
    struct State {
        bool armed = false;
        bool expired = false;
        bool destroyed = false;
        Expiry expiry = Expiry::close;
        std::chrono::steady_clock::time_point due;
        // The wait under way, if any, and when it ends: a wait that was
        // replaced does nothing when it completes.
        bool waiting = false;
        std::chrono::steady_clock::time_point waitEnds;
        std::uint64_t wait = 0;
    };
    void wait(std::chrono::steady_clock::time_point until);
    void fired();
    std::weak_ptr<ClientChannel> channel_;
    boost::asio::steady_timer timer_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Closes a channel whose client ends its side (or resets) while the proxy
// waits for the upstream: the client is gone, and so is the reason to wait.
// Bytes the client sends meanwhile (a pipelined request) stop the watch and
// stay unread. Used on the channel's loop, while nothing else reads from it.
class ClientEndWatch {
public:
    explicit ClientEndWatch(ClientChannel& channel);
    ~ClientEndWatch() { stop(); }
    ClientEndWatch(const ClientEndWatch&) = delete;
    ClientEndWatch& operator=(const ClientEndWatch&) = delete;

    void stop();

private:
    ClientChannel& channel_;
    std::shared_ptr<bool> stopped_ = std::make_shared<bool>(false);
};

}  // namespace orlinth
