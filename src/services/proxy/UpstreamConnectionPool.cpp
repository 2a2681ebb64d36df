#include "services/proxy/UpstreamConnectionPool.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <functional>

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace orlinth {

namespace asio = boost::asio;

boost::asio::execution_context::id UpstreamConnectionPool::id;

std::size_t UpstreamKeyHash::operator()(const UpstreamKey& key) const {
    std::size_t hash = std::hash<std::string>{}(key.host);
    hash = hash * 31 + key.port;
    hash = hash * 31 + std::hash<std::string>{}(key.serverName);
    hash = hash * 31 + std::hash<std::string>{}(key.route);
    return hash * 2 + (key.usesTLS ? 1 : 0);
}

std::string upstreamRouteIdentity(const std::optional<UpstreamProxy>& proxy, bool absoluteForm) {
    if (!proxy) return {};
    return proxy->authority() + "\n" + proxy->proxyAuthorization().value_or(std::string()) +
           (absoluteForm ? "\nabsolute" : "\ntunnel");
}

UpstreamConnection::UpstreamConnection(Socket socket)
    : socket_(std::move(socket)), idleTimer_(socket_.get_executor()) {}

UpstreamConnection::UpstreamConnection(MemoryStream stream)
    : socket_(stream.get_executor()), memory_(std::move(stream)), idleTimer_(socket_.get_executor()) {}

UpstreamConnection::TLSStream& UpstreamConnection::startTLS(asio::ssl::context& context) {
    tls_.emplace(socket_, context);
    return *tls_;
}

bool UpstreamConnection::holdsUnreadInput() {
    if (!tls_) return false;
    SSL* ssl = tls_->native_handle();
    if (SSL_has_pending(ssl)) return true;
    BIO* input = SSL_get_rbio(ssl);
    return input && BIO_ctrl_pending(input) > 0;
}

void UpstreamConnection::close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    if (memory_) memory_->close();
    idleTimer_.cancel();
}

UpstreamConnectionPool::UpstreamConnectionPool(asio::execution_context& context)
    : asio::execution_context::service(context) {}

UpstreamConnectionPool& UpstreamConnectionPool::of(const asio::any_io_executor& executor) {
    return asio::use_service<UpstreamConnectionPool>(asio::query(executor, asio::execution::context));
}

namespace {

// An idle connection is usable when its server has neither closed it nor
// sent anything (a response nobody asked for, a TLS alert): nothing to read,
// neither on the socket nor inside the TLS layer.
bool isQuiet(UpstreamConnection& connection) {
    if (!connection.isOpen() || connection.holdsUnreadInput()) return false;
    if (connection.memory()) return true;
    char probe;
    auto n = ::recv(connection.socket().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

std::shared_ptr<UpstreamConnection> UpstreamConnectionPool::take(const UpstreamKey& key) {
    auto found = idle_.find(key);
    if (found == idle_.end()) return nullptr;
    auto& connections = found->second;
    std::shared_ptr<UpstreamConnection> usable;
    // The most recently used first: it is the likeliest to be still open.
    while (!connections.empty() && !usable) {
        auto connection = std::move(connections.back());
        connections.pop_back();
        --total_;
        ++connection->generation_;
        boost::system::error_code ignored;
        connection->socket_.cancel(ignored);
        connection->idleTimer_.cancel();
        if (isQuiet(*connection)) {
            connection->reused_ = true;
            usable = std::move(connection);
        } else {
            connection->close();
        }
    }
    if (connections.empty()) idle_.erase(found);
    return usable;
}

void UpstreamConnectionPool::put(const UpstreamKey& key, std::shared_ptr<UpstreamConnection> connection,
                                 std::chrono::milliseconds idleLimit) {
    if (!connection || !connection->isOpen()) return;
    // A server that closes after every answer has mostly done so by now:
    // closed at once, such a connection costs no watch, no timer and no
    // wake-up for its close.
    if (!isQuiet(*connection)) {
        connection->close();
        return;
    }
    auto& connections = idle_[key];
    if (connections.size() >= maximumPerKey || total_ >= maximumTotal) {
        connection->close();
        if (connections.empty()) idle_.erase(key);
        return;
    }
    const auto generation = ++connection->generation_;
    std::weak_ptr<UpstreamConnection> weak = connection;
    const UpstreamConnection* identity = connection.get();
    // Anything to read (the server's close included) ends the stay; so does
    // the idle time-out. Both handlers may run after the connection was taken
    // again; the generation tells.
    connection->socket_.async_wait(asio::socket_base::wait_read, [this, key, weak, identity, generation](
                                                                     const boost::system::error_code& ec) {
        if (ec == asio::error::operation_aborted || weak.expired()) return;
        evict(key, identity, generation);
    });
    connection->idleTimer_.expires_after(idleLimit);
    connection->idleTimer_.async_wait(
        [this, key, weak, identity, generation](const boost::system::error_code& ec) {
            if (ec || weak.expired()) return;
            evict(key, identity, generation);
        });
    connections.push_back(std::move(connection));
    ++total_;
}

void UpstreamConnectionPool::evict(const UpstreamKey& key, const UpstreamConnection* identity,
                                   std::uint64_t generation) {
    auto found = idle_.find(key);
    if (found == idle_.end()) return;
    auto& connections = found->second;
    for (auto it = connections.begin(); it != connections.end(); ++it) {
        if (it->get() != identity || (*it)->generation_ != generation) continue;
        auto connection = std::move(*it);
        connections.erase(it);
        --total_;
        ++connection->generation_;
        connection->close();
        break;
    }
    if (connections.empty()) idle_.erase(found);
}

void UpstreamConnectionPool::shutdown() {
    for (auto& [key, connections] : idle_) {
        for (auto& connection : connections) connection->close();
    }
    idle_.clear();
    total_ = 0;
}

}  // namespace orlinth
