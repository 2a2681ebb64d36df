#include "services/proxy/TunnelForwarder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "services/proxy/ConnectSwitch.hpp"
#include "services/proxy/EngineAnswers.hpp"
#include "services/proxy/RequestProcessing.hpp"
#include "services/proxy/TrafficExchange.hpp"
#include "services/proxy/UpstreamConnector.hpp"
#include "services/proxy/UpstreamProxyHop.hpp"
#include "services/upstream/UpstreamRouter.hpp"

namespace orlinth {

namespace asio = boost::asio;

TunnelForwarder::TunnelForwarder(asio::ip::tcp::socket& source, asio::ip::tcp::socket& peer)
    : source_(source), peer_(peer) {}

TunnelForwarder::~TunnelForwarder() {
    for (int fd : pipe_) {
        if (fd >= 0) ::close(fd);
    }
}

Awaitable<void> TunnelForwarder::run(ClientChannel& channel) {
    const auto pace = &source_ == &channel.socket() ? channel.uploadPace : channel.downloadPace;
    Outcome outcome;
    if (pace)
        outcome = co_await copyPieces(channel, pace.get());
    else
        outcome = co_await splicePieces();
    if (outcome == Outcome::unsupported) outcome = co_await copyPieces(channel, nullptr);
    if (outcome == Outcome::endOfInput) {
        // Passed on; the other direction goes on until it ends too.
        boost::system::error_code ec;
        peer_.shutdown(asio::socket_base::shutdown_send, ec);
        if (!ec) co_return;
    }
    channel.close();
}

namespace {

// What splice(2) answers for descriptors it cannot join (the bytes are then
// copied instead).
bool spliceRefused(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

}  // namespace

void TunnelForwarder::growPipe() {
    pipeGrown_ = true;
    // Refused when the user's pipe allowance is spent: the pipe keeps its size.
    int size = ::fcntl(pipe_[1], F_SETPIPE_SZ, largePipeSize);
    if (size > 0) pipeSize_ = static_cast<std::size_t>(size);
}

Awaitable<TunnelForwarder::Outcome> TunnelForwarder::splicePieces() {
    if (::pipe2(pipe_, O_NONBLOCK | O_CLOEXEC) != 0) co_return Outcome::unsupported;
    int size = ::fcntl(pipe_[0], F_GETPIPE_SZ);
    pipeSize_ = size > 0 ? static_cast<std::size_t>(size) : bufferSize;
    boost::system::error_code ec;
    source_.native_non_blocking(true, ec);
    if (!ec) peer_.native_non_blocking(true, ec);
    if (ec) co_return Outcome::failed;

    const unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    for (;;) {
        // The pipe is empty here: every piece is passed on before the next.
        auto moved = ::splice(source_.native_handle(), nullptr, pipe_[1], nullptr, pipeSize_, flags);
        if (moved == 0) co_return Outcome::endOfInput;
        if (moved < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                auto [waitError] = co_await source_.async_wait(asio::socket_base::wait_read, useTuple);
                if (waitError) co_return Outcome::failed;
                continue;
            }
            co_return spliceRefused(errno) ? Outcome::unsupported : Outcome::failed;
        }
        auto pending = static_cast<std::size_t>(moved);
        // A piece of half the pipe or more: a bulk transfer, which a larger
        // pipe moves in fewer system calls.
        const bool bulk = pending * 2 >= pipeSize_;
        while (pending > 0) {
            auto written = ::splice(pipe_[0], nullptr, peer_.native_handle(), nullptr, pending, flags);
            if (written > 0) {
                pending -= static_cast<std::size_t>(written);
                relayed_ += static_cast<std::uint64_t>(written);
                continue;
            }
            if (written < 0 && errno == EINTR) continue;
            if (written < 0 && errno == EAGAIN) {
                auto [waitError] = co_await peer_.async_wait(asio::socket_base::wait_write, useTuple);
                if (waitError) co_return Outcome::failed;
                continue;
            }
            if (written < 0 && spliceRefused(errno)) {
                if (!co_await drainPipeByCopy(pending)) co_return Outcome::failed;
                co_return Outcome::unsupported;
            }
            co_return Outcome::failed;
        }
        if (bulk && !pipeGrown_) growPipe();
    }
}

Awaitable<bool> TunnelForwarder::drainPipeByCopy(std::size_t count) {
    std::unique_ptr<char[]> buffer(new char[bufferSize]);
    while (count > 0) {
        auto n = ::read(pipe_[0], buffer.get(), std::min(count, bufferSize));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) co_return false;
        auto [writeError, written] = co_await asio::async_write(
            peer_, asio::buffer(buffer.get(), static_cast<std::size_t>(n)), useTuple);
        if (writeError) co_return false;
        relayed_ += written;
        count -= static_cast<std::size_t>(n);
    }
    co_return true;
}

Awaitable<TunnelForwarder::Outcome> TunnelForwarder::copyPieces(ClientChannel& channel, RateLine* pace) {
    std::unique_ptr<char[]> buffer(new char[bufferSize]);
    for (;;) {
        const std::size_t size = pace ? std::min(bufferSize, pace->pieceSize()) : bufferSize;
        auto [readError, n] = co_await source_.async_read_some(asio::buffer(buffer.get(), size), useTuple);
        if (readError == asio::error::eof) co_return Outcome::endOfInput;
        if (readError) co_return Outcome::failed;
        if (pace && !co_await waitForTurn(channel, *pace, n)) co_return Outcome::failed;
        auto [writeError, written] =
            co_await asio::async_write(peer_, asio::buffer(buffer.get(), n), useTuple);
        relayed_ += written;
        if (writeError) co_return Outcome::failed;
    }
}

Awaitable<boost::system::error_code> writeConnectAccepted(ClientChannel& channel, unsigned version) {
    if (!channel.isActive()) co_return asio::error::operation_aborted;
    auto answer = EngineAnswers::connectAccepted(version);
    auto [ec, n] = co_await asio::async_write(channel.socket(), asio::buffer(answer), useTuple);
    co_return ec;
}

Awaitable<bool> acceptConnect(ConnectSwitch& connectSwitch) {
    auto& channel = *connectSwitch.channel;
    auto ec = co_await writeConnectAccepted(channel, connectSwitch.connectHead.version);
    if (!ec) co_return true;
    if (channel.isActive()) {
        connectSwitch.environment->emit(ProxyEvent::failure(ec.message()));
        channel.close();
    }
    co_return false;
}

// g++ 12 reports the coroutine frame's own allocation and deallocation of this
// function as mismatched (a false positive of its inlining analysis).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Awaitable<void> upgradeToTunnel(ConnectSwitch& connectSwitch) {
    auto channelOwner = connectSwitch.channel;
    auto& channel = *channelOwner;
    const auto& environment = *connectSwitch.environment;

    TrafficExchange traffic(environment.trafficLog, channel);
    traffic.beginTunnel(connectSwitch.destination.host, connectSwitch.destination.port);
    // A throttle rule for every request of the selected applications slows
    // their tunnels as a whole: its latency once, before connecting, and
    // its rates for the bytes both ways.
    if (environment.configurationStore) {
        auto configuration = environment.configurationStore->snapshot();
        if (const auto* rule = firstThrottleForEverything(configuration->throttleRules)) {
            const auto plan = ThrottlePlan::of(*rule);
            auto resolution =
                co_await RequestProcessing::resolveSourceApp(channel, environment, *configuration);
            if (!channel.isActive()) co_return;
            if (configuration->allowsSourceApp(resolution.appName, resolution.executableName)) {
                if (!co_await pause(channel, plan.latency)) co_return;
                channel.downloadPace = plan.download;
                channel.uploadPace = plan.upload;
            }
        }
    }
    std::optional<UpstreamRoute> route;
    if (environment.upstreamRouter) {
        RouteTarget target;
        target.scheme = "https";
        target.host = connectSwitch.destination.host;
        target.port = connectSwitch.destination.port;
        target.url = "https://" + connectSwitch.destination.hostHeaderValue() + "/";
        route = environment.upstreamRouter->route(target);
        traffic.upstreamRoute(route->describe());
    }
    static const std::vector<RouteStep> directOnly{RouteStep{}};
    const auto& steps = route ? route->steps : directOnly;
    std::optional<asio::ip::tcp::socket> upstream;
    for (std::size_t index = 0; index < steps.size() && !upstream; ++index) {
        const auto& step = steps[index];
        const bool lastStep = index + 1 == steps.size();
        UpstreamConnector connector(co_await asio::this_coro::executor, environment.timeLimits,
                                    environment.resolverPool.get());
        auto hook = channel.onClose([&connector] { connector.cancel(); });
        if (step.isDirect()) {
            auto ec =
                co_await connector.connect(connectSwitch.destination.host, connectSwitch.destination.port, 0);
            if (!channel.isActive()) co_return;
            if (ec) {
                environment.emit(ProxyEvent::failure(ec.message()));
                if (!lastStep) continue;
                traffic.failed(ec.message());
                channel.close();
                co_return;
            }
        } else {
            const auto& proxy = *step.proxy;
            auto ec = co_await connector.connect(proxy.host, proxy.port, 0);
            if (!channel.isActive()) co_return;
            std::optional<std::string> failure;
            if (ec) {
                failure = UpstreamProxyHop::unreachableMessage(proxy, ec.message());
            } else {
                auto outcome = co_await UpstreamProxyHop::openTunnel(
                    connector.socket(), proxy, connectSwitch.destination.host, connectSwitch.destination.port,
                    environment.timeLimits);
                if (!channel.isActive()) co_return;
                failure = outcome.failure;
                // A proxy that answered has decided; the next step is only
                // for a proxy that cannot be reached.
                if (failure) index = steps.size();
            }
            if (failure) {
                environment.emit(ProxyEvent::failure(*failure));
                if (index + 1 < steps.size()) continue;
                auto answer = EngineAnswers::badGatewayResponse(*failure, {});
                traffic.failed(*failure);
                traffic.engineAnswer(answer, TrafficRecord::engineError, {});
                co_await asio::async_write(channel.socket(), asio::buffer(answer), useTuple);
                channel.close();
                co_return;
            }
        }
        upstream.emplace(std::move(connector.socket()));
    }
    if (!upstream) co_return;
    auto& upstreamSocket = *upstream;
    // Closing the client connection ends the upstream side with it.
    auto upstreamHook = channel.onClose([&upstreamSocket] {
        boost::system::error_code ignored;
        upstreamSocket.close(ignored);
    });
    traffic.upstreamConnected();
    if (!co_await acceptConnect(connectSwitch)) co_return;
    if (!connectSwitch.bufferedBytes.empty()) {
        auto [writeError, n] =
            co_await asio::async_write(upstreamSocket, asio::buffer(connectSwitch.bufferedBytes), useTuple);
        if (writeError) {
            traffic.failed(writeError.message());
            if (channel.isActive()) environment.emit(ProxyEvent::failure(writeError.message()));
            channel.close();
            co_return;
        }
    }

    using namespace asio::experimental::awaitable_operators;
    TunnelForwarder clientToUpstream(channel.socket(), upstreamSocket);
    TunnelForwarder upstreamToClient(upstreamSocket, channel.socket());
    co_await (clientToUpstream.run(channel) && upstreamToClient.run(channel));
    traffic.tunnelBytes(connectSwitch.bufferedBytes.size() + clientToUpstream.bytesRelayed(),
                        upstreamToClient.bytesRelayed());
    channel.close();
}
#pragma GCC diagnostic pop

}  // namespace orlinth
