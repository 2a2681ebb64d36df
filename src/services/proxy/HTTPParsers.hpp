#pragma once

#include <cstdint>
#include <string>

#include <boost/beast/http/basic_parser.hpp>

#include "services/proxy/HTTPMessage.hpp"

namespace orlinth {

// Limits of the engine's HTTP/1 parsing. A request or response head (request
// or status line and header fields, and likewise trailers) may take up to
// 64 KiB; a request body collected before forwarding up to 256 MiB. Response
// bodies are streamed and never bounded.
inline constexpr std::uint32_t maximumHeadSize = 64 * 1024;
inline constexpr std::uint64_t maximumRequestBodySize = std::uint64_t{256} * 1024 * 1024;

// Parses one client request into a head, the whole body and its trailers.
class RequestParser : public boost::beast::http::basic_parser<true> {
public:
    RequestParser();

    RequestHead head;
    std::string body;
    HeaderList trailers;

    bool hasHead() const { return headComplete_; }
    // "Expect: 100-continue" on an HTTP/1.1 request.
    bool expectsContinue() const;

private:
    void on_request_impl(boost::beast::http::verb method, boost::beast::string_view methodText,
                         boost::beast::string_view target, int version,
                         boost::beast::error_code& ec) override;
    void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
    void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                       boost::beast::string_view value, boost::beast::error_code& ec) override;
    void on_header_impl(boost::beast::error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>& contentLength,
                           boost::beast::error_code& ec) override;
    std::size_t on_body_impl(boost::beast::string_view data, boost::beast::error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                              boost::beast::error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view data,
                                   boost::beast::error_code& ec) override;
    void on_finish_impl(boost::beast::error_code& ec) override;

    bool headComplete_ = false;
};

// Parses one upstream response: the head, then body pieces that collect in
// `pendingBody` (already without any chunked framing) until the caller takes
// them, then trailers.
class ResponseParser : public boost::beast::http::basic_parser<false> {
public:
    ResponseParser();

    ResponseHead head;
    std::string pendingBody;
    HeaderList trailers;

private:
    void on_request_impl(boost::beast::http::verb, boost::beast::string_view, boost::beast::string_view, int,
                         boost::beast::error_code&) override {}
    void on_response_impl(int status, boost::beast::string_view reason, int version,
                          boost::beast::error_code& ec) override;
    void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                       boost::beast::string_view value, boost::beast::error_code& ec) override;
    void on_header_impl(boost::beast::error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) override;
    std::size_t on_body_impl(boost::beast::string_view data, boost::beast::error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                              boost::beast::error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view data,
                                   boost::beast::error_code& ec) override;
    void on_finish_impl(boost::beast::error_code& ec) override;

    bool headComplete_ = false;
};

}  // namespace orlinth
