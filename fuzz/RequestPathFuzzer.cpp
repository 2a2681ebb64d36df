// The engine's request path on an in-memory client stream: requests are read
// one after the other as on a kept-alive connection (errors answered as the
// engine answers them), each gets its rule context from a configuration with
// every rule kind, and the engine's own answers and the upstream head are
// written. Nothing is forwarded: no socket is opened.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/model/ProxyConfiguration.hpp"
#include "services/proxy/ClientChannel.hpp"
#include "services/proxy/RequestProcessing.hpp"

using namespace orlinth;
namespace asio = boost::asio;

namespace {

// Reads come from the input in pieces; writes are collected.
class MemoryStream {
public:
    using executor_type = asio::io_context::executor_type;
    MemoryStream(asio::io_context& context, std::string_view input, std::size_t piece)
        : executor_(context.get_executor()), input_(input), piece_(piece) {}
    executor_type get_executor() { return executor_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& target) {
                boost::system::error_code ec;
                std::size_t n = 0;
                if (input_.empty()) {
                    ec = asio::error::eof;
                } else {
                    n = asio::buffer_copy(target,
                                          asio::buffer(input_.data(), std::min(piece_, input_.size())));
                    input_.remove_prefix(n);
                }
                asio::post(executor_, [handler = std::move(handler), ec, n]() mutable { handler(ec, n); });
            },
            token, buffers);
    }
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const Buffers& source) {
                auto n = asio::buffer_size(source);
                written_ += n;
                asio::post(executor_, [handler = std::move(handler), n]() mutable {
                    handler(boost::system::error_code{}, n);
                });
            },
            token, buffers);
    }

private:
    executor_type executor_;
    std::string_view input_;
    std::size_t piece_;
    std::size_t written_ = 0;
};

const ProxyConfiguration& configuration() {
    static const ProxyConfiguration value = [] {
        ProxyConfiguration c;
        c.sourceApps = "";
        c.rewriteToLocalhost = false;
        c.forwardRuleGroups = {ForwardRuleGroup::make(
            Uuid::random(), "fuzz", "",
            std::vector<ForwardRuleEntry>{{Uuid::random(), "example", "http://127.0.0.1:9/base", "", ""},
                                          {Uuid::random(), "/ws", "wss://socket.test", "GET", ""}},
            true)};
        c.additionalHeaders = {HTTPHeader::make(Uuid::random(), "X-A", "1", std::nullopt,
                                                HeaderInjectionStage::request, true, {}),
                               HTTPHeader::make(Uuid::random(), "", "", std::string("X-B: 2\nHost: h"),
                                                HeaderInjectionStage::response, true, {"a", "GET,POST", ""})};
        c.cors.rules = {CORSRule{Uuid::random(), "/api", true}};
        c.mockRules = {MockRule{Uuid::random(), "/mock", "", "299", "{}", true}};
        return c;
    }();
    return value;
}

Awaitable<void> serve(MemoryStream& stream, ClientChannel& channel, const EngineEnvironment& environment) {
    boost::beast::flat_buffer buffer;
    for (int i = 0; i < 16; ++i) {
        auto request = co_await RequestProcessing::readRequest(stream, channel, environment, buffer);
        if (!request || !channel.isActive()) co_return;
        auto made = ForwardRequestContext::make(
            request->head, configuration(), i % 2 == 1,
            i % 2 == 1 ? std::optional<std::string>("api.example.com") : std::nullopt, std::uint16_t{443},
            std::nullopt, std::nullopt);
        if (!made) {
            co_await writeToClient(stream, channel, EngineAnswers::errorResponse(400, made.error()));
            continue;
        }
        const auto& context = made.value();
        std::string out = serialize(context.forwardHead);
        if (context.mockRule) out += RequestProcessing::mockAnswer(request->head.version, context);
        ResponseHead head;
        head.headers = {{"Content-Length", "0"}, {"Connection", "close"}};
        mergeResponseHeaders(head, context.responseHeaderFields, context.corsHeaders,
                             context.proxyDebugHeaders);
        out += serialize(head);
        co_await writeToClient(stream, channel, out);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t piece = input.empty() ? 1 : static_cast<unsigned char>(input.front()) % 200 + 1;
    if (!input.empty()) input.remove_prefix(1);
    asio::io_context context(1);
    auto channel = std::make_shared<ClientChannel>(ClientChannel::Socket(context));
    EngineEnvironment environment;
    MemoryStream stream(context, input, piece);
    asio::co_spawn(context, serve(stream, *channel, environment), asio::detached);
    context.run();
    return 0;
}
