#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/system/error_code.hpp>

namespace orlinth {

// The completion handler of an operation under way, its type erased, kept
// until the operation completes; it keeps its executor's loop running while
// it waits. Completing it posts the handler with the result to its
// executor, never runs it in place.
class PendingCompletion {
public:
    using executor_type = boost::asio::any_io_executor;

    PendingCompletion() = default;
    template <class Handler>
    PendingCompletion(Handler&& handler, const executor_type& fallback)
        : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler), fallback)) {}

    explicit operator bool() const { return impl_ != nullptr; }
    // Leaves this empty.
    void complete(boost::system::error_code ec, std::size_t n) {
        auto impl = std::move(impl_);
        if (impl) impl->complete(ec, n);
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void complete(boost::system::error_code ec, std::size_t n) = 0;
    };
    template <class Handler>
    struct Impl final : Base {
        Impl(Handler&& handler, const executor_type& fallback)
            : handler(std::move(handler)),
              work(boost::asio::prefer(boost::asio::get_associated_executor(this->handler, fallback),
                                       boost::asio::execution::outstanding_work.tracked)) {}
        void complete(boost::system::error_code ec, std::size_t n) override {
            boost::asio::post(work, boost::beast::bind_front_handler(std::move(handler), ec, n));
        }
        Handler handler;
        executor_type work;
    };
    std::unique_ptr<Base> impl_;
};

}  // namespace orlinth
