#include "services/proxy/MemoryStream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

#include "services/proxy/Coroutines.hpp"
#include "services/proxy/HTTPParsers.hpp"

using namespace orlinth;
namespace asio = boost::asio;

namespace {

// Runs `body` as a coroutine on a loop of its own until it is done.
template <class Body>
void runOnLoop(Body body) {
    asio::io_context loop;
    bool done = false;
    asio::co_spawn(
        loop,
        [&]() -> Awaitable<void> {
            co_await body(loop.get_executor());
            done = true;
        },
        asio::detached);
    loop.run_for(std::chrono::seconds(20));
    ASSERT_TRUE(done) << "the coroutine did not finish";
}

}  // namespace

TEST(MemoryStream, BytesArriveInOrderWithBackPressureThenTheEnd) {
    runOnLoop([](asio::any_io_executor executor) -> Awaitable<void> {
        auto [a, b] = MemoryStream::pair(executor, 1000);
        std::string sent(100'000, '\0');
        for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
        bool written = false;
        // The writer is held back by the capacity until the reader takes
        // bytes; the reader sees the end after the last byte.
        asio::co_spawn(
            executor,
            [&, &a = a]() -> Awaitable<void> {
                auto [ec, n] = co_await asio::async_write(a, asio::buffer(sent), useTuple);
                EXPECT_FALSE(ec);
                EXPECT_EQ(n, sent.size());
                written = true;
                a.shutdownSend();
            },
            asio::detached);
        asio::steady_timer pause(executor, std::chrono::milliseconds(20));
        co_await pause.async_wait(useTuple);
        EXPECT_FALSE(written) << "a write larger than the capacity waits for the reader";
        EXPECT_EQ(b.available(), 1000u);
        std::string received;
        char piece[777];
        for (;;) {
            auto [ec, n] = co_await b.async_read_some(asio::buffer(piece), useTuple);
            received.append(piece, n);
            if (ec) {
                EXPECT_EQ(ec, asio::error::eof);
                break;
            }
        }
        EXPECT_TRUE(written);
        EXPECT_EQ(received, sent);
        EXPECT_TRUE(b.inputEnded());
    });
}

TEST(MemoryStream, CloseEndsBothWaysAndCancelEndsOnlyWhatWaits) {
    runOnLoop([](asio::any_io_executor executor) -> Awaitable<void> {
        auto [a, b] = MemoryStream::pair(executor, 64);
        // What was written before the close is still read, then the end;
        // writing to a closed end fails.
        co_await asio::async_write(a, asio::buffer(std::string("last words")), useTuple);
        a.close();
        std::string received(64, '\0');
        auto [readError, n] = co_await asio::async_read(b, asio::buffer(received), useTuple);
        EXPECT_EQ(readError, asio::error::eof);
        EXPECT_EQ(received.substr(0, n), "last words");
        auto [writeError, m] = co_await asio::async_write(b, asio::buffer(std::string("x")), useTuple);
        EXPECT_EQ(writeError, asio::error::broken_pipe);
        auto [closedError, k] = co_await a.async_read_some(asio::buffer(received), useTuple);
        EXPECT_EQ(closedError, asio::error::bad_descriptor);
        (void)m;
        (void)k;

        // `cancel` ends a waiting read; the stream goes on.
        auto [c, d] = MemoryStream::pair(executor, 64);
        bool aborted = false;
        asio::co_spawn(
            executor,
            [&, &d = d]() -> Awaitable<void> {
                char byte;
                auto [ec, got] = co_await d.async_read_some(asio::buffer(&byte, 1), useTuple);
                aborted = ec == asio::error::operation_aborted && got == 0;
            },
            asio::detached);
        asio::steady_timer pause(executor, std::chrono::milliseconds(5));
        co_await pause.async_wait(useTuple);
        d.cancel();
        co_await pause.async_wait(useTuple);
        EXPECT_TRUE(aborted);
        co_await asio::async_write(c, asio::buffer(std::string("on")), useTuple);
        char two[2];
        auto [again, got] = co_await asio::async_read(d, asio::buffer(two), useTuple);
        EXPECT_FALSE(again);
        EXPECT_EQ(std::string(two, got), "on");

        // A read raced against a timer is cancelled when the timer wins.
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer limit(executor, std::chrono::milliseconds(5));
        char byte;
        auto raced =
            co_await (d.async_read_some(asio::buffer(&byte, 1), useTuple) || limit.async_wait(useTuple));
        EXPECT_EQ(raced.index(), 1u);
        co_await asio::async_write(c, asio::buffer(std::string("!")), useTuple);
        auto [after, one] = co_await d.async_read_some(asio::buffer(&byte, 1), useTuple);
        EXPECT_FALSE(after);
        EXPECT_EQ(one, 1u);
        EXPECT_EQ(byte, '!');

        // The readable callback fires for bytes and for the end.
        int calls = 0;
        d.onReadable([&] { ++calls; });
        co_await asio::async_write(c, asio::buffer(std::string("?")), useTuple);
        co_await pause.async_wait(useTuple);
        EXPECT_EQ(calls, 1);
        EXPECT_FALSE(d.inputEnded());
    });
}

TEST(MemoryStream, CarriesAnHTTPMessageToBeastsParser) {
    runOnLoop([](asio::any_io_executor executor) -> Awaitable<void> {
        auto [a, b] = MemoryStream::pair(executor, 16);
        const std::string request = "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello";
        asio::co_spawn(
            executor,
            [&, &a = a]() -> Awaitable<void> {
                co_await asio::async_write(a, asio::buffer(request), useTuple);
            },
            asio::detached);
        boost::beast::flat_buffer buffer;
        RequestParser parser;
        auto [ec, n] = co_await boost::beast::http::async_read_header(b, buffer, parser, useTuple);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(parser.head.method, "POST");
        EXPECT_EQ(parser.head.target, "/upload");
        std::string body;
        while (!parser.is_done()) {
            auto [readError, got] = co_await boost::beast::http::async_read_some(b, buffer, parser, useTuple);
            body += parser.pendingBody;
            parser.pendingBody.clear();
            if (readError) break;
        }
        body += parser.pendingBody;
        EXPECT_EQ(body, "hello");
        (void)n;
    });
}

// Two ends on two loops, each run by its own thread: both directions carry
// their bytes intact through a small capacity, and every completion runs on
// the loop of the end that started the operation. (Each loop runs out of
// work, and returns, once its end is done.)
TEST(MemoryStream, EndsOnTwoLoopsCarryBothWaysAndCompleteOnTheirOwnLoop) {
    asio::io_context first;
    asio::io_context second;
    auto [a, b] = MemoryStream::pair(first.get_executor(), second.get_executor(), 257);
    EXPECT_EQ(a.get_executor(), asio::any_io_executor(first.get_executor()));
    EXPECT_EQ(b.get_executor(), asio::any_io_executor(second.get_executor()));

    auto pattern = [](std::size_t size, char base) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(base + i % 23);
        return bytes;
    };
    const std::string toSecond = pattern(3'000'000, 'a');
    const std::string toFirst = pattern(2'000'000, 'A');
    // Sends `out`, shuts its side down, reads everything the other end sends.
    auto exchange = [](MemoryStream& end, asio::io_context& own, const std::string& out, std::string& in,
                       bool& wrongLoop, int& done) -> Awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(
            executor,
            [&]() -> Awaitable<void> {
                std::size_t offset = 0;
                while (offset < out.size()) {
                    const auto piece = std::min<std::size_t>(out.size() - offset, 1 + offset % 4099);
                    auto [ec, n] =
                        co_await end.async_write_some(asio::buffer(out.data() + offset, piece), useTuple);
                    if (!own.get_executor().running_in_this_thread()) wrongLoop = true;
                    if (ec) co_return;
                    offset += n;
                }
                end.shutdownSend();
                ++done;
            },
            asio::detached);
        char buffer[1000];
        for (;;) {
            auto [ec, n] =
                co_await end.async_read_some(asio::buffer(buffer, 1 + in.size() % sizeof buffer), useTuple);
            if (!own.get_executor().running_in_this_thread()) wrongLoop = true;
            in.append(buffer, n);
            if (ec) break;
        }
        ++done;
    };
    std::string atSecond, atFirst;
    bool wrongLoop[2] = {false, false};
    int done[2] = {0, 0};
    asio::co_spawn(first, exchange(a, first, toSecond, atFirst, wrongLoop[0], done[0]), asio::detached);
    asio::co_spawn(second, exchange(b, second, toFirst, atSecond, wrongLoop[1], done[1]), asio::detached);
    std::thread secondThread([&] { second.run_for(std::chrono::seconds(60)); });
    first.run_for(std::chrono::seconds(60));
    secondThread.join();
    EXPECT_EQ(done[0], 2);
    EXPECT_EQ(done[1], 2);
    EXPECT_FALSE(wrongLoop[0]);
    EXPECT_FALSE(wrongLoop[1]);
    EXPECT_TRUE(atSecond == toSecond) << atSecond.size();
    EXPECT_TRUE(atFirst == toFirst) << atFirst.size();
}
