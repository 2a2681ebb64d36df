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

}  // namespace orlinth
