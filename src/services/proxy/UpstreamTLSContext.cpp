#include "services/proxy/UpstreamTLSContext.hpp"

#include "services/proxy/HTTP2Fields.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace orlinth {
namespace {

namespace ssl = boost::asio::ssl;

// The verified client context with ALPN "h2" and "http/1.1"; `extraCAFile` adds its
// certificates to the system's roots. Throws with the reason.
std::unique_ptr<ssl::context> makeContext(const std::string& extraCAFile) {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
    context->set_default_verify_paths();
    if (!extraCAFile.empty()) {
        ::ERR_clear_error();
        if (SSL_CTX_load_verify_locations(context->native_handle(), extraCAFile.c_str(), nullptr) != 1) {
            const unsigned long code = ::ERR_get_error();
            char reason[256] = "no certificate loaded";
            if (code != 0) ::ERR_error_string_n(code, reason, sizeof reason);
            throw std::runtime_error("上游 CA 文件无法使用：" + extraCAFile + "（" + reason + "）");
        }
    }
    context->set_verify_mode(ssl::verify_peer);
    if (SSL_CTX_set_alpn_protos(context->native_handle(), alpnHTTP2AndHTTP11, sizeof alpnHTTP2AndHTTP11) != 0)
        throw std::runtime_error("无法设置 ALPN");
    return context;
}

}  // namespace

boost::asio::ssl::context* UpstreamTLSContext::context(std::string& error, const std::string& extraCAFile) {
    if (!extraCAFile.empty()) {
        struct stat status {};
        if (::stat(extraCAFile.c_str(), &status) != 0) {
            error = "上游 CA 文件无法使用：" + extraCAFile + "（" + std::strerror(errno) + "）";
            return nullptr;
        }
        const std::string stamp = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ":" +
                                  std::to_string(status.st_size) + ":" +
                                  std::to_string(status.st_mtim.tv_sec) + "." +
                                  std::to_string(status.st_mtim.tv_nsec);
        std::lock_guard lock(extraMutex_);
        auto& entry = withExtraRoots_[extraCAFile];
        if (entry.context && entry.stamp == stamp) return entry.context;
        try {
            made_.push_back(makeContext(extraCAFile));
        } catch (const std::exception& e) {
            error = e.what();
            return nullptr;
        }
        entry = {stamp, made_.back().get()};
        return entry.context;
    }
    std::call_once(once_, [this] {
        try {
            context_ = makeContext({});
        } catch (const std::exception& e) {
            error_ = e.what();
        }
    });
    if (!context_) error = error_;
    return context_.get();
}

}  // namespace orlinth
