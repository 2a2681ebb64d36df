#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "LocalOrigin.hpp"
#include "core/model/ProxyConfiguration.hpp"
#include "core/platform/ChildProcess.hpp"
#include "services/proxy/ProxyEvent.hpp"
#include "services/proxy/ProxyServer.hpp"
#include "services/tls/CertificateAuthority.hpp"
#include "services/traffic/TrafficLog.hpp"
#include "support/ProxyTestSupport.hpp"
#include "support/TestSupport.hpp"

namespace orlinth::test {

// What the proxy's process needs for interception tests, made once per test
// process: a home and data folder for the process-wide certificate authority,
// and an origin certificate authority trusted through SSL_CERT_FILE (as a
// system root would be) for the proxy's upstream connections.
class InterceptionWorld {
public:
    static InterceptionWorld& get() {
        // Never destroyed (the shared certificate authority keeps using its
        // folders to the end); only its folder is removed when the process
        // ends.
        static InterceptionWorld* world = [] {
            auto* made = new InterceptionWorld();
            std::atexit([] {
                std::error_code ignored;
                std::filesystem::remove_all(get().directory_.path(), ignored);
            });
            return made;
        }();
        return *world;
    }

    const OriginCertificates& origin() const { return origin_; }
    CertificateAuthority& authority() { return CertificateAuthority::shared(); }
    std::filesystem::path proxyRoot() { return authority().caCertificatePath(); }

private:
    InterceptionWorld() : origin_(OriginCertificates::create(directory_.path())) {
        auto home = directory_.path() / "home";
        std::filesystem::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
        ::setenv("SSL_CERT_FILE", origin_.rootCertificate.c_str(), 1);
        ::unsetenv("SSL_CERT_DIR");
        // Fixes the authority's folders to the ones above.
        CertificateAuthority::shared();
    }
    TemporaryDirectory directory_;
    OriginCertificates origin_;
};

// Events of one server, waited for from the test thread.
class EventLog {
public:
    void add(const ProxyEvent& event) {
        {
            std::lock_guard guard(lock_);
            events_.push_back(event);
        }
        changed_.notify_all();
    }
    void clear() {
        std::lock_guard guard(lock_);
        events_.clear();
    }
    std::vector<ProxyEvent> events() const {
        std::lock_guard guard(lock_);
        return events_;
    }
    template <class T>
    std::vector<T> all() const {
        std::vector<T> result;
        for (const auto& event : events())
            if (auto* value = event.as<T>()) result.push_back(*value);
        return result;
    }
    // Waits (as a hang guard only) until `count` events of kind T arrived.
    template <class T>
    std::vector<T> waitFor(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, limit, [&] {
            std::size_t seen = 0;
            for (const auto& event : events_) seen += event.as<T>() ? 1 : 0;
            return seen >= count;
        });
        guard.unlock();
        return all<T>();
    }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<ProxyEvent> events_;
};

struct HTTPReply {
    int exitStatus = -1;
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased; the last value of a name
    std::string body;
    std::string diagnostics;  // curl's standard error (with -v: the TLS details)
};

// A traffic log of a test's server, in a folder of its own, and the records
// it hands over.
class TrafficRecorder {
public:
    TrafficRecorder()
        : log_(std::make_shared<TrafficLog>(TrafficLog::Options{directory_.path() / "traffic.jsonl"})) {
        log_->addObserver([this](const TrafficRecord& record) {
            std::lock_guard guard(lock_);
            records_.push_back(record);
        });
    }
    // The server may hold the log longer than this recorder: what it still
    // queues is written while the folder exists, or the log would make the
    // folder again after it was removed.
    ~TrafficRecorder() { log_->flush(); }
    TrafficRecorder(const TrafficRecorder&) = delete;
    TrafficRecorder& operator=(const TrafficRecorder&) = delete;
    void attach(ProxyServer& server) { server.setTrafficLog(log_); }

    std::vector<TrafficRecord> all() {
        std::lock_guard guard(lock_);
        return records_;
    }
    // Waits (as a hang guard only) until `count` records came; all so far.
    std::vector<TrafficRecord> waitFor(std::size_t count) {
        std::vector<TrafficRecord> copy;
        waitUntil([&] {
            std::lock_guard guard(lock_);
            copy = records_;
            return copy.size() >= count;
        });
        return copy;
    }
    // The last record whose URL contains `urlPart`, once there is one.
    std::optional<TrafficRecord> find(const std::string& urlPart) {
        std::optional<TrafficRecord> found;
        waitUntil([&] {
            std::lock_guard guard(lock_);
            for (const auto& candidate : records_)
                if (candidate.url.find(urlPart) != std::string::npos) found = candidate;
            return found.has_value();
        });
        return found;
    }

private:
    TemporaryDirectory directory_;
    std::shared_ptr<TrafficLog> log_;
    std::mutex lock_;
    std::vector<TrafficRecord> records_;
};

// An in-process proxy with interception on, and curl as its client.
class InterceptionFixture : public ::testing::Test {
protected:
    void SetUp() override { world_ = &InterceptionWorld::get(); }
    void TearDown() override {
        if (server_) server_->stop();
    }

    void startProxy(ProxyConfiguration configuration = {}) {
        configuration.listenPort = 0;
        configuration.interceptHTTPS = true;
        configuration.rewriteToLocalhost = false;
        server_ = std::make_unique<ProxyServer>(
            std::move(configuration), [this](const ProxyEvent& event) { events_.add(event); }, nullptr,
            loopCount_);
        if (prepare_) prepare_(*server_);
        auto started = server_->start();
        ASSERT_TRUE(started.ok()) << started.error().description();
        port_ = started.value();
    }

    // curl through the proxy, trusting `trusted` (none: curl's default bundle).
    HTTPReply curl(const std::vector<std::string>& arguments,
                   std::optional<std::filesystem::path> trusted = std::nullopt) {
        std::vector<std::string> all{
            "-sS",        "-v", "-i",      "--suppress-connect-headers",
            "--max-time", "60", "--proxy", "http://127.0.0.1:" + std::to_string(port_)};
        if (trusted) {
            all.push_back("--cacert");
            all.push_back(trusted->string());
        }
        all.insert(all.end(), arguments.begin(), arguments.end());
        ProcessOptions options;
        options.environmentRemovals = {"SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "NO_PROXY",
                                       "no_proxy",      "HTTPS_PROXY",  "https_proxy",    "ALL_PROXY"};
        options.timeout = std::chrono::seconds(120);
        auto result = runProcess("curl", all, options);
        HTTPReply reply;
        reply.exitStatus = result.exitStatus;
        reply.diagnostics = result.standardError;
        parseResponses(result.standardOutput, reply);
        return reply;
    }

    static std::string lowercased(std::string text) {
        for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }

    // The last response of curl's -i output (earlier ones: interim answers).
    static void parseResponses(const std::string& output, HTTPReply& reply) {
        std::size_t start = 0;
        for (;;) {
            auto headEnd = output.find("\r\n\r\n", start);
            if (headEnd == std::string::npos) return;
            auto head = output.substr(start, headEnd - start);
            reply.headers.clear();
            std::size_t lineStart = 0;
            bool first = true;
            while (lineStart <= head.size()) {
                auto lineEnd = head.find("\r\n", lineStart);
                if (lineEnd == std::string::npos) lineEnd = head.size();
                auto line = head.substr(lineStart, lineEnd - lineStart);
                if (first) {
                    auto space = line.find(' ');
                    reply.status = space == std::string::npos ? 0 : std::atoi(line.c_str() + space + 1);
                    first = false;
                } else if (auto colon = line.find(':'); colon != std::string::npos) {
                    auto value = line.substr(colon + 1);
                    value.erase(0, value.find_first_not_of(' '));
                    reply.headers[lowercased(line.substr(0, colon))] = value;
                }
                lineStart = lineEnd + 2;
            }
            reply.body = output.substr(headEnd + 4);
            // Another response follows only after an interim (1xx) answer.
            if (reply.status >= 200) return;
            start = headEnd + 4;
        }
    }

    InterceptionWorld* world_ = nullptr;
    // Sees the server before it starts.
    std::function<void(ProxyServer&)> prepare_;
    EventLog events_;
    // The proxy's event loops (set before startProxy).
    std::size_t loopCount_ = 2;
    std::unique_ptr<ProxyServer> server_;
    std::uint16_t port_ = 0;
};

}  // namespace orlinth::test
