// The engine's HTTP/1 request parser on arbitrary bytes, fed in pieces as a
// socket would deliver them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "services/proxy/HTTPMessage.hpp"
#include "services/proxy/HTTPParsers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // The first byte picks the piece size, so splits at every place are tried.
    std::size_t piece = input.empty() ? 1 : static_cast<unsigned char>(input.front()) % 64 + 1;
    if (!input.empty()) input.remove_prefix(1);
    orlinth::RequestParser parser;
    std::string pending;
    while (!input.empty() && !parser.is_done()) {
        auto take = std::min(piece, input.size());
        pending.append(input.substr(0, take));
        input.remove_prefix(take);
        boost::system::error_code ec;
        auto used = parser.put(boost::asio::buffer(pending), ec);
        pending.erase(0, used);
        if (ec && ec != boost::beast::http::error::need_more) break;
    }
    if (parser.hasHead()) {
        (void)orlinth::serialize(parser.head);
        (void)orlinth::isUpgradeRequest(parser.head);
        (void)orlinth::isChunkedTransferEncoding(parser.head.headers);
        (void)parser.expectsContinue();
    }
    return 0;
}
