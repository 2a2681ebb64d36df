#include "services/proxy/HTTPParsers.hpp"

#include <algorithm>

namespace orlinth {

namespace beast = boost::beast;

RequestParser::RequestParser() {
    header_limit(maximumHeadSize);
    body_limit(maximumRequestBodySize);
    eager(true);
}

bool RequestParser::expectsContinue() const {
    if (head.version < 11) return false;
    auto expect = headers::first(head.headers, "Expect");
    return expect && headers::namesEqual(*expect, "100-continue");
}

void RequestParser::on_request_impl(beast::http::verb, beast::string_view methodText,
                                    beast::string_view target, int version, beast::error_code& ec) {
    ec = {};
    head.method.assign(methodText.data(), methodText.size());
    head.target.assign(target.data(), target.size());
    head.version = version >= 11 ? 11 : 10;
}

void RequestParser::on_field_impl(beast::http::field, beast::string_view name, beast::string_view value,
                                  beast::error_code& ec) {
    ec = {};
    auto& list = headComplete_ ? trailers : head.headers;
    list.push_back({std::string(name.data(), name.size()), std::string(value.data(), value.size())});
}

void RequestParser::on_header_impl(beast::error_code& ec) {
    ec = {};
    headComplete_ = true;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& contentLength,
                                      beast::error_code& ec) {
    ec = {};
    // Reserve what the head announces, but never trust it for more than 1 MiB
    // before the bytes have actually arrived.
    if (contentLength)
        body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*contentLength, 1 << 20)));
}

std::size_t RequestParser::on_body_impl(beast::string_view data, beast::error_code& ec) {
    ec = {};
    body.append(data.data(), data.size());
    return data.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code& ec) {
    ec = {};
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view data, beast::error_code& ec) {
    return on_body_impl(data, ec);
}

void RequestParser::on_finish_impl(beast::error_code& ec) {
    ec = {};
}

ResponseParser::ResponseParser() {
    header_limit(maximumHeadSize);
    body_limit(boost::none);
    eager(true);
}

void ResponseParser::on_response_impl(int status, beast::string_view reason, int version,
                                      beast::error_code& ec) {
    ec = {};
    head.status = static_cast<unsigned>(status);
    head.reason.assign(reason.data(), reason.size());
    head.version = version >= 11 ? 11 : 10;
}

void ResponseParser::on_field_impl(beast::http::field, beast::string_view name, beast::string_view value,
                                   beast::error_code& ec) {
    ec = {};
    auto& list = headComplete_ ? trailers : head.headers;
    list.push_back({std::string(name.data(), name.size()), std::string(value.data(), value.size())});
}

void ResponseParser::on_header_impl(beast::error_code& ec) {
    ec = {};
    headComplete_ = true;
}

void ResponseParser::on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code& ec) {
    ec = {};
}

std::size_t ResponseParser::on_body_impl(beast::string_view data, beast::error_code& ec) {
    ec = {};
    pendingBody.append(data.data(), data.size());
    return data.size();
}

void ResponseParser::on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code& ec) {
    ec = {};
}

std::size_t ResponseParser::on_chunk_body_impl(std::uint64_t, beast::string_view data,
                                               beast::error_code& ec) {
    return on_body_impl(data, ec);
}

void ResponseParser::on_finish_impl(beast::error_code& ec) {
    ec = {};
}

}  // namespace orlinth
