#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/ChildProcess.hpp"

namespace orlinth::test {

// A test certificate authority for origin servers (not the proxy's root): its
// root file goes into SSL_CERT_FILE of the proxy, so that the proxy's upstream
// TLS connections verify the origin as they would verify a real server.
struct OriginCertificates {
    // Loopback addresses on which a test may run an origin at port 443 (each
    // test process takes the first it can bind).
    static std::vector<std::string> httpsAddresses() {
        std::vector<std::string> addresses;
        for (int i = 1; i <= 16; ++i) addresses.push_back("127.0.43." + std::to_string(i));
        return addresses;
    }

    std::filesystem::path rootCertificate;
    std::filesystem::path certificate;
    std::filesystem::path key;

    // Root and one leaf for "origin.test", "localhost", 127.0.0.1 and the
    // loopback addresses of `httpsAddresses` in `directory`.
    static OriginCertificates create(const std::filesystem::path& directory) {
        OriginCertificates files{directory / "origin-root.pem", directory / "origin.pem",
                                 directory / "origin.key"};
        auto rootKey = directory / "origin-root.key";
        auto request = directory / "origin.csr";
        auto extension = directory / "origin.ext";
        auto run = [](std::vector<std::string> arguments) {
            auto result = runProcess("/usr/bin/openssl", arguments);
            if (!result.succeeded()) throw std::runtime_error("openssl failed: " + result.standardError);
        };
        run({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Origin Test Root",
             "-keyout", rootKey.string(), "-out", files.rootCertificate.string(), "-addext",
             "basicConstraints=critical,CA:TRUE"});
        run({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=origin.test", "-keyout",
             files.key.string(), "-out", request.string()});
        {
            std::ofstream out(extension);
            out << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                   "subjectAltName=DNS:origin.test,DNS:localhost,IP:127.0.0.1";
            for (const auto& address : httpsAddresses()) out << ",IP:" << address;
            out << "\n";
        }
        run({"x509", "-req", "-sha256", "-days", "2", "-in", request.string(), "-CA",
             files.rootCertificate.string(), "-CAkey", rootKey.string(), "-CAcreateserial", "-out",
             files.certificate.string(), "-extfile", extension.string()});
        return files;
    }
};

// An HTTP or HTTPS origin on 127.0.0.1 that answers every request with 200 and
// a JSON body describing what it received (method, target, headers, body), plus
// a "Cache-Control: upstream" header that rules may replace.
class LocalOrigin {
public:
    struct Request {
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    };

    // `certificates` null: plain HTTP.
    explicit LocalOrigin(const OriginCertificates* certificates = nullptr,
                         const std::string& address = "127.0.0.1", unsigned short port = 0)
        : acceptor_(loop_, {boost::asio::ip::make_address(address), port}) {
        if (certificates) {
            tls_ = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
            tls_->use_certificate_chain_file(certificates->certificate.string());
            tls_->use_private_key_file(certificates->key.string(), boost::asio::ssl::context::pem);
        }
        boost::asio::co_spawn(loop_, accept(), boost::asio::detached);
        thread_ = std::thread([this] { loop_.run(); });
    }
    ~LocalOrigin() {
        boost::asio::post(loop_, [this] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
        });
        loop_.stop();
        thread_.join();
    }

    // An HTTPS origin at port 443 of the first free address of
    // OriginCertificates::httpsAddresses; null when none can be bound (for
    // want of the right to bind port 443).
    static std::unique_ptr<LocalOrigin> onPort443(const OriginCertificates& certificates) {
        for (const auto& address : OriginCertificates::httpsAddresses()) {
            try {
                return std::make_unique<LocalOrigin>(&certificates, address, 443);
            } catch (const boost::system::system_error&) {
            }
        }
        return nullptr;
    }

    // Serves `body` with `contentType` for the request target `target` (in
    // place of the JSON description).
    void addPage(const std::string& target, const std::string& contentType, const std::string& body) {
        std::lock_guard guard(lock_);
        pages_[target] = {contentType, body};
    }

    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    std::string address() const { return acceptor_.local_endpoint().address().to_string(); }
    std::vector<Request> requests() const {
        std::lock_guard guard(lock_);
        return requests_;
    }

private:
    boost::asio::awaitable<void> accept() {
        for (;;) {
            boost::system::error_code error;
            auto socket = co_await acceptor_.async_accept(
                boost::asio::redirect_error(boost::asio::use_awaitable, error));
            if (error) co_return;
            boost::asio::co_spawn(loop_, serve(std::move(socket)), boost::asio::detached);
        }
    }

    template <class Stream>
    boost::asio::awaitable<void> exchange(Stream& stream) {
        namespace http = boost::beast::http;
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        co_await http::async_read(stream, buffer, request, boost::asio::use_awaitable);
        Request seen{std::string(request.method_string()), std::string(request.target()), {}, request.body()};
        nlohmann::ordered_json headers = nlohmann::ordered_json::array();
        for (const auto& field : request) {
            seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            headers.push_back({std::string(field.name_string()), std::string(field.value())});
        }
        {
            std::lock_guard guard(lock_);
            requests_.push_back(seen);
        }
        nlohmann::ordered_json body{{"origin", tls_ ? "https" : "http"},
                                    {"method", seen.method},
                                    {"target", seen.target},
                                    {"headers", headers},
                                    {"body", seen.body}};
        std::optional<std::pair<std::string, std::string>> page;
        {
            std::lock_guard guard(lock_);
            if (auto found = pages_.find(seen.target); found != pages_.end()) page = found->second;
        }
        http::response<http::string_body> response{http::status::ok, request.version()};
        response.set(http::field::content_type, page ? page->first : "application/json");
        response.set(http::field::cache_control, "upstream");
        response.set("Access-Control-Allow-Origin", "https://upstream.example");
        response.keep_alive(false);
        response.body() = page ? page->second : body.dump();
        response.prepare_payload();
        co_await http::async_write(stream, response, boost::asio::use_awaitable);
    }

    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
        try {
            if (tls_) {
                boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(std::move(socket), *tls_);
                co_await stream.async_handshake(boost::asio::ssl::stream_base::server,
                                                boost::asio::use_awaitable);
                co_await exchange(stream);
                boost::system::error_code ignored;
                co_await stream.async_shutdown(
                    boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
            } else {
                co_await exchange(socket);
                boost::system::error_code ignored;
                socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
            }
        } catch (const std::exception&) {
        }
    }

    boost::asio::io_context loop_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::unique_ptr<boost::asio::ssl::context> tls_;
    std::thread thread_;
    mutable std::mutex lock_;
    std::vector<Request> requests_;
    std::map<std::string, std::pair<std::string, std::string>> pages_;
};

}  // namespace orlinth::test
