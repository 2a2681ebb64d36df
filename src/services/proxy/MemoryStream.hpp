#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

#include "services/proxy/PendingCompletion.hpp"

namespace orlinth {

// One end of a connected pair of byte streams held in memory: what one end writes, the other reads, in order.
// It behaves as a connected stream socket does for the code that reads and writes it (Beast's parsers,
// `async_write`): a read waits for bytes and takes what is there; a write takes what fits below the pair's
// capacity in that direction and waits while nothing fits (back-pressure); `shutdownSend` ends the other
// end's input after the bytes written before; `close` ends both directions
// (the other end reads what was written before it, then the end of input;
// its writes fail with "broken pipe"). Every completion is posted to the
// loop, never run inside the call that started the operation. Operations
// support per-operation cancellation (awaitable operators) and `cancel`.
// The two ends may belong to different loops: each end is used on its own
// loop, and its completions and callbacks run there.
class MemoryStream {
public:
    using executor_type = boost::asio::any_io_executor;
    using lowest_layer_type = MemoryStream;

    MemoryStream() = default;
    MemoryStream(MemoryStream&& other) noexcept : state_(std::move(other.state_)), side_(other.side_) {}
    MemoryStream& operator=(MemoryStream&& other) noexcept;
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;
    // Closes this end.
    ~MemoryStream();

    // Both ends of a new pair; `capacity` bytes may wait in each direction
    // (by default about what a local socket pair's buffers hold).
    static constexpr std::size_t defaultCapacity = 256 * 1024;
    static std::pair<MemoryStream, MemoryStream> pair(const executor_type& executor,
                                                      std::size_t capacity = defaultCapacity) {
        return pair(executor, executor, capacity);
    }
    // A pair whose first end belongs to `first`'s loop, the second to `second`'s.
    static std::pair<MemoryStream, MemoryStream> pair(const executor_type& first, const executor_type& second,
                                                      std::size_t capacity = defaultCapacity);

    executor_type get_executor() const;
    MemoryStream& lowest_layer() { return *this; }
    bool is_open() const;
    // Bytes that can be read now.
    std::size_t available() const;
    // Whether the other end's bytes are all read and it will send no more.
    bool inputEnded() const;

    void shutdownSend();
    void close();
    void close(boost::system::error_code& ec) {
        ec = {};
        close();
    }
    // Ends this end's read and write under way with "operation aborted", and
    // drops its `onReadable` callback.
    void cancel();
    // Calls `callback` once, on the loop, when something can be read (bytes,
    // or the end of the input); replaced by a later call, dropped by
    // `cancel`, `dropReadableCallback` and `close`.
    void onReadable(std::function<void()> callback);
    void dropReadableCallback();

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, boost::asio::mutable_buffer target) {
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                startRead(target, Handler(std::move(handler), fallbackExecutor()), slot);
            },
            token, firstBuffer<boost::asio::mutable_buffer>(buffers));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, boost::asio::const_buffer source) {
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                startWrite(source, Handler(std::move(handler), fallbackExecutor()), slot);
            },
            token, firstBuffer<boost::asio::const_buffer>(buffers));
    }

    struct State;

    // The completion handler of a read or write under way.
    using Handler = PendingCompletion;

private:
    executor_type fallbackExecutor() const {
        return state_ ? get_executor() : executor_type(boost::asio::system_executor());
    }

    MemoryStream(std::shared_ptr<State> state, int side) : state_(std::move(state)), side_(side) {}

    // A read or write may take fewer bytes than asked for: the first
    // non-empty buffer of the sequence is enough.
    template <class Buffer, class Buffers>
    static Buffer firstBuffer(const Buffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            Buffer buffer(*it);
            if (buffer.size() > 0) return buffer;
        }
        return Buffer();
    }

    // Completes `handler` with "bad descriptor" (the end is closed).
    void refuse(Handler handler);
    void startRead(boost::asio::mutable_buffer target, Handler handler, boost::asio::cancellation_slot slot);
    void startWrite(boost::asio::const_buffer source, Handler handler, boost::asio::cancellation_slot slot);

    std::shared_ptr<State> state_;
    int side_ = 0;
};

}  // namespace orlinth
