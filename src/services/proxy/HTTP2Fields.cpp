#include "services/proxy/HTTP2Fields.hpp"

#include <string>

namespace orlinth {

bool isHTTP1ConnectionField(std::string_view name) {
    for (auto hopByHop :
         {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te"})
        if (headers::namesEqual(name, hopByHop)) return true;
    return false;
}

std::vector<HTTPHeaderField> http2Fields(const HeaderList& fields) {
    ConnectionFields named(fields, false);
    std::vector<HTTPHeaderField> out;
    out.reserve(fields.size());
    for (const auto& field : fields) {
        if (isHTTP1ConnectionField(field.name)) continue;
        if (!headers::namesEqual(field.name, "content-length") && named.contains(field.name)) continue;
        std::string name = field.name;
        for (auto& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        out.push_back({std::move(name), field.value});
    }
    return out;
}

bool negotiatedHTTP2(const SSL* ssl) {
    const unsigned char* protocol = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(ssl, &protocol, &length);
    return length == 2 && protocol[0] == 'h' && protocol[1] == '2';
}

nghttp2_nv nameValue(const std::string& name, const std::string& value) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
            NGHTTP2_NV_FLAG_NONE};
}

bool submitTrailers(nghttp2_session* session, std::int32_t id, const HeaderList& trailers) {
    const auto fields = http2Fields(trailers);
    std::vector<nghttp2_nv> list;
    list.reserve(fields.size());
    for (const auto& field : fields) list.push_back(nameValue(field.name, field.value));
    return nghttp2_submit_trailer(session, id, list.data(), list.size()) == 0;
}

}  // namespace orlinth
