// The engine's request path as a client meets it: each input is sent over a
// real TCP connection on loopback to the handler of accepted client
// connections (the same code the server runs for every client: reading
// requests one after the other, the engine's error answers, rule context,
// CORS preflight, mock answers, the proxy's own page, forwarding, tunnels),
// then the client half-closes and reads everything until the proxy closes.
//
// The configuration answers requests locally: a mock rule, a CORS rule,
// header rules, forward rules to a closed loopback port and to the proxy's
// own address. Every other destination is refused by LoopbackOnlyNetwork (no
// connection leaves the machine, no name is looked up): the engine meets it
// as an unreachable upstream. The listener takes a fixed port so that the
// seeds can address the proxy itself; a request that the engine forwards to
// its own address anyway is accepted and served again, so a loop shows as a
// time-out.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "core/model/ProxyConfiguration.hpp"
#include "core/model/ProxyConfigurationStore.hpp"
#include "network/LoopbackOnlyNetwork.hpp"
#include "services/proxy/ClientChannel.hpp"
#include "services/proxy/EngineEnvironment.hpp"
#include "services/proxy/HTTPSInterception.hpp"
#include "services/proxy/ProxyHTTPHandler.hpp"

using namespace orlinth;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The seeds address the proxy as 127.0.0.1:28180 and localhost:28180.
constexpr std::uint16_t preferredListenPort = 28180;

struct Fixture {
    asio::io_context context{1};
    tcp::acceptor acceptor{context};
    std::uint16_t listenPort = 0;
    // Bound, never listening: connections to it are refused at once.
    int closedSocket = -1;
    std::uint16_t closedPort = 0;
    std::shared_ptr<EngineEnvironment> environment;
    // Client connections being served, and whether the fuzzer's own client
    // is done with the current input.
    std::size_t served = 0;
    bool clientDone = false;

    void finishWhenIdle() {
        if (clientDone && served == 0) {
            boost::system::error_code ignored;
            acceptor.cancel(ignored);
        }
    }
};

std::uint16_t bindListener(tcp::acceptor& acceptor) {
    for (std::uint16_t port : {preferredListenPort, std::uint16_t{0}}) {
        boost::system::error_code ec;
        if (acceptor.is_open()) acceptor.close(ec);
        tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) return acceptor.local_endpoint().port();
    }
    std::abort();
}

int bindClosedPort(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::abort();
    }
    port = ntohs(address.sin_port);
    return fd;
}

ProxyConfiguration fuzzConfiguration(std::uint16_t closedPort, std::uint16_t listenPort) {
    const auto closed = "127.0.0.1:" + std::to_string(closedPort);
    ProxyConfiguration c;
    c.listenPort = listenPort;
    c.interceptHTTPS = false;
    c.sourceApps = "";
    c.rewriteToLocalhost = false;
    c.forwardRuleGroups = {ForwardRuleGroup::make(
        Uuid::random(), "fuzz", "",
        std::vector<ForwardRuleEntry>{
            {Uuid::random(), "example.com", "http://" + closed + "/base", "", ""},
            {Uuid::random(), "secure.test", "https://" + closed, "", "/skip"},
            {Uuid::random(), "/ws", "ws://" + closed, "GET", ""},
            {Uuid::random(), "own.test", "http://localhost:" + std::to_string(listenPort), "GET,HEAD", ""}},
        true)};
    c.additionalHeaders = {
        HTTPHeader::make(Uuid::random(), "X-A", "1", std::nullopt, HeaderInjectionStage::request, true, {}),
        HTTPHeader::make(Uuid::random(), "", "", std::string("X-B: 2\nHost: h"),
                         HeaderInjectionStage::response, true, {"a", "GET,POST", ""})};
    c.cors.rules = {CORSRule{Uuid::random(), "/api", true}};
    c.mockRules = {MockRule{Uuid::random(), "/mock", "", "299", "{}", true}};
    return c;
}

Fixture& fixture() {
    static Fixture* instance = [] {
        // Nothing of the user's: the certificate authority (for the proxy's
        // own page) goes to a temporary home, removed at exit.
        static char home[] = "/tmp/orlinth-fuzz-XXXXXX";
        if (!::mkdtemp(home)) std::abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(home, ignored);
        });
        for (const char* name :
             {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
            ::setenv(name, home, 1);
        }
        (void)HTTPSInterception::ensureRootCA();

        auto* f = new Fixture;
        f->listenPort = bindListener(f->acceptor);
        f->closedSocket = bindClosedPort(f->closedPort);
        test::LoopbackOnlyNetwork::allowPorts({f->listenPort, f->closedPort});

        TimeLimits limits;
        limits.upstreamConnectRetryDelay = std::chrono::milliseconds(0);
        f->environment = std::make_shared<EngineEnvironment>(EngineEnvironment{
            std::make_shared<ProxyConfigurationStore>(fuzzConfiguration(f->closedPort, f->listenPort)),
            [](const ProxyEvent&) {}, nullptr, std::make_shared<UpstreamTLSContext>(), limits, 4096, nullptr,
            nullptr, "fuzz-hop-marker", nullptr, "fuzz-replay-token", nullptr});
        return f;
    }();
    return *instance;
}

// As the server does for each accepted connection; an exception that leaves
// a handler is a finding.
Awaitable<void> acceptConnections(Fixture& f) {
    for (;;) {
        auto [ec, socket] = co_await f.acceptor.async_accept(useTuple);
        if (ec) co_return;
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto channel = std::make_shared<ClientChannel>(std::move(socket));
        ++f.served;
        asio::co_spawn(f.context, ProxyHTTPHandler::serve(std::move(channel), f.environment),
                       [&f](const std::exception_ptr& error) {
                           if (error) std::rethrow_exception(error);
                           --f.served;
                           f.finishWhenIdle();
                       });
    }
}

Awaitable<void> sendInput(std::shared_ptr<tcp::socket> socket, std::string_view input) {
    co_await asio::async_write(*socket, asio::buffer(input.data(), input.size()), useTuple);
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_send, ignored);
}

Awaitable<void> client(Fixture& f, std::string_view input) {
    auto socket = std::make_shared<tcp::socket>(f.context);
    auto [connectError] = co_await socket->async_connect(
        tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), f.listenPort), useTuple);
    if (connectError) std::abort();
    asio::co_spawn(f.context, sendInput(socket, input), asio::detached);
    char buffer[16384];
    for (;;) {
        auto [ec, n] = co_await socket->async_read_some(asio::buffer(buffer), useTuple);
        if (ec) break;
    }
    // Closed with a reset: no TIME_WAIT left behind for each input.
    boost::system::error_code ignored;
    socket->set_option(asio::socket_base::linger(true, 0), ignored);
    socket->close(ignored);
    f.clientDone = true;
    f.finishWhenIdle();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& f = fixture();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    f.clientDone = false;
    f.context.restart();
    asio::co_spawn(f.context, acceptConnections(f), asio::detached);
    asio::co_spawn(f.context, client(f, input), asio::detached);
    f.context.run();
    return 0;
}
