#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "core/model/ProxyConfiguration.hpp"
#include "services/proxy/ProxyServer.hpp"
#include "support/ProxyTestSupport.hpp"

namespace orlinth::test {

// A configuration with no rules, any free port and interception off.
inline ProxyConfiguration plainConfiguration() {
    ProxyConfiguration configuration;
    configuration.listenPort = 0;
    configuration.interceptHTTPS = false;
    configuration.sourceApps = "";
    configuration.additionalHeaders = {};
    return configuration;
}

inline HTTPHeader headerRule(std::string text, HeaderInjectionStage stage = HeaderInjectionStage::request,
                             HeaderMatchRules rules = {}) {
    return HTTPHeader::make(Uuid::random(), "", "", std::move(text), stage, true, std::move(rules));
}

inline ForwardRuleGroup forwardGroup(const std::string& matchText, const std::string& targetURL) {
    return ForwardRuleGroup::make(
        Uuid::random(), "group", "",
        std::vector<ForwardRuleEntry>{{Uuid::random(), matchText, targetURL, "", ""}}, true);
}

// A started proxy server whose events are recorded; stopped at the end.
struct RunningProxy {
    // `prepare` sees the server before it starts.
    explicit RunningProxy(ProxyConfiguration configuration = plainConfiguration(),
                          std::shared_ptr<SourceAppResolving> resolver = nullptr,
                          const std::function<void(ProxyServer&)>& prepare = nullptr)
        : server(std::make_unique<ProxyServer>(std::move(configuration), recorder.handler(),
                                               std::move(resolver))) {
        if (prepare) prepare(*server);
        auto started = server->start();
        if (!started) throw std::runtime_error(started.error().description());
        port = started.value();
    }
    ~RunningProxy() { server->stop(); }

    // Events after "listening".
    std::vector<ProxyEvent> events() const {
        auto all = recorder.events();
        if (!all.empty() && all.front().as<ProxyEvent::Listening>()) all.erase(all.begin());
        return all;
    }

    EventRecorder recorder;
    std::unique_ptr<ProxyServer> server;
    std::uint16_t port = 0;
};

// A listening socket on 127.0.0.1 whose connections the test accepts itself.
class RawListener {
public:
    RawListener();
    ~RawListener();
    std::uint16_t port() const { return port_; }
    // Accepts one connection (waits at most 20 s); -1 on time-out.
    int accept();

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Reads what is available on a socket within `limit` (a hang guard).
std::string readSome(int fd, std::chrono::milliseconds limit = std::chrono::seconds(20));
// Reads exactly `count` bytes.
std::string readExactly(int fd, std::size_t count);
void writeAll(int fd, std::string_view bytes);
// True when the peer has closed (read returns 0) within `limit`.
bool peerClosed(int fd, std::chrono::milliseconds limit = std::chrono::seconds(20));

// A port on which nothing listens (bound then released).
std::uint16_t closedPort();

}  // namespace orlinth::test
