// The resolver against real processes and sockets: a client program with a
// known executable name connects to a listening socket of this test (standing
// in for the proxy), and the resolver finds it by each of its stages.

#include "services/attribution/SourceAppResolver.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/model/Text.hpp"
#include "services/proxy/ProxyServer.hpp"
#include "support/ProxyTestSupport.hpp"
#include "support/TestSupport.hpp"

extern char** environ;

using namespace orlinth;
using namespace orlinth::test;
namespace fs = std::filesystem;
using boost::asio::ip::tcp;

namespace {

constexpr const char* probeName = "orl-probe-app";  // fits in comm (15 bytes)

// curl copied under a name of our own: a program whose processes have a
// known executable name.
const fs::path& probeProgram() {
    static TemporaryDirectory directory;
    static const fs::path program = [] {
        auto path = directory.path() / probeName;
        fs::copy_file("/usr/bin/curl", path);
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }();
    return program;
}

// An event loop on its own thread, standing for a connection's loop.
struct Loop {
    Loop() : thread([this] { context.run(); }) {}
    ~Loop() {
        work.reset();
        context.stop();
        thread.join();
    }
    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread;
};

struct Completed {
    SourceAppResolution resolution;
    bool onLoop = false;
};

std::future<Completed> resolveAsync(SourceAppResolver& resolver, std::optional<tcp::endpoint> peer,
                                    std::optional<tcp::endpoint> proxy, Loop& loop) {
    auto promise = std::make_shared<std::promise<Completed>>();
    auto future = promise->get_future();
    resolver.resolveAsync(
        peer, proxy, loop.context.get_executor(), [promise, &loop](SourceAppResolution result) {
            promise->set_value({std::move(result), loop.thread.get_id() == std::this_thread::get_id()});
        });
    return future;
}

Completed resolve(SourceAppResolver& resolver, std::optional<tcp::endpoint> peer,
                  std::optional<tcp::endpoint> proxy, Loop& loop) {
    auto future = resolveAsync(resolver, peer, proxy, loop);
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the resolution did not complete";
        return {};
    }
    return future.get();
}

// A listening socket on 127.0.0.1 that stands for the proxy.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 16) != 0) {
            throw std::runtime_error("cannot listen");
        }
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }
    tcp::endpoint endpoint() const { return {boost::asio::ip::make_address("127.0.0.1"), port_}; }
    // The next connection and its client's address (waits at most 60 s).
    std::pair<int, tcp::endpoint> accept() {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, 60000) != 1) throw std::runtime_error("nobody connected");
        tcp::endpoint client;
        socklen_t length = static_cast<socklen_t>(client.capacity());
        int fd = ::accept4(fd_, client.data(), &length, SOCK_CLOEXEC);
        if (fd < 0) throw std::runtime_error("accept failed");
        client.resize(length);
        return {fd, client};
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The probe program connected to the listener: it has sent a proxy request
// and waits for the answer while the test resolves its connection.
class ProbeConnection {
public:
    ProbeConnection() {
        auto proxyURL = "http://127.0.0.1:" + std::to_string(listener_.port());
        std::vector<std::string> argv{probeName, "--silent", "--noproxy",         "", "--max-time", "120",
                                      "--proxy", proxyURL,   "http://probe.test/"};
        std::vector<char*> pointers;
        for (auto& argument : argv) pointers.push_back(argument.data());
        pointers.push_back(nullptr);
        if (::posix_spawn(&pid_, probeProgram().c_str(), nullptr, nullptr, pointers.data(), environ) != 0) {
            throw std::runtime_error("cannot start the probe");
        }
        std::tie(fd_, client_) = listener_.accept();
    }
    ~ProbeConnection() {
        ::close(fd_);
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    pid_t pid() const { return pid_; }
    tcp::endpoint client() const { return client_; }
    tcp::endpoint proxy() const { return listener_.endpoint(); }

private:
    Listener listener_;
    pid_t pid_ = -1;
    int fd_ = -1;
    tcp::endpoint client_;
};

std::string ports(const ProbeConnection& probe) {
    return "clientPort=" + std::to_string(probe.client().port()) +
           ",proxyPort=" + std::to_string(probe.proxy().port());
}

}  // namespace

TEST(SourceAppResolver, FindsTheProcessHoldingTheClientEndByEachStage) {
    struct Case {
        const char* stage;
        SourceAppResolverSettings settings;
        std::function<std::string(const ProbeConnection&)> diagnostics;
    };
    SourceAppResolverSettings procNet;
    procNet.socketTable = ConnectionOwnerLookup::SocketTable::procNet;
    SourceAppResolverSettings lsofOnly;
    lsofOnly.firstStageEnabled = false;
    const Case cases[] = {
        {"sock_diag",
         {},
         [](const ProbeConnection& probe) {
             return "libproc=matched,pid=" + std::to_string(probe.pid()) + "," + ports(probe);
         }},
        {"/proc/net/tcp", procNet,
         [](const ProbeConnection& probe) {
             return "libproc=matched,pid=" + std::to_string(probe.pid()) + "," + ports(probe);
         }},
        {"lsof", lsofOnly,
         [](const ProbeConnection& probe) {
             return "lsof=matched,pid=" + std::to_string(probe.pid()) + ",command=" + probeName;
         }},
    };
    Loop loop;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stage);
        SourceAppResolver resolver(c.settings);
        ProbeConnection probe;
        auto first = resolve(resolver, probe.client(), probe.proxy(), loop);
        EXPECT_TRUE(first.onLoop);
        EXPECT_EQ(first.resolution.appName, probeName);
        EXPECT_EQ(first.resolution.executableName, probeName);
        EXPECT_EQ(first.resolution.diagnostics, c.diagnostics(probe));
        EXPECT_EQ(resolver.queuedResolutions(), 1u);

        // Within two seconds the same connection is answered from the cache,
        // with the same diagnostics, on the loop, without queue work.
        auto again = resolve(resolver, probe.client(), probe.proxy(), loop);
        EXPECT_TRUE(again.onLoop);
        EXPECT_EQ(again.resolution, first.resolution);
        EXPECT_EQ(resolver.queuedResolutions(), 1u);
    }
}

TEST(SourceAppResolver, ConnectionsOfOneProgramAreFoundAgainAfterTheCacheExpired) {
    auto now = std::make_shared<std::atomic<SourceAppCache::Instant>>(SourceAppCache::Clock::now());
    SourceAppResolverSettings settings;
    settings.clock = [now] { return now->load(); };
    SourceAppResolver resolver(settings);
    Loop loop;
    ProbeConnection probe;
    auto first = resolve(resolver, probe.client(), probe.proxy(), loop);
    EXPECT_EQ(first.resolution.appName, probeName);
    now->store(now->load() + std::chrono::seconds(2));
    auto expired = resolve(resolver, probe.client(), probe.proxy(), loop);
    EXPECT_EQ(expired.resolution, first.resolution);
    EXPECT_EQ(resolver.queuedResolutions(), 2u);

    // Without the proxy's address the client socket is still found.
    auto unknownProxy = resolve(resolver, probe.client(), std::nullopt, loop);
    EXPECT_EQ(unknownProxy.resolution.diagnostics,
              "libproc=matched,pid=" + std::to_string(probe.pid()) +
                  ",clientPort=" + std::to_string(probe.client().port()) + ",proxyPort=nil");
}

TEST(SourceAppResolver, APeerWithoutPortIsAnsweredAtOnceWithoutQueueWork) {
    SourceAppResolver resolver;
    Loop loop;
    auto result =
        resolve(resolver, std::nullopt, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 1), loop);
    EXPECT_TRUE(result.onLoop);
    EXPECT_EQ(result.resolution, (SourceAppResolution{std::nullopt, "clientPort=missing", std::nullopt}));
    EXPECT_EQ(resolver.queuedResolutions(), 0u);
}

TEST(SourceAppResolver, AConnectionNobodyHoldsIsAMissThatIsResolvedAgain) {
    Listener proxy;
    SourceAppResolver resolver;
    Loop loop;
    // No socket has this client end (so `lsof` is not asked either); the
    // listener is a loose match (its local port is the proxy port), held by
    // this process.
    const tcp::endpoint nobody(boost::asio::ip::make_address("127.0.0.1"), 1);
    auto miss = resolve(resolver, nobody, proxy.endpoint(), loop);
    EXPECT_TRUE(miss.onLoop);
    EXPECT_FALSE(miss.resolution.appName);
    const std::regex grammar(
        "libproc=miss,pids=\\d+,fds=\\d+,sockets=\\d+,tcp=\\d+,loose=([^,]*),"
        "clientPort=1,proxyPort=" +
        std::to_string(proxy.port()) + ",lsof=skipped,closed");
    std::smatch parts;
    const auto diagnostics = miss.resolution.diagnostics.value_or("");
    ASSERT_TRUE(std::regex_match(diagnostics, parts, grammar)) << diagnostics;
    EXPECT_NE(parts[1].str().find(std::to_string(::getpid()) + ":"), std::string::npos) << diagnostics;

    // No name was cached: the next request resolves again.
    resolve(resolver, nobody, proxy.endpoint(), loop);
    EXPECT_EQ(resolver.queuedResolutions(), 2u);
}

namespace {

// An `lsof` that takes its time (`seconds`) and finds nothing; each run
// appends its arguments to "runs" beside it.
fs::path slowLsof(const TemporaryDirectory& directory, const std::string& seconds = "1") {
    auto path = directory.path() / "lsof";
    writeFile(path, "#!/bin/sh\necho \"$*\" >> '" + (directory.path() / "runs").string() + "'\nsleep " +
                        seconds + "\nexit 1\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

std::vector<std::string> lsofRuns(const TemporaryDirectory& directory) {
    return text::splitLinesDroppingEmpty(readFile(directory.path() / "runs"));
}

}  // namespace

TEST(SourceAppResolver, MissesWaitingTogetherAreResolvedInOneBatch) {
    TemporaryDirectory directory;
    SourceAppResolverSettings settings;
    settings.firstStageEnabled = false;
    settings.lsofProgram = slowLsof(directory);
    SourceAppResolver resolver(settings);
    Loop loop;
    auto endpoint = [](std::uint16_t port) {
        return tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
    };
    auto busy = resolveAsync(resolver, endpoint(1), endpoint(2), loop);
    ASSERT_TRUE(waitUntil([&] { return resolver.queueBatches() == 1; }));
    std::vector<std::future<Completed>> waiting;
    for (std::uint16_t port : {3, 4, 5})
        waiting.push_back(resolveAsync(resolver, endpoint(port), endpoint(2), loop));
    for (auto& future : waiting) {
        ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(future.get().resolution.diagnostics, "lsof=exit1");
    }
    EXPECT_EQ(busy.get().resolution.diagnostics, "lsof=exit1");
    EXPECT_EQ(resolver.queueBatches(), 2u);
    // One `lsof` run for each batch, the second asking for all its ports.
    EXPECT_EQ(lsofRuns(directory),
              (std::vector<std::string>{"-nP +c 0 -iTCP:1 -sTCP:ESTABLISHED -Fpcn",
                                        "-nP +c 0 -iTCP:3,4,5 -sTCP:ESTABLISHED -Fpcn"}));
}

TEST(SourceAppResolver, AMissWaitsOnlySoLongAndOnlySoManyWait) {
    TemporaryDirectory directory;
    SourceAppResolverSettings settings;
    settings.firstStageEnabled = false;
    settings.lsofProgram = slowLsof(directory, "5");
    settings.lsofTimeout = std::chrono::seconds(20);
    settings.answerWait = std::chrono::milliseconds(300);
    settings.queueLimit = 2;
    SourceAppResolver resolver(settings);
    Loop loop;
    auto endpoint = [](std::uint16_t port) {
        return tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
    };
    auto busy = resolveAsync(resolver, endpoint(1), endpoint(2), loop);
    ASSERT_TRUE(waitUntil([&] { return resolver.queueBatches() == 1; }));
    std::vector<std::future<Completed>> waiting;
    for (std::uint16_t port : {3, 4, 5})
        waiting.push_back(resolveAsync(resolver, endpoint(port), endpoint(2), loop));
    // The queue holds two; the third is answered at once. Nobody waits past
    // the limit for the `lsof` that is still running: unresolved then.
    const SourceAppResolution timedOut{std::nullopt, "resolver=timeout", std::nullopt};
    auto third = waiting[2].get();
    EXPECT_TRUE(third.onLoop);
    EXPECT_EQ(third.resolution, (SourceAppResolution{std::nullopt, "resolver=busy", std::nullopt}));
    EXPECT_EQ(busy.get().resolution, timedOut);
    EXPECT_EQ(waiting[0].get().resolution, timedOut);
    EXPECT_EQ(waiting[1].get().resolution, timedOut);
}

TEST(SourceAppResolver, WorkLeftWhenTheResolverIsGoneCompletesAsDeallocated) {
    TemporaryDirectory directory;
    SourceAppResolverSettings settings;
    settings.firstStageEnabled = false;
    settings.lsofProgram = slowLsof(directory);
    auto resolver = std::make_unique<SourceAppResolver>(settings);
    Loop loop;
    auto endpoint = [](std::uint16_t port) {
        return tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
    };
    auto busy = resolveAsync(*resolver, endpoint(1), endpoint(2), loop);
    ASSERT_TRUE(waitUntil([&] { return resolver->queueBatches() == 1; }));
    auto waiting = resolveAsync(*resolver, endpoint(3), endpoint(2), loop);
    resolver.reset();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto left = waiting.get();
    EXPECT_TRUE(left.onLoop);
    EXPECT_EQ(left.resolution, (SourceAppResolution{std::nullopt, "resolver=deallocated", std::nullopt}));
    EXPECT_EQ(busy.get().resolution.diagnostics, "lsof=exit1");
}

// The engine with its default resolver: rules apply to the selected program's
// requests, whose diagnostic header names it and tells how it was found; an
// unselected program's request passes untouched.
TEST(SourceAppResolver, TheEngineAppliesRulesOnlyToTheSelectedProgram) {
    OriginServer origin([](const OriginRequest& request) {
        return OriginReply::text(fieldValue(request.headers, "X-Probe").value_or("none"));
    });
    ProxyConfiguration configuration;
    configuration.listenPort = 0;
    configuration.interceptHTTPS = false;
    configuration.sourceApps = std::string("chromium\n") + probeName;
    configuration.additionalHeaders = {
        HTTPHeader::make(Uuid::random(), "", "", "X-Probe: on", HeaderInjectionStage::request, true, {})};
    ProxyServer server(configuration, nullptr);
    auto started = server.start();
    ASSERT_TRUE(started) << started.error().description();
    const auto url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/";

    auto request = [&](const std::string& program) {
        ProcessOptions options;
        options.timeout = std::chrono::seconds(90);
        options.environmentRemovals = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "CURL_HOME"};
        return runProcess(program,
                          {"--silent", "--show-error", "--include", "--noproxy", "", "--proxy",
                           "http://127.0.0.1:" + std::to_string(started.value()), url},
                          options);
    };
    auto selected = request(probeProgram().string());
    ASSERT_TRUE(selected.succeeded()) << selected.standardError;
    auto response = parseResponse(selected.standardOutput);
    EXPECT_EQ(response.body, "on");
    auto rule = fieldValue(response.headers, "x-orlinth-rule").value_or("");
    EXPECT_TRUE(rule.starts_with(std::string("proxy=active; header=request:X-Probe; app=") + probeName +
                                 "; diagnostic=libproc=matched,pid="))
        << rule;
    EXPECT_TRUE(rule.ends_with(std::string("; selectedApps=chromium,") + probeName)) << rule;

    auto other = request("/usr/bin/curl");
    ASSERT_TRUE(other.succeeded()) << other.standardError;
    response = parseResponse(other.standardOutput);
    EXPECT_EQ(response.body, "none");
    EXPECT_FALSE(fieldValue(response.headers, "x-orlinth-rule"));
    server.stop();
}

// A connection's loop may go away (the server stops) while its resolution
// waits in the queue: the waiting completion goes with the loop's other
// handlers, and the late result is dropped.
TEST(SourceAppResolver, AResultForALoopThatIsGoneIsDropped) {
    TemporaryDirectory directory;
    SourceAppResolverSettings settings;
    settings.firstStageEnabled = false;
    settings.lsofProgram = slowLsof(directory);
    SourceAppResolver resolver(settings);
    Loop loop;
    auto endpoint = [](std::uint16_t port) {
        return tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
    };
    auto busy = resolveAsync(resolver, endpoint(1), endpoint(2), loop);
    ASSERT_TRUE(waitUntil([&] { return resolver.queueBatches() == 1; }));

    auto sentinel = std::make_shared<int>(0);
    std::weak_ptr<int> watch = sentinel;
    std::atomic<bool> called{false};
    {
        boost::asio::io_context doomed;
        resolver.resolveAsync(
            endpoint(3), endpoint(2), doomed.get_executor(),
            [sentinel = std::move(sentinel), &called](SourceAppResolution) { called = true; });
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(busy.get().resolution.diagnostics, "lsof=exit1");
    // The queue went on to the dropped request and then to the next one.
    auto next = resolve(resolver, endpoint(4), endpoint(2), loop);
    EXPECT_EQ(next.resolution.diagnostics, "lsof=exit1");
    EXPECT_FALSE(called);
}

// Many connections that send a request and close at once: the resolver does
// not run `lsof` for connections that are gone, so an ordinary request after
// them is answered as usual (the wait below is a hang guard).
TEST(SourceAppResolver, ConnectionsThatClosedAtOnceDoNotHoldUpTheNextRequest) {
    TemporaryDirectory directory;
    SourceAppResolverSettings settings;
    settings.lsofProgram = slowLsof(directory, "0.2");
    auto resolver = std::make_shared<SourceAppResolver>(settings);
    OriginServer origin([](const OriginRequest&) { return OriginReply::keepAlive("served"); });
    ProxyConfiguration configuration;
    configuration.listenPort = 0;
    configuration.interceptHTTPS = false;
    configuration.sourceApps = "chromium\nfirefox";
    ProxyServer server(configuration, nullptr, resolver);
    auto started = server.start();
    ASSERT_TRUE(started) << started.error().description();
    const auto request = "GET http://127.0.0.1:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\n\r\n";
    for (int i = 0; i < 300; ++i) {
        RawConnection gone(started.value());
        gone.send(request);
    }
    RawConnection client(started.value());
    client.send(request);
    auto response = client.receiveResponse();
    ASSERT_FALSE(response.empty());
    EXPECT_EQ(parseResponse(response).body, "served");
    server.stop();
    // At most one `lsof` run for each batch the queue ran.
    EXPECT_LE(lsofRuns(directory).size(), resolver->queueBatches());
}

// An application's name comes from its desktop entry, which anyone can
// write: in the diagnostic header it cannot end its entry, start another, or
// bring control characters or invalid UTF-8 along.
TEST(SourceAppResolver, ADesktopEntryNameIsWrittenAsSafeTextInTheDiagnosticHeader) {
    OriginServer origin([](const OriginRequest&) { return OriginReply::text("ok"); });
    TemporaryDirectory applications;
    writeFile(applications.path() / "orl-probe.desktop",
              "[Desktop Entry]\nType=Application\nName=Probe\\tApp; app=Chromium\x01\xff%\nExec=" +
                  probeProgram().string() + "\n");
    SourceAppResolverSettings settings;
    settings.applications =
        std::make_shared<InstalledApplicationIndex>(std::vector<fs::path>{applications.path()});
    ProxyConfiguration configuration;
    configuration.listenPort = 0;
    configuration.interceptHTTPS = false;
    configuration.sourceApps = probeName;
    ProxyServer server(configuration, nullptr, std::make_shared<SourceAppResolver>(settings));
    auto started = server.start();
    ASSERT_TRUE(started) << started.error().description();
    ProcessOptions options;
    options.timeout = std::chrono::seconds(90);
    options.environmentRemovals = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "CURL_HOME"};
    auto result = runProcess(probeProgram().string(),
                             {"--silent", "--show-error", "--include", "--noproxy", "", "--proxy",
                              "http://127.0.0.1:" + std::to_string(started.value()),
                              "http://127.0.0.1:" + std::to_string(origin.port()) + "/"},
                             options);
    ASSERT_TRUE(result.succeeded()) << result.standardError;
    auto rule = fieldValue(parseResponse(result.standardOutput).headers, "x-orlinth-rule").value_or("");
    EXPECT_TRUE(
        rule.starts_with("proxy=active; matched=none; app=Probe App%3B app=Chromium \xEF\xBF\xBD%25; "
                         "diagnostic=libproc=matched,pid="))
        << rule;
    server.stop();
}
