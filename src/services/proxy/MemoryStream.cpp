#include "services/proxy/MemoryStream.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace orlinth {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// A read or write waiting for the other end.
struct Pending {
    MemoryStream::Handler handler;
    asio::mutable_buffer target;
    asio::const_buffer source;
    // Counts the operations admitted: a cancellation meant for an earlier
    // one does nothing.
    std::uint64_t generation = 0;
    bool active() const { return static_cast<bool>(handler); }
};

// The bytes one end wrote and the other has not read yet.
struct Direction {
    std::string bytes;
    std::size_t offset = 0;
    // The writing end shut down or closed: after the bytes, the end.
    bool writerDone = false;
    // The reading end closed: writes fail.
    bool readerGone = false;
    Pending read;
    Pending write;
    std::function<void()> readable;

    std::size_t size() const { return bytes.size() - offset; }
};

}  // namespace

// Every member is used under `lock`: the ends may run on different threads.
// Completions are posted, never run under the lock. A cancellation slot is
// assigned by its operation's end and never cleared from the other end (a
// slot is not safe across threads); the generation tells a late
// cancellation apart.
struct MemoryStream::State : std::enable_shared_from_this<MemoryStream::State> {
    State(const executor_type& first, const executor_type& second, std::size_t capacity)
        : executors{first, second}, capacity(capacity) {}

    std::mutex lock;
    // executors[i]: the loop of end i.
    executor_type executors[2];
    std::size_t capacity;
    // directions[i] holds what end i wrote.
    Direction directions[2];
    bool closed[2] = {false, false};

    void complete(Pending& pending, error_code ec, std::size_t n) {
        if (!pending.active()) return;
        pending.handler.complete(ec, n);
    }

    // Makes `handler` the pending operation; one at a time, as on a socket
    // (a second is refused with "in progress").
    bool admit(Pending& pending, MemoryStream::Handler handler) {
        if (pending.active()) {
            handler.complete(asio::error::in_progress, 0);
            return false;
        }
        pending.handler = std::move(handler);
        ++pending.generation;
        return true;
    }

    std::size_t take(Direction& direction, asio::mutable_buffer target) {
        const auto n = std::min(target.size(), direction.size());
        std::memcpy(target.data(), direction.bytes.data() + direction.offset, n);
        direction.offset += n;
        if (direction.offset == direction.bytes.size()) {
            direction.bytes.clear();
            direction.offset = 0;
        } else if (direction.offset >= capacity) {
            direction.bytes.erase(0, direction.offset);
            direction.offset = 0;
        }
        return n;
    }

    std::size_t put(Direction& direction, asio::const_buffer source) {
        const auto room = capacity > direction.size() ? capacity - direction.size() : 0;
        const auto n = std::min(room, source.size());
        direction.bytes.append(static_cast<const char*>(source.data()), n);
        return n;
    }

    // A waiting read of `direction`'s reader gets what is there now; the
    // reader's readable callback runs (on the reader's loop).
    void wakeReader(Direction& direction) {
        if (direction.size() == 0 && !direction.writerDone) return;
        if (direction.read.active()) {
            if (direction.size() > 0) {
                const auto n = take(direction, direction.read.target);
                complete(direction.read, {}, n);
                resumeWriter(direction);
            } else {
                complete(direction.read, asio::error::eof, 0);
            }
        }
        if (direction.readable) {
            asio::post(executors[&direction == &directions[0] ? 1 : 0], std::move(direction.readable));
            direction.readable = nullptr;
        }
    }

    // A waiting write of `direction`'s writer puts what fits now.
    void resumeWriter(Direction& direction) {
        if (!direction.write.active()) return;
        if (direction.readerGone) {
            complete(direction.write, asio::error::broken_pipe, 0);
            return;
        }
        const auto n = put(direction, direction.write.source);
        if (n == 0) return;
        complete(direction.write, {}, n);
        wakeReader(direction);
    }

    Pending& pendingOf(int side, bool reading) {
        return reading ? directions[1 - side].read : directions[side].write;
    }

    void abort(int side, bool reading) {
        complete(pendingOf(side, reading), asio::error::operation_aborted, 0);
    }

    // Called on the operation's own loop, as is the slot's handler.
    void connectSlot(Pending& pending, asio::cancellation_slot slot, int side, bool reading) {
        if (!slot.is_connected()) return;
        slot.assign([weak = weak_from_this(), side, reading,
                     generation = pending.generation](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            auto state = weak.lock();
            if (!state) return;
            std::lock_guard guard(state->lock);
            if (state->pendingOf(side, reading).generation == generation) state->abort(side, reading);
        });
    }
};

MemoryStream& MemoryStream::operator=(MemoryStream&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
        side_ = other.side_;
    }
    return *this;
}

MemoryStream::~MemoryStream() {
    close();
}

std::pair<MemoryStream, MemoryStream> MemoryStream::pair(const executor_type& first,
                                                         const executor_type& second, std::size_t capacity) {
    auto state = std::make_shared<State>(first, second, std::max<std::size_t>(capacity, 1));
    return {MemoryStream(state, 0), MemoryStream(state, 1)};
}

MemoryStream::executor_type MemoryStream::get_executor() const {
    return state_->executors[side_];
}

bool MemoryStream::is_open() const {
    return state_ && !state_->closed[side_];
}

std::size_t MemoryStream::available() const {
    if (!is_open()) return 0;
    std::lock_guard guard(state_->lock);
    return state_->directions[1 - side_].size();
}

bool MemoryStream::inputEnded() const {
    if (!is_open()) return true;
    std::lock_guard guard(state_->lock);
    const auto& input = state_->directions[1 - side_];
    return input.size() == 0 && input.writerDone;
}

void MemoryStream::shutdownSend() {
    if (!is_open()) return;
    std::lock_guard guard(state_->lock);
    auto& output = state_->directions[side_];
    if (output.writerDone) return;
    output.writerDone = true;
    state_->wakeReader(output);
}

void MemoryStream::close() {
    if (!is_open()) return;
    auto& state = *state_;
    std::lock_guard guard(state.lock);
    state.closed[side_] = true;
    auto& output = state.directions[side_];
    auto& input = state.directions[1 - side_];
    state.complete(input.read, asio::error::operation_aborted, 0);
    state.complete(output.write, asio::error::operation_aborted, 0);
    input.readable = nullptr;
    // Nobody reads what the other end sent or sends.
    input.readerGone = true;
    input.bytes.clear();
    input.offset = 0;
    state.resumeWriter(input);
    // The other end reads what was written, then the end.
    output.writerDone = true;
    state.wakeReader(output);
}

void MemoryStream::cancel() {
    if (!is_open()) return;
    std::lock_guard guard(state_->lock);
    state_->abort(side_, true);
    state_->abort(side_, false);
    state_->directions[1 - side_].readable = nullptr;
}

void MemoryStream::onReadable(std::function<void()> callback) {
    if (!is_open()) return;
    std::lock_guard guard(state_->lock);
    auto& input = state_->directions[1 - side_];
    input.readable = std::move(callback);
    state_->wakeReader(input);
}

void MemoryStream::dropReadableCallback() {
    if (!is_open()) return;
    std::lock_guard guard(state_->lock);
    state_->directions[1 - side_].readable = nullptr;
}

void MemoryStream::refuse(Handler handler) {
    handler.complete(asio::error::bad_descriptor, 0);
}

void MemoryStream::startRead(asio::mutable_buffer target, Handler handler, asio::cancellation_slot slot) {
    if (!is_open()) {
        refuse(std::move(handler));
        return;
    }
    auto& state = *state_;
    std::lock_guard guard(state.lock);
    auto& input = state.directions[1 - side_];
    Pending& pending = input.read;
    if (!state.admit(pending, std::move(handler))) return;
    pending.target = target;
    if (target.size() == 0) {
        state.complete(pending, {}, 0);
        return;
    }
    if (input.size() > 0 || input.writerDone) {
        state.wakeReader(input);
        return;
    }
    state.connectSlot(pending, slot, side_, true);
}

void MemoryStream::startWrite(asio::const_buffer source, Handler handler, asio::cancellation_slot slot) {
    if (!is_open()) {
        refuse(std::move(handler));
        return;
    }
    auto& state = *state_;
    std::lock_guard guard(state.lock);
    auto& output = state.directions[side_];
    Pending& pending = output.write;
    if (!state.admit(pending, std::move(handler))) return;
    pending.source = source;
    if (source.size() == 0) {
        state.complete(pending, {}, 0);
        return;
    }
    if (output.readerGone || output.writerDone) {
        state.complete(pending, asio::error::broken_pipe, 0);
        return;
    }
    state.resumeWriter(output);
    if (pending.active()) state.connectSlot(pending, slot, side_, false);
}

}  // namespace orlinth
