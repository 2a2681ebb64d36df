#include "services/proxy/ClientChannel.hpp"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>

#include <boost/asio/post.hpp>

#include "services/proxy/ActiveChannelRegistry.hpp"

namespace orlinth {

namespace {
std::atomic<std::uint64_t> nextIdentity{1};
}

ClientChannel::ClientChannel(Socket socket)
    : socket_(std::move(socket)),
      identity_(nextIdentity.fetch_add(1, std::memory_order_relaxed)),
      closeSignal_(std::make_shared<CloseSignal>()) {}

ClientChannel::ClientChannel(MemoryStream stream, std::optional<boost::asio::ip::tcp::endpoint> peerAddress,
                             std::optional<boost::asio::ip::tcp::endpoint> proxyAddress)
    : socket_(stream.get_executor()),
      memory_(std::move(stream)),
      identity_(nextIdentity.fetch_add(1, std::memory_order_relaxed)),
      addressesRead_(true),
      peerAddress_(std::move(peerAddress)),
      proxyAddress_(std::move(proxyAddress)),
      closeSignal_(std::make_shared<CloseSignal>()) {}

void ClientChannel::cancelOperations() {
    boost::system::error_code ignored;
    if (memory_)
        memory_->cancel();
    else
        socket_.cancel(ignored);
}

void CloseSignal::set() {
    std::lock_guard guard(lock_);
    set_ = true;
    changed_.notify_all();
}

bool CloseSignal::isSet() const {
    std::lock_guard guard(lock_);
    return set_;
}

bool CloseSignal::waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(lock_);
    return changed_.wait_until(guard, deadline, [this] { return set_; });
}

void ClientChannel::readAddresses() {
    if (addressesRead_) return;
    addressesRead_ = true;
    boost::system::error_code ec;
    if (auto remote = socket_.remote_endpoint(ec); !ec) peerAddress_ = remote;
    if (auto local = socket_.local_endpoint(ec); !ec) proxyAddress_ = local;
}

std::optional<boost::asio::ip::tcp::endpoint> ClientChannel::peerAddress() {
    readAddresses();
    return peerAddress_;
}

std::optional<boost::asio::ip::tcp::endpoint> ClientChannel::proxyAddress() {
    readAddresses();
    return proxyAddress_;
}

ClientChannel::~ClientChannel() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    if (memory_) memory_->close();
    if (auto registry = registry_.lock()) registry->remove(identity_);
    closeSignal_->set();
}

void ClientChannel::close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
    if (memory_) memory_->close();
    // A hook may drop registrations (its own or others'); run a copy.
    auto hooks = std::move(hooks_);
    hooks_.clear();
    for (auto& [token, hook] : hooks) hook();
}

void ClientChannel::requestClose() {
    boost::asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
}

ClientChannel::CloseHook ClientChannel::onClose(std::function<void()> hook) {
    if (closed_) {
        hook();
        return {};
    }
    auto token = nextHookToken_++;
    hooks_.emplace_back(token, std::move(hook));
    return CloseHook(this, token);
}

ClientChannel::CloseHook::CloseHook(CloseHook&& other) noexcept
    : channel_(other.channel_), token_(other.token_) {
    other.channel_ = nullptr;
}

ClientChannel::CloseHook& ClientChannel::CloseHook::operator=(CloseHook&& other) noexcept {
    if (this != &other) {
        reset();
        channel_ = other.channel_;
        token_ = other.token_;
        other.channel_ = nullptr;
    }
    return *this;
}

ClientChannel::CloseHook::~CloseHook() {
    reset();
}

void ClientChannel::CloseHook::reset() {
    if (!channel_) return;
    std::erase_if(channel_->hooks_, [&](const auto& entry) { return entry.first == token_; });
    channel_ = nullptr;
}

ChannelDeadline::ChannelDeadline(ClientChannel& channel)
    : channel_(channel.weak_from_this()), timer_(channel.executor()) {}

ChannelDeadline::~ChannelDeadline() {
    state_->destroyed = true;
    state_->armed = false;
    timer_.cancel();
}

void ChannelDeadline::arm(std::chrono::steady_clock::duration limit, Expiry expiry) {
    auto& state = *state_;
    state.armed = true;
    state.expired = false;
    state.expiry = expiry;
    state.due = std::chrono::steady_clock::now() + limit;
    // A wait that ends first takes the new deadline up when it ends.
    if (state.waiting && state.waitEnds <= state.due) return;
    wait(state.due);
}

void ChannelDeadline::disarm() {
    state_->armed = false;
}

void ChannelDeadline::wait(std::chrono::steady_clock::time_point until) {
    auto& state = *state_;
    const auto wait = ++state.wait;
    state.waiting = true;
    state.waitEnds = until;
    timer_.expires_at(until);
    // Runs on the loop of the owner; `this` is used only while it exists.
    timer_.async_wait([this, state = state_, wait](const boost::system::error_code& ec) {
        if (ec || state->destroyed || state->wait != wait) return;
        fired();
    });
}

void ChannelDeadline::fired() {
    auto& state = *state_;
    state.waiting = false;
    if (!state.armed) return;
    if (std::chrono::steady_clock::now() < state.due) {
        wait(state.due);
        return;
    }
    auto owner = channel_.lock();
    if (!owner) return;
    state.armed = false;
    state.expired = true;
    if (state.expiry == Expiry::close) {
        owner->close();
    } else {
        owner->cancelOperations();
    }
}

ClientEndWatch::ClientEndWatch(ClientChannel& channel) : channel_(channel) {
    if (!channel.isActive()) return;
    if (auto* memory = channel.memoryStream()) {
        memory->onReadable([owner = channel.weak_from_this(), stopped = stopped_] {
            if (*stopped) return;
            auto channel = owner.lock();
            if (!channel || !channel->isActive()) return;
            if (channel->memoryStream()->inputEnded()) channel->close();
        });
        return;
    }
    channel.socket().async_wait(
        boost::asio::socket_base::wait_read,
        [owner = channel.weak_from_this(), stopped = stopped_](const boost::system::error_code& ec) {
            if (ec || *stopped) return;
            auto channel = owner.lock();
            if (!channel || !channel->isActive()) return;
            char probe;
            auto n = ::recv(channel->socket().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
            // The end of the client's input, or a reset: nobody waits for
            // the answer any more.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                channel->close();
        });
}

void ClientEndWatch::stop() {
    if (*stopped_) return;
    *stopped_ = true;
    if (!channel_.isActive()) return;
    if (auto* memory = channel_.memoryStream()) {
        memory->dropReadableCallback();
        return;
    }
    boost::system::error_code ignored;
    channel_.socket().cancel(ignored);
}

}  // namespace orlinth
