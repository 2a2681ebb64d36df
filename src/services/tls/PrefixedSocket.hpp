#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <string>

namespace orlinth {

// A client socket (borrowed, not owned) whose first reads yield bytes that were
// read from it earlier: what the client sent right after its CONNECT head (the
// start of its TLS handshake, if it did not wait for the answer). Writes go
// straight to the socket.
class PrefixedSocket {
public:
    using Socket = boost::asio::ip::tcp::socket;
    using executor_type = Socket::executor_type;
    using lowest_layer_type = Socket::lowest_layer_type;

    PrefixedSocket(Socket& socket, std::string prefix) : socket_(&socket), prefix_(std::move(prefix)) {}

    executor_type get_executor() noexcept { return socket_->get_executor(); }
    lowest_layer_type& lowest_layer() { return socket_->lowest_layer(); }
    const lowest_layer_type& lowest_layer() const { return socket_->lowest_layer(); }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& target) {
                if (offset_ >= prefix_.size()) {
                    socket_->async_read_some(target, std::move(handler));
                    return;
                }
                auto copied = boost::asio::buffer_copy(target, boost::asio::buffer(prefix_) + offset_);
                offset_ += copied;
                // Completes as if read from the socket: never inside the call.
                auto executor = boost::asio::get_associated_executor(handler, get_executor());
                boost::asio::post(
                    executor, boost::asio::append(std::move(handler), boost::system::error_code{}, copied));
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return socket_->async_write_some(buffers, std::forward<Token>(token));
    }

private:
    Socket* socket_;
    std::string prefix_;
    std::size_t offset_ = 0;
};

}  // namespace orlinth
