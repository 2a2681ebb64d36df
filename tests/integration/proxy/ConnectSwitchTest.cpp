#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ProxyFixture.hpp"
#include "services/proxy/ConnectSwitch.hpp"
#include "services/proxy/EngineAnswers.hpp"
#include "services/tls/CertificateAuthority.hpp"
#include "services/tls/HTTPSInterceptHandler.hpp"

using namespace orlinth;
using namespace orlinth::test;
namespace asio = boost::asio;

namespace {

// One accepted client connection of an engine loop run by this fixture, so a
// test can drive a CONNECT switch on it directly, with the client's side held
// by the test.
class SwitchFixture : public ::testing::Test {
protected:
    void SetUp() override {
        asio::ip::tcp::acceptor acceptor(loop, {asio::ip::make_address("127.0.0.1"), 0});
        client = std::make_unique<RawConnection>(acceptor.local_endpoint().port());
        channel = std::make_shared<ClientChannel>(acceptor.accept());
        environment = std::make_shared<EngineEnvironment>();
        environment->onEvent = recorder.handler();
        thread = std::thread([this] { loop.run(); });
    }
    void TearDown() override {
        work.reset();
        if (thread.joinable()) thread.join();
    }

    // Runs `body` on the loop with a switch for a CONNECT to `destination`.
    void start(Destination destination, std::string bufferedBytes,
               std::function<Awaitable<void>(ConnectSwitch&)> body) {
        asio::co_spawn(
            loop,
            [this, destination, bufferedBytes = std::move(bufferedBytes),
             body = std::move(body)]() mutable -> Awaitable<void> {
                ConnectSwitch connectSwitch{channel, environment,
                                            RequestHead{"CONNECT", destination.hostHeaderValue(), 11, {}},
                                            destination, std::move(bufferedBytes)};
                co_await body(connectSwitch);
                channel.reset();
                finished = true;
            },
            [](const std::exception_ptr&) {});
    }

    asio::io_context loop;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(loop);
    std::thread thread;
    std::unique_ptr<RawConnection> client;
    std::shared_ptr<ClientChannel> channel;
    std::shared_ptr<EngineEnvironment> environment;
    EventRecorder recorder;
    std::atomic<bool> finished = false;
};

bool isResetText(const std::string& text) {
    return text == "Connection reset by peer" || text == "Broken pipe";
}

void reset(int fd) {
    linger resetOnClose{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose);
    ::close(fd);
}

}  // namespace

TEST_F(SwitchFixture, AnswerThatCannotBeWrittenIsReportedWithTheErrorsText) {
    RawListener target;
    client->abort();  // the proxy learns of it only when it writes
    start({"127.0.0.1", target.port()}, "", [](ConnectSwitch& s) { return upgradeToTunnel(s); });
    ASSERT_TRUE(waitUntil([&] { return finished.load(); }));
    auto failures = recorder.failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(isResetText(failures[0])) << failures[0];
}

TEST_F(SwitchFixture, BytesSentEarlyThatCannotBePassedOnAreReported) {
    RawListener target;
    // More than any socket buffers hold: the write waits for the upstream,
    // which then resets the connection.
    start({"127.0.0.1", target.port()}, std::string(std::size_t{64} << 20, 'x'),
          [](ConnectSwitch& s) { return upgradeToTunnel(s); });
    int upstream = target.accept();
    ASSERT_GE(upstream, 0);
    EXPECT_EQ(client->receiveExactly(EngineAnswers::connectAccepted(11).size()),
              EngineAnswers::connectAccepted(11));
    reset(upstream);
    ASSERT_TRUE(waitUntil([&] { return finished.load(); }));
    auto failures = recorder.failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(isResetText(failures[0])) << failures[0];
    bool closed = false;
    client->receiveAll(&closed);
    EXPECT_TRUE(closed);
}

TEST_F(SwitchFixture, ClientThatLeavesWhileItsLeafIsIssuedStillSeesTheFallbackReportedFirst) {
    // An authority whose openssl fails after a while.
    TemporaryDirectory folder;
    auto fake = folder.path() / "openssl";
    writeFile(fake, "#!/bin/sh\nsleep 1\necho 'no entropy today' >&2\nexit 1\n");
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    CertificateAuthoritySettings settings;
    settings.rootDirectory = folder.path() / "Certificates";
    settings.homeDirectory = folder.path();
    settings.dataHome = folder.path() / "data";
    settings.opensslPath = fake.string();
    CertificateAuthority authority(settings);

    const auto port = closedPort();
    start({"127.0.0.1", port}, "",
          [&authority](ConnectSwitch& s) { return HTTPSInterceptHandler::upgradeToMITM(s, authority); });
    client->abort();
    ASSERT_TRUE(waitUntil([&] { return finished.load(); }));
    auto failures = recorder.failures();
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_TRUE(failures[0].starts_with("HTTPS 拦截失败，已改为隧道透传：")) << failures[0];
    // Interception never makes a root: the missing one is named with what to do.
    EXPECT_NE(failures[0].find("orlinthctl cert install"), std::string::npos) << failures[0];
    // Then the tunnel that replaces interception fails like any tunnel.
    EXPECT_EQ(failures[1], "Connection refused");
}
