#include "services/proxy/ProxyServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/model/Uuid.hpp"
#include "services/proxy/ClientChannel.hpp"
#include "services/proxy/CloseOnExecSockets.hpp"
#include "services/proxy/HTTPSInterception.hpp"
#include "services/proxy/ProxyHTTPHandler.hpp"

namespace orlinth {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string ProxyServerError::description() const {
    switch (kind) {
        case Kind::localServiceNotReachable:
            return "本地代理服务未能在 127.0.0.1:" + std::to_string(port) + " 正常运行：" + reason;
        case Kind::missingBoundPort:
            return "无法读取系统自动分配的代理监听端口。";
        case Kind::bindFailed:
            return "无法在 127.0.0.1:" + std::to_string(port) + " 上监听：" + reason;
        case Kind::certificateAuthority:
            return reason;
    }
    return {};
}

namespace {

// Sets up one accepted connection on its own loop and serves it. `peer`:
// the client's address as accept gave it; `listener`: the listener's own.
void initializeConnection(tcp::socket socket, const std::optional<tcp::endpoint>& peer,
                          const std::optional<tcp::endpoint>& listener,
                          const std::shared_ptr<ActiveChannelRegistry>& registry,
                          const std::shared_ptr<const EngineEnvironment>& environment) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto channel = std::make_shared<ClientChannel>(std::move(socket));
    if (peer && listener) channel->knowAddresses(*peer, *listener);
    registry->insert(channel);
    if (!channel->isActive()) return;  // accepted while the server was stopping
    auto executor = channel->executor();
    asio::co_spawn(executor, ProxyHTTPHandler::serve(std::move(channel), environment),
                   [](const std::exception_ptr&) {});
}

// Every connection costs descriptors (a tunnel three on each side); the soft
// limit is often far below what the system allows the process.
void raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// An accepted descriptor on its way to its loop; closed if it never arrives.
struct AcceptedDescriptor {
    int fd = -1;
    explicit AcceptedDescriptor(int descriptor) : fd(descriptor) {}
    AcceptedDescriptor(AcceptedDescriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    AcceptedDescriptor& operator=(AcceptedDescriptor&&) = delete;
    ~AcceptedDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

bool isTemporaryAcceptError(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec.value() == ENFILE;
}

// When the bound on client connections was last told, shared by the
// listeners: at most one report a second in all.
struct RefusalReports {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> last;
    bool due() {
        std::lock_guard lock(mutex);
        auto now = std::chrono::steady_clock::now();
        if (last && now - *last < std::chrono::seconds(1)) return false;
        last = now;
        return true;
    }
};

// Accepts the connections of one listener. `spread`: the loops to hand them
// to in turn; without it, each one is served on the listener's own loop.
Awaitable<void> acceptConnections(std::shared_ptr<tcp::acceptor> acceptor, EventLoopGroup* spread,
                                  std::shared_ptr<RefusalReports> refusals,
                                  std::shared_ptr<ActiveChannelRegistry> registry,
                                  std::shared_ptr<const EngineEnvironment> environment) {
    // Bound to one address: every accepted connection's own end is this one.
    std::optional<tcp::endpoint> listener;
    boost::system::error_code localError;
    const auto local = acceptor->local_endpoint(localError);
    if (!localError && !local.address().is_unspecified()) listener = local;
    for (;;) {
        auto [ec] = co_await acceptor->async_wait(tcp::acceptor::wait_read, useTuple);
        if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
        if (ec) continue;
        // accept4 with SOCK_CLOEXEC: the connection is never inherited by a
        // child process, not even one started by another thread meanwhile.
        for (;;) {
            boost::system::error_code acceptError;
            std::optional<tcp::endpoint> peer;
            int fd = CloseOnExecSockets::accept(acceptor->native_handle(), acceptError, &peer);
            if (fd < 0) {
                if (isTemporaryAcceptError(acceptError) || acceptError.value() == EMFILE) {
                    // Out of descriptors or memory: give closing connections a
                    // moment instead of spinning.
                    asio::steady_timer pause(acceptor->get_executor(), std::chrono::milliseconds(100));
                    co_await pause.async_wait(useTuple);
                    if (!acceptor->is_open()) co_return;
                }
                break;  // nothing more pending (or the client already gave up)
            }
            // Over the bound: closed at once, and told at most once a second.
            if (registry->count() >= environment->maximumClientConnections) {
                ::close(fd);
                if (refusals->due()) {
                    environment->emit(ProxyEvent::failure(
                        "客户端连接数已达上限 " + std::to_string(environment->maximumClientConnections) +
                        "，新连接已关闭。"));
                }
                continue;
            }
            auto serve = [accepted = AcceptedDescriptor(fd), peer, listener, registry,
                          environment](const asio::any_io_executor& loop) mutable {
                tcp::socket socket(loop);
                boost::system::error_code assignError;
                socket.assign(tcp::v4(), accepted.fd, assignError);
                if (assignError) return;
                accepted.fd = -1;
                initializeConnection(std::move(socket), peer, listener, registry, environment);
            };
            if (!spread) {
                serve(acceptor->get_executor());
                continue;
            }
            auto& loop = spread->next();
            // Runs at once when the connection stays on the listener's own loop.
            asio::dispatch(loop, [serve = std::move(serve), &loop]() mutable { serve(loop.get_executor()); });
        }
    }
}

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// How a listener takes its port. `first`: bound without SO_REUSEPORT, so a
// port that anybody else listens on (another instance included) fails as
// with one listener; `shared` is then set when it took the option after its
// bind, which lets `joining` listeners (the option set before their bind)
// join the port.
enum class PortUse { first, joining };

boost::system::error_code openListener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, PortUse use,
                                       bool* shared = nullptr) {
    boost::system::error_code ec = CloseOnExecSockets::open(acceptor, endpoint.protocol());
    if (!ec) acceptor.native_non_blocking(true, ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && use == PortUse::joining) acceptor.set_option(ReusePort(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec && shared) {
        boost::system::error_code optionError;
        acceptor.set_option(ReusePort(true), optionError);
        *shared = !optionError;
    }
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
}

}  // namespace

ProxyServer::ProxyServer(ProxyConfiguration configuration, ProxyEventHandler onEvent,
                         std::shared_ptr<SourceAppResolving> sourceAppResolver, std::size_t loopCount)
    : environment_(std::make_shared<EngineEnvironment>(EngineEnvironment{
          std::make_shared<ProxyConfigurationStore>(std::move(configuration)), std::move(onEvent),
          sourceAppResolver ? std::move(sourceAppResolver) : defaultSourceAppResolver(),
          std::make_shared<UpstreamTLSContext>(), TimeLimits{}, 4096, nullptr, nullptr,
          Uuid::random().string(), nullptr, Uuid::random().string(), nullptr})),
      group_(std::make_unique<EventLoopGroup>(loopCount)),
      loopCount_(group_->size()),
      activeChannels_(std::make_shared<ActiveChannelRegistry>()) {
    // Called on the loops only, which the group outlives. A host's loop is
    // picked by its name; a busy connection's further loops are the next in
    // turn.
    environment_->exchangeLoops = [group = group_.get()](const asio::any_io_executor& own,
                                                         std::string_view host) {
        std::vector<asio::any_io_executor> loops;
        const auto count = group->size();
        if (count < 2) return loops;
        const auto index = std::hash<std::string_view>{}(host) % count;
        loops.push_back(group->loop(index).get_executor());
        for (std::size_t tries = 0; loops.size() < 3 && tries < 2 * count; ++tries) {
            asio::any_io_executor next = group->next().get_executor();
            if (next != own && (loops.size() == 1 || next != loops.back())) loops.push_back(std::move(next));
        }
        if (loops.size() == 2) loops.pop_back();  // spreading needs two
        return loops;
    };
}

ProxyServer::~ProxyServer() {
    if (started_ && !stopped_) {
        stop();
    } else {
        group_->shutdownGracefully();
    }
}

Result<std::uint16_t, ProxyServerError> ProxyServer::start() {
    if (started_ || stopped_)
        return ProxyServerError{ProxyServerError::Kind::bindFailed, 0, "服务器已启动过"};
    started_ = true;
    auto snapshot = environment_->configurationStore->snapshot();

    if (snapshot->interceptHTTPS) {
        if (auto error = HTTPSInterception::ensureRootCA()) {
            return ProxyServerError{ProxyServerError::Kind::certificateAuthority, 0, *error};
        }
    }

    raiseOpenFileLimit();
    auto acceptor = std::make_shared<tcp::acceptor>(group_->loop(0));
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), snapshot->listenPort);
    auto bindFailed = [&] {
        return ProxyServerError{ProxyServerError::Kind::bindFailed, snapshot->listenPort, ec.message()};
    };
    // With more than one loop, every loop listens on the port and serves
    // what it accepts: no hand-off, and no single accepting loop to wait for.
    bool spreadBySystem = false;
    ec = openListener(*acceptor, endpoint, PortUse::first, group_->size() > 1 ? &spreadBySystem : nullptr);
    if (ec) return bindFailed();

    auto local = acceptor->local_endpoint(ec);
    if (ec || local.port() == 0) {
        acceptor->close(ec);
        return ProxyServerError{ProxyServerError::Kind::missingBoundPort, 0, {}};
    }
    const std::uint16_t port = local.port();
    serverChannels_.push_back(acceptor);
    for (std::size_t index = 1; spreadBySystem && index < group_->size(); ++index) {
        auto further = std::make_shared<tcp::acceptor>(group_->loop(index));
        if (openListener(*further, local, PortUse::joining)) {
            boost::system::error_code ignored;
            further->close(ignored);
            break;
        }
        serverChannels_.push_back(std::move(further));
    }

    auto updated = *snapshot;
    updated.listenPort = port;
    environment_->configurationStore->update(std::move(updated));

    listenPort_ = port;
    emit(ProxyEvent::listening(port));
    // A root replaced while making sure it exists: the user must know.
    if (snapshot->interceptHTTPS)
        for (auto& notice : HTTPSInterception::takeCertificateNotices()) emit(ProxyEvent::failure(notice));

    // One listener on every loop: each serves what it accepts. Otherwise the
    // one listener hands its connections to the loops in turn.
    EventLoopGroup* spread = serverChannels_.size() == group_->size() ? nullptr : group_.get();
    auto refusals = std::make_shared<RefusalReports>();
    for (std::size_t index = 0; index < serverChannels_.size(); ++index) {
        asio::co_spawn(
            group_->loop(index),
            acceptConnections(serverChannels_[index], spread, refusals, activeChannels_, environment_),
            [](const std::exception_ptr&) {});
    }
    return port;
}

Result<std::uint16_t, ProxyServerError> ProxyServer::verifyLocalServiceReachable() const {
    const std::uint16_t port = environment_->configurationStore->snapshot()->listenPort;
    auto failure = [port](std::string reason) {
        return ProxyServerError{ProxyServerError::Kind::localServiceNotReachable, port, std::move(reason)};
    };
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failure(std::strerror(errno));
    struct FileDescriptor {
        int fd;
        ~FileDescriptor() { ::close(fd); }
    } owner{fd};

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr) != 1) return failure("无法解析 127.0.0.1");
    int result;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return failure(std::strerror(errno));
    return port;
}

void ProxyServer::stop() {
    if (stopped_) return;
    stopped_ = true;

    activeChannels_->beginShutdown();

    std::optional<std::string> failure;
    // Each listener is closed on its own loop.
    std::vector<std::future<boost::system::error_code>> closings;
    for (std::size_t index = 0; index < serverChannels_.size(); ++index) {
        auto closed = std::make_shared<std::promise<boost::system::error_code>>();
        closings.push_back(closed->get_future());
        asio::post(group_->loop(index), [acceptor = std::move(serverChannels_[index]), closed]() mutable {
            boost::system::error_code ec;
            acceptor->close(ec);
            acceptor.reset();
            closed->set_value(ec);
        });
    }
    for (auto& closing : closings)
        if (auto ec = closing.get(); ec && !failure) failure = ec.message();
    // The connections are closed even when closing the listener failed: a
    // stopped server leaves no connection, thread or descriptor behind.
    activeChannels_->closeAllAndWait();
    group_->shutdownGracefully();

    if (failure) emit(ProxyEvent::failure(*failure));
    serverChannels_.clear();
    listenPort_.reset();
    emit(ProxyEvent::stopped());
}

}  // namespace orlinth
