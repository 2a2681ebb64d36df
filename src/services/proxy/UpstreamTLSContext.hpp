#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace orlinth {

// The TLS client settings of upstream connections, made on first use and
// shared by every connection of one server: the system's trust roots (OpenSSL's
// default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply), verification of the
// chain, and ALPN offering only "http/1.1". Host-name verification and SNI
// are set per connection.
class UpstreamTLSContext {
public:
    // Null with `error` set when the settings cannot be made.
    boost::asio::ssl::context* context(std::string& error);

private:
    std::once_flag once_;
    std::unique_ptr<boost::asio::ssl::context> context_;
    std::string error_;
};

}  // namespace orlinth
