#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

namespace orlinth {

// The TLS client settings of upstream connections, made on first use and
// shared by every connection of one server: the system's trust roots (OpenSSL's
// default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply), verification of the
// chain, and ALPN offering "h2" and "http/1.1". Host-name verification and SNI
// are set per connection.
//
// With an extra CA file (the configuration's `upstreamCAFile`) the roots are
// the system's and the file's certificates; such a context is made when a
// connection first needs it and made again when the file changes (another
// inode, size or modification time). Contexts are kept for the server's life,
// since connections made with an earlier one may still be open.
class UpstreamTLSContext {
public:
    // Null with `error` set when the settings cannot be made (for an extra
    // CA file: it cannot be read or holds no certificate OpenSSL loads).
    boost::asio::ssl::context* context(std::string& error, const std::string& extraCAFile = {});

private:
    std::once_flag once_;
    std::unique_ptr<boost::asio::ssl::context> context_;
    std::string error_;

    struct WithExtraRoots {
        std::string stamp;
        boost::asio::ssl::context* context = nullptr;
    };
    std::mutex extraMutex_;
    std::map<std::string, WithExtraRoots> withExtraRoots_;
    std::vector<std::unique_ptr<boost::asio::ssl::context>> made_;
};

}  // namespace orlinth
