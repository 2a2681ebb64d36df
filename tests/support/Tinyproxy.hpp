#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ProxyTestSupport.hpp"
#include "support/TestSupport.hpp"

// A real upstream proxy for tests: tinyproxy on loopback.
namespace orlinth::test {

inline bool accepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// tinyproxy in the foreground with a configuration of its own: loopback
// clients only, optional Basic credentials, CONNECT allowed to the given
// ports, its log (connections and request lines) in a temporary folder.
class Tinyproxy {
public:
    Tinyproxy(const std::vector<std::uint16_t>& connectPorts, bool requireCredentials = true)
        : port_(freePort()) {
        std::string config = "Port " + std::to_string(port_) +
                             "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\n"
                             "Allow 127.0.0.1\nLogLevel Connect\nLogFile \"" +
                             logPath().string() + "\"\nDisableViaHeader Yes\n";
        if (requireCredentials) config += "BasicAuth user s3cret\n";
        for (auto connectPort : connectPorts) config += "ConnectPort " + std::to_string(connectPort) + "\n";
        writeFile(directory_.path() / "tinyproxy.conf", config);
        program_ = std::make_unique<RunningProgram>(
            "/usr/bin/tinyproxy",
            std::vector<std::string>{"-d", "-c", (directory_.path() / "tinyproxy.conf").string()});
        EXPECT_TRUE(waitUntil([this] { return accepts(port_); })) << "tinyproxy did not start";
    }
    ~Tinyproxy() { program_->sendSignal(SIGTERM); }

    std::uint16_t port() const { return port_; }
    std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
    std::filesystem::path logPath() const { return directory_.path() / "tinyproxy.log"; }
    std::string log() const {
        return std::filesystem::exists(logPath()) ? readFile(logPath()) : std::string();
    }
    // Whether its log shows a request line containing `text` (waits a little:
    // the log is written as the request is handled).
    bool logged(const std::string& text) const {
        return waitUntil([&] { return log().find(text) != std::string::npos; }, std::chrono::seconds(10));
    }

private:
    TemporaryDirectory directory_;
    std::uint16_t port_;
    std::unique_ptr<RunningProgram> program_;
};

}  // namespace orlinth::test
