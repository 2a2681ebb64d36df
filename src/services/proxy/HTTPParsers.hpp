#pragma once

#include <cstdint>
#include <string>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/system/error_code.hpp>

#include "services/proxy/HTTPMessage.hpp"

namespace orlinth {

// Limits of the engine's HTTP/1 parsing. A request or response head (request
// or status line and header fields, and likewise trailers) may take up to
// 64 KiB. Bodies both ways are streamed and never bounded in size.
inline constexpr std::uint32_t maximumHeadSize = 64 * 1024;

// Messages the engine refuses although the HTTP parser could read them. The
// framing errors: the message could be read in more than one way on its path
// (a request is answered 400, an upstream response 502).
enum class MessageError {
    // A field value continued on the next line (obs-fold).
    foldedField = 1,
    // "Transfer-Encoding" other than one field that says only "chunked".
    unsupportedTransferEncoding,
    // "Transfer-Encoding" beside "Content-Length".
    lengthWithTransferEncoding,
    // "Transfer-Encoding" in an HTTP/1.0 message.
    transferEncodingInHTTP10,
};
const boost::system::error_category& messageErrorCategory();
boost::system::error_code makeErrorCode(MessageError error);
// The framing error of a complete head, if any.
boost::system::error_code framingError(const HeaderList& fields, unsigned version);

// Parses one client request: the head, then body pieces that collect in
// `pendingBody` (already without any chunked framing) until the caller takes
// them, then trailers.
class RequestParser : public boost::beast::http::basic_parser<true> {
public:
    RequestParser();

    RequestHead head;
    std::string pendingBody;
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
