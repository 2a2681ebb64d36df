#include "services/proxy/HTTPParsers.hpp"

#include <algorithm>

namespace orlinth {

namespace beast = boost::beast;

namespace {

class MessageErrorCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "orlinth.framing"; }
    std::string message(int value) const override {
        switch (static_cast<MessageError>(value)) {
            case MessageError::foldedField:
                return "a header field continues on the next line (obs-fold)";
            case MessageError::unsupportedTransferEncoding:
                return "Transfer-Encoding other than a single \"chunked\"";
            case MessageError::lengthWithTransferEncoding:
                return "both Transfer-Encoding and Content-Length";
            case MessageError::transferEncodingInHTTP10:
                return "Transfer-Encoding in an HTTP/1.0 message";
        }
        return "unacceptable message";
    }
};

// The parser hands over a field's name and value as views into the bytes it
// parsed, the value right after the colon and the blanks that follow it.
// Only a value that went on over more lines is elsewhere: joined in a buffer
// of the parser's own, or, when the first line held nothing, on a later line.
bool isFolded(beast::string_view name, beast::string_view value) {
    const char* p = name.data() + name.size() + 1;  // past the colon
    while (*p == ' ' || *p == '\t') ++p;
    return p != value.data();
}

bool isChunkedOnly(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return headers::namesEqual(value, "chunked");
}

}  // namespace

const boost::system::error_category& messageErrorCategory() {
    static const MessageErrorCategory category;
    return category;
}

boost::system::error_code makeErrorCode(MessageError error) {
    return {static_cast<int>(error), messageErrorCategory()};
}

boost::system::error_code framingError(const HeaderList& fields, unsigned version) {
    const HTTPHeaderField* coding = nullptr;
    std::size_t codings = 0;
    bool hasLength = false;
    for (const auto& field : fields) {
        if (headers::namesEqual(field.name, "Transfer-Encoding")) {
            coding = &field;
            ++codings;
        } else if (headers::namesEqual(field.name, "Content-Length")) {
            hasLength = true;
        }
    }
    if (codings == 0) return {};
    if (version < 11) return makeErrorCode(MessageError::transferEncodingInHTTP10);
    if (codings > 1 || !isChunkedOnly(coding->value))
        return makeErrorCode(MessageError::unsupportedTransferEncoding);
    if (hasLength) return makeErrorCode(MessageError::lengthWithTransferEncoding);
    return {};
}

RequestParser::RequestParser() {
    header_limit(maximumHeadSize);
    body_limit(boost::none);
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
    if (isFolded(name, value)) {
        ec = makeErrorCode(MessageError::foldedField);
        return;
    }
    ec = {};
    auto& list = headComplete_ ? trailers : head.headers;
    // Room for a usual head at once, not one growth after another.
    if (list.capacity() == 0) list.reserve(16);
    list.push_back({std::string(name.data(), name.size()), std::string(value.data(), value.size())});
}

void RequestParser::on_header_impl(beast::error_code& ec) {
    ec = framingError(head.headers, head.version);
    headComplete_ = true;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code& ec) {
    ec = {};
}

std::size_t RequestParser::on_body_impl(beast::string_view data, beast::error_code& ec) {
    ec = {};
    pendingBody.append(data.data(), data.size());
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
    if (isFolded(name, value)) {
        ec = makeErrorCode(MessageError::foldedField);
        return;
    }
    ec = {};
    auto& list = headComplete_ ? trailers : head.headers;
    // Room for a usual head at once, not one growth after another.
    if (list.capacity() == 0) list.reserve(16);
    list.push_back({std::string(name.data(), name.size()), std::string(value.data(), value.size())});
}

void ResponseParser::on_header_impl(beast::error_code& ec) {
    ec = framingError(head.headers, head.version);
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
