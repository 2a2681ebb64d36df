#include "services/proxy/UpstreamTLSContext.hpp"

#include <openssl/ssl.h>

namespace orlinth {

boost::asio::ssl::context* UpstreamTLSContext::context(std::string& error) {
    std::call_once(once_, [this] {
        namespace ssl = boost::asio::ssl;
        try {
            auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
            context->set_default_verify_paths();
            context->set_verify_mode(ssl::verify_peer);
            static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
            if (SSL_CTX_set_alpn_protos(context->native_handle(), alpn, sizeof alpn) != 0) {
                error_ = "无法设置 ALPN";
                return;
            }
            context_ = std::move(context);
        } catch (const std::exception& e) {
            error_ = e.what();
        }
    });
    if (!context_) error = error_;
    return context_.get();
}

}  // namespace orlinth
