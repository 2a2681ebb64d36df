#include "services/proxy/ClientChannel.hpp"

#include <atomic>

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
    if (auto registry = registry_.lock()) registry->remove(identity_);
    closeSignal_->set();
}

void ClientChannel::close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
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

}  // namespace orlinth
