// The view model on real parts: a real ProxyServer on loopback, the system
// proxy controller on gsettings (keyfile backend in a temporary home), the
// real repository and orlinthctl.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/ProxyViewModel.hpp"
#include "core/configuration/OrlinthConfigurationRepository.hpp"
#include "core/configuration/OrlinthDefaults.hpp"
#include "core/platform/ChildProcess.hpp"
#include "core/platform/DistributedNotificationCenter.hpp"
#include "services/proxy/ProxyEvent.hpp"
#include "services/system/CLIInstaller.hpp"
#include "services/tls/CertificateAuthority.hpp"
#include "services/tls/PrivilegedCommandRunner.hpp"
#include "support/DesktopSettings.hpp"
#include "support/ProxyTestSupport.hpp"

using namespace orlinth;
using namespace orlinth::test;
namespace fs = std::filesystem;

namespace {

bool waitFor(const std::function<bool()>& condition, int seconds = 60) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > seconds * 1000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Another program listening on 127.0.0.1:`port` (0: any free port).
class ListeningSocket {
public:
    explicit ListeningSocket(std::uint16_t port) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int on = 1;
        (void)::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(socket_, 1) != 0)
            ADD_FAILURE() << "cannot listen on " << port;
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~ListeningSocket() { ::close(socket_); }
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int socket_;
    std::uint16_t port_ = 0;
};

class SilentCenter : public DistributedNotificationCenter {
public:
    void post(std::string_view, std::string_view) override {}
};

// Stands in for pkexec, which cannot prompt here: the administrator step runs
// with the test's own rights, on the test's anchor (and /bin/true in place of
// update-ca-certificates), so the authority finds the anchor written.
class GrantingRunner : public PrivilegedCommandRunner {
public:
    ProcessResult run(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& standardInput) override {
        ProcessOptions options;
        options.standardInput = standardInput;
        return runProcess(program, arguments, options);
    }
    std::vector<std::string> commandLine(const std::string& program,
                                         const std::vector<std::string>& arguments) const override {
        std::vector<std::string> line{"pkexec", program};
        line.insert(line.end(), arguments.begin(), arguments.end());
        return line;
    }
};
class GrantingShellRunner : public PrivilegedShellRunner {
public:
    PrivilegedShellOutcome runPrivilegedShell(const std::string&) override { return {}; }
};

// Every test: its own desktop and preference store, a certificate authority
// and command-line installer in it.
class ViewModel : public ::testing::Test {
protected:
    ViewModel() {
        auto settings = CertificateAuthoritySettings::fromEnvironment();
        settings.privilegedRunner = std::make_shared<GrantingRunner>();
        settings.systemAnchorPath = home.root() / "anchor" / "orlinth-root-ca.crt";
        settings.updateCACertificatesPath = "/bin/true";
        authority = std::make_unique<CertificateAuthority>(settings);
        installer = std::make_unique<CLIInstaller>(home.root() / "bin" / "orlinthctl", home.root() / "app",
                                                   std::make_shared<GrantingShellRunner>());
        gsettings({"set", "org.gnome.system.proxy", "mode", "'auto'"});
        // On loopback, where nothing answers: the running proxy fetches it.
        gsettings({"set", "org.gnome.system.proxy", "autoconfig-url", "'http://127.0.0.1:9/proxy.pac'"});
        before = gnomeProxySettings();
    }

    std::unique_ptr<ProxyViewModel> makeViewModel(bool observe = true) {
        ProxyViewModelServices services;
        services.defaults = OrlinthDefaults::appDefaults();
        services.notificationCenter = std::make_shared<SilentCenter>();
        services.desktopProxyServices = desktopProxyServices();
        services.certificateAuthority = authority.get();
        services.cliInstaller = installer.get();
        services.observeExternalChanges = observe;
        return std::make_unique<ProxyViewModel>(std::move(services));
    }

    void start(ProxyViewModel& model) {
        model.startProxy();
        ASSERT_TRUE(waitFor([&] { return !model.isToggling(); }));
        ASSERT_TRUE(model.isRunning()) << model.errorText().toStdString();
    }

    std::string stored() const { return readFile(home.preferencesFile()); }

    DesktopSettingsHome home;
    NoSessionBus noBus;
    std::unique_ptr<CertificateAuthority> authority;
    std::unique_ptr<CLIInstaller> installer;
    std::string before;
};

}  // namespace

TEST_F(ViewModel, StartPointsTheDesktopAtTheProxyAndStopPutsItBack) {
    auto model = makeViewModel();
    EXPECT_EQ(model->statusText(), "代理未启动");
    EXPECT_EQ(model->proxyEndpointText(), "HTTP proxy: 启动后自动分配端口");
    start(*model);
    const auto port = model->activeListenPort().value();
    EXPECT_EQ(model->statusText(), "本地代理服务运行中");
    EXPECT_EQ(model->lastEventText(), "监听 127.0.0.1:" + QString::number(port));
    EXPECT_EQ(model->proxyEndpointText(), "HTTP proxy: 127.0.0.1:" + QString::number(port));
    EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "mode"}), "'manual'");
    EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.http", "port"}), std::to_string(port));

    OriginServer origin([](const OriginRequest&) { return OriginReply::text("through"); });
    auto curl = runCurl(port, {"-s"}, "http://127.0.0.1:" + std::to_string(origin.port()) + "/");
    EXPECT_EQ(curl.standardOutput, "through");
    EXPECT_TRUE(waitFor([&] { return model->lastEventText() == "GET /"; }));

    model->stopProxy();
    EXPECT_TRUE(model->isToggling());
    EXPECT_EQ(model->statusText(), "正在关闭代理");
    ASSERT_TRUE(waitFor([&] { return !model->isToggling(); }));
    EXPECT_FALSE(model->isRunning());
    EXPECT_EQ(model->statusText(), "代理未启动");
    EXPECT_EQ(model->lastEventText(), "系统代理已恢复");
    EXPECT_EQ(gnomeProxySettings(), before);

    // Stopping with no server runs no tool.
    model->stopProxy();
    EXPECT_FALSE(model->isToggling());
    EXPECT_EQ(model->statusText(), "代理未启动");
}

// The port stays across starts; a fixed port is used as set, refused when it
// is not a port or is taken, and a taken fixed port fails the start with the
// reason.
TEST_F(ViewModel, ThePortStaysAcrossStartsAndAFixedPortIsCheckedBeforeUse) {
    auto model = makeViewModel(false);
    auto stop = [&] {
        model->stopProxy();
        ASSERT_TRUE(waitFor([&] { return !model->isToggling(); }));
    };
    start(*model);
    const auto first = model->activeListenPort().value();
    stop();
    start(*model);
    EXPECT_EQ(model->activeListenPort(), first) << "the last port again";
    stop();

    // The last port taken by another program: any free port instead.
    {
        ListeningSocket other(first);
        start(*model);
        EXPECT_NE(model->activeListenPort(), first);
        stop();
    }

    // Refused texts change nothing.
    const auto stateFile = home.root() / "state" / "orlinth" / "proxy-state.json";
    const auto stateBefore = readFile(stateFile);
    ListeningSocket taken(0);
    for (const auto& text :
         {QString("0"), QString("65536"), QString("80a"), QString("-1"), QString::number(taken.port())}) {
        EXPECT_FALSE(model->setFixedPort(text)) << text.toStdString();
        EXPECT_TRUE(model->errorText().contains(text)) << model->errorText().toStdString();
        EXPECT_EQ(model->fixedPortText(), "");
        EXPECT_EQ(readFile(stateFile), stateBefore);
    }
    EXPECT_TRUE(model->errorText().contains("占用"));

    // A free fixed port is used by the next starts.
    std::uint16_t fixed = 0;
    {
        ListeningSocket probe(0);
        fixed = probe.port();
    }
    ASSERT_TRUE(model->setFixedPort(QString::number(fixed)));
    EXPECT_EQ(model->errorText(), "");
    EXPECT_EQ(model->fixedPortText(), QString::number(fixed));
    start(*model);
    EXPECT_EQ(model->activeListenPort(), fixed);
    EXPECT_TRUE(model->setFixedPort(QString::number(fixed))) << "its own port is not taken";
    stop();

    // Taken at the start: the start fails and says why.
    {
        ListeningSocket other(fixed);
        model->startProxy();
        ASSERT_TRUE(waitFor([&] { return !model->isToggling(); }));
        EXPECT_FALSE(model->isRunning());
        EXPECT_EQ(model->statusText(), "启动失败");
        EXPECT_TRUE(model->errorText().contains(QString::number(fixed))) << model->errorText().toStdString();
    }
    ASSERT_TRUE(model->setFixedPort(""));
    EXPECT_EQ(model->fixedPortText(), "");
}

TEST_F(ViewModel, AFailedRestoreKeepsTheProxyRunningAndCancelsTheQuit) {
    GsettingsWrapper tool;
    ScopedEnvironment path("PATH", tool.searchPath());
    auto model = makeViewModel();
    start(*model);
    const auto port = model->activeListenPort().value();
    tool.failSetting("org.gnome.system.proxy", "mode");
    const QString failure = "`gsettings set org.gnome.system.proxy mode 'auto'` 执行失败：simulated failure";

    model->stopProxy();
    ASSERT_TRUE(waitFor([&] { return !model->isToggling(); }));
    EXPECT_TRUE(model->isRunning());
    EXPECT_EQ(model->statusText(), "代理仍在运行");
    EXPECT_EQ(model->lastEventText(), "系统代理恢复失败");
    EXPECT_EQ(model->errorText(), failure);
    EXPECT_EQ(roundTrip(port, "CONNECT 127.0.0.1:1 HTTP/1.1\r\n\r\n"), "") << "still serving";

    std::optional<bool> quit;
    model->stopProxyForTermination([&](bool proceed) { quit = proceed; });
    ASSERT_TRUE(waitFor([&] { return quit.has_value(); }));
    EXPECT_EQ(quit, false);
    EXPECT_EQ(model->lastEventText(), "系统代理恢复失败，已取消退出");
    EXPECT_EQ(model->statusText(), "代理仍在运行");
    EXPECT_FALSE(model->isToggling());

    tool.failSetting("org.gnome.system.proxy", "mode", false);
    quit.reset();
    model->stopProxyForTermination([&](bool proceed) { quit = proceed; });
    ASSERT_TRUE(waitFor([&] { return quit.has_value(); }));
    EXPECT_EQ(quit, true);
    EXPECT_EQ(model->statusText(), "代理未启动");
    EXPECT_EQ(gnomeProxySettings(), before);
}

TEST_F(ViewModel, OneLifecycleOperationAtATime) {
    auto model = makeViewModel();
    model->startProxy();
    ASSERT_TRUE(model->isToggling());
    const auto status = model->statusText();
    // Another start or a stop while starting does nothing; a quit (a
    // termination signal) waits for the start, then stops the proxy and
    // restores the desktop's setting.
    std::optional<bool> quit;
    model->stopProxyForTermination([&](bool proceed) { quit = proceed; });
    EXPECT_FALSE(quit.has_value());
    EXPECT_EQ(model->lastEventText(), "将在代理开启或关闭完成后退出");
    model->startProxy();
    model->stopProxy();
    EXPECT_EQ(model->statusText(), status);
    ASSERT_TRUE(waitFor([&] { return quit.has_value(); }));
    EXPECT_EQ(quit, true);
    EXPECT_FALSE(model->isRunning());
    EXPECT_FALSE(model->isToggling());
    EXPECT_EQ(gnomeProxySettings(), before);

    // A restart after a certificate change keeps the port.
    start(*model);
    const auto port = model->activeListenPort();
    model->restartProxyAfterCertificateChange("根证书已安装并设为 HTTPS 信任");
    EXPECT_EQ(model->lastEventText(), "根证书已安装并设为 HTTPS 信任，正在重启代理");
    ASSERT_TRUE(waitFor([&] { return !model->isToggling(); }));
    EXPECT_EQ(model->lastEventText(), "根证书已安装并设为 HTTPS 信任，代理已重启");
    EXPECT_EQ(model->activeListenPort(), port);
    EXPECT_TRUE(model->isRunning());

    quit.reset();
    model->stopProxyForTermination([&](bool proceed) { quit = proceed; });
    ASSERT_TRUE(waitFor([&] { return quit.has_value(); }));
    EXPECT_EQ(quit, true);
    EXPECT_EQ(gnomeProxySettings(), before);
}

TEST_F(ViewModel, TheServerItStartsFollowsTheStoredSettingsThatHaveNoFieldInThePanel) {
    OrlinthConfigurationRepository repository(OrlinthDefaults::appDefaults(),
                                              std::make_shared<SilentCenter>());
    auto configuration = repository.loadConfiguration();
    configuration.interceptPorts = "443, 8443";
    const auto caFile = home.root() / "company-root.pem";
    writeFile(caFile, "unused until a request verifies an upstream");
    configuration.upstreamCAFile = caFile.string();
    ASSERT_TRUE(repository.saveConfiguration(configuration, false));
    auto model = makeViewModel();
    start(*model);
    EXPECT_EQ(model->runningConfiguration()->interceptPorts, "443, 8443");
    EXPECT_EQ(model->runningConfiguration()->upstreamCAFile, caFile.string());
    // A rule edit saved from the panel keeps them, in the store and running.
    model->addCORSRule();
    EXPECT_EQ(repository.loadConfiguration().interceptPorts, "443, 8443");
    EXPECT_EQ(model->runningConfiguration()->interceptPorts, "443, 8443");
    model->stopProxy();
    ASSERT_TRUE(waitFor([&] { return !model->isToggling(); }));
}

TEST_F(ViewModel, AnInvalidEditShowsTheValidatorsTextAndChangesNothing) {
    auto model = makeViewModel();
    auto group = model->addForwardRuleGroup();
    start(*model);
    const auto savedBefore = stored();
    const auto runningBefore = *model->runningConfiguration();
    auto entry = QString::fromStdString(model->forwardRuleGroups().front().rules.front().id.string());
    // A match text without a target cannot work.
    model->setForwardRuleEntryField(group, entry, "matchText", "api.example.com");
    EXPECT_FALSE(model->errorText().isEmpty());
    EXPECT_EQ(stored(), savedBefore);
    EXPECT_EQ(*model->runningConfiguration(), runningBefore);
    EXPECT_EQ(model->forwardRuleGroups().front().rules.front().matchText, "api.example.com")
        << "the edit stays";

    model->setForwardRuleEntryField(group, entry, "targetURL", "http://127.0.0.1:3000");
    EXPECT_EQ(model->errorText(), "");
    EXPECT_NE(stored(), savedBefore);
    EXPECT_EQ(model->runningConfiguration()->forwardRuleGroups.front().rules.front().matchText,
              "api.example.com");
    model->stopProxy();
    ASSERT_TRUE(waitFor([&] { return !model->isToggling(); }));
}

TEST_F(ViewModel, AnUnsavedFieldKeepsItsErrorWhileOtherEditsAreSavedAndRun) {
    auto model = makeViewModel();
    model->selectAllSourceApps();  // this test program is the client
    auto group = model->addForwardRuleGroup();
    auto cors = model->addCORSRule();
    model->setCORSRuleField(cors, "urlContains", "/other");
    start(*model);
    const auto port = model->activeListenPort().value();
    auto preflight = [&] {
        return runCurl(port,
                       {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "OPTIONS", "-H",
                        "Origin: http://page.test"},
                       "http://127.0.0.1:1/api/x")
            .standardOutput;
    };
    EXPECT_EQ(preflight(), "502") << "no rule for /api yet: forwarded to a closed port";

    auto entry = QString::fromStdString(model->forwardRuleGroups().front().rules.front().id.string());
    // A match text without a target does not validate: nothing of it is saved.
    model->setForwardRuleEntryField(group, entry, "matchText", "api.example.com");
    const auto error = model->errorText();
    ASSERT_FALSE(error.isEmpty());
    EXPECT_EQ(model->unsavedErrorText(group), error);
    auto unsaved = model->unsavedEdits().value(group).toMap();
    EXPECT_EQ(unsaved.value("field").toString(), "matchText");
    EXPECT_EQ(unsaved.value("entryId").toString(), entry);

    // Another rule's edit is stored and run at once; the unsaved field stays
    // as typed, with its error.
    model->setCORSRuleField(cors, "urlContains", "/api");
    EXPECT_EQ(model->errorText(), "");
    OrlinthConfigurationRepository repository(OrlinthDefaults::appDefaults(),
                                              std::make_shared<SilentCenter>());
    auto stored = repository.loadConfiguration();
    EXPECT_EQ(stored.cors.rules.front().urlContains, "/api");
    EXPECT_TRUE(stored.forwardRuleGroups.empty()) << "a group of empty drafts is not stored";
    EXPECT_EQ(model->runningConfiguration()->cors.rules.front().urlContains, "/api");
    EXPECT_TRUE(model->runningConfiguration()->forwardRuleGroups.empty());
    EXPECT_EQ(preflight(), "204");
    ASSERT_EQ(model->forwardRuleGroups().size(), 1u);
    EXPECT_EQ(model->forwardRuleGroups().front().rules.front().matchText, "api.example.com");
    EXPECT_EQ(model->unsavedErrorText(group), error);

    // Mended, the field is saved and its error goes.
    model->setForwardRuleEntryField(group, entry, "targetURL", "http://127.0.0.1:3000");
    EXPECT_TRUE(model->unsavedEdits().isEmpty());
    EXPECT_EQ(model->runningConfiguration()->forwardRuleGroups.front().rules.front().matchText,
              "api.example.com");
    model->stopProxy();
    ASSERT_TRUE(waitFor([&] { return !model->isToggling(); }));
}

TEST_F(ViewModel, AChangeOfOrlinthctlJustBeforeAnEditReachesThePanelAndTheServer) {
    auto model = makeViewModel();
    model->selectAllSourceApps();  // this test program is the client
    auto header = model->addHeaderRule();
    start(*model);
    const auto port = model->activeListenPort().value();
    auto added = runProcess(ORLINTH_CLI_PATH,
                            {"mock", "add", "--url-contains", "/racing", "--status", "209", "--body", "{}"});
    ASSERT_EQ(added.exitStatus, 0) << added.standardError;
    // The edit comes before the view model has handled any news of that
    // change (nothing is handled while this thread does not return to its
    // loop): its save merges the mock rule into the store.
    model->setHeaderRuleField(header, "headersText", "X-A: 1");
    ASSERT_EQ(model->mockRules().size(), 1u) << "the panel shows what the save stored";
    EXPECT_EQ(model->runningConfiguration()->mockRules.size(), 1u);
    // The news that follows is the other process's change, not this save.
    EXPECT_TRUE(waitFor([&] { return model->lastEventText() == "配置已从 CLI 更新"; }, 20));
    EXPECT_EQ(model->mockRules().size(), 1u);
    auto answer = runCurl(port, {"-s", "-o", "/dev/null", "-w", "%{http_code}"}, "http://127.0.0.1:1/racing");
    EXPECT_EQ(answer.standardOutput, "209");
    model->stopProxy();
    ASSERT_TRUE(waitFor([&] { return !model->isToggling(); }));
}

TEST_F(ViewModel, AnEditKeepsWhatOrlinthctlSavedMeanwhile) {
    auto model = makeViewModel(/*observe=*/false);
    auto header = model->addHeaderRule();
    model->setHeaderRuleField(header, "headersText", "X-A: 1");
    auto added = runProcess(ORLINTH_CLI_PATH, {"mock", "add", "--url-contains", "/from-cli"});
    ASSERT_EQ(added.exitStatus, 0) << added.standardError;
    // The panel has not seen the mock rule; its next edit must not drop it.
    model->setHeaderRuleField(header, "headersText", "X-A: 2");
    OrlinthConfigurationRepository repository(OrlinthDefaults::appDefaults(),
                                              std::make_shared<SilentCenter>());
    auto snapshot = repository.loadConfiguration();
    ASSERT_EQ(snapshot.mockRules.size(), 1u);
    EXPECT_EQ(snapshot.mockRules.front().urlContains, "/from-cli");
    auto id = Uuid::parse(header.toStdString()).value();
    auto rule = std::find_if(snapshot.additionalHeaders.begin(), snapshot.additionalHeaders.end(),
                             [&](const HTTPHeader& h) { return h.id == id; });
    ASSERT_NE(rule, snapshot.additionalHeaders.end());
    EXPECT_EQ(rule->headersText, "X-A: 2");
    EXPECT_EQ(snapshot.additionalHeaders.size(), model->headerRules().size());
}

TEST_F(ViewModel, AChangeSavedByOrlinthctlReloadsEveryListAndTheRunningServer) {
    auto model = makeViewModel();
    model->addCORSRule();
    start(*model);
    for (const auto& command :
         std::vector<std::vector<std::string>>{{"header", "add", "--name", "X-From-CLI", "--value", "1"},
                                               {"forward", "add", "--name", "cli", "--match",
                                                "api.example.com", "--target", "http://127.0.0.1:3000"},
                                               {"cors", "add", "--url-contains", "/api"},
                                               {"mock", "add", "--url-contains", "/mocked"},
                                               {"source-apps", "set", "--apps", "firefox-esr"}}) {
        auto result = runProcess(ORLINTH_CLI_PATH, command);
        ASSERT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
    }
    ASSERT_TRUE(waitFor([&] {
        return model->mockRules().size() == 1 && model->sourceApps() == "firefox-esr";
    })) << model->lastEventText().toStdString();
    OrlinthConfigurationRepository repository(OrlinthDefaults::appDefaults(),
                                              std::make_shared<SilentCenter>());
    auto stored = repository.loadConfiguration();
    EXPECT_EQ(model->headerRules(), stored.additionalHeaders);
    EXPECT_EQ(model->forwardRuleGroups(), stored.forwardRuleGroups);
    EXPECT_EQ(model->corsRules(), stored.cors.rules);
    EXPECT_EQ(model->mockRules(), stored.mockRules);
    EXPECT_EQ(model->lastEventText(), "配置已从 CLI 更新");
    const auto afterTool = this->stored();
    QCoreApplication::processEvents();
    EXPECT_EQ(this->stored(), afterTool) << "a reload writes nothing back";
    EXPECT_EQ(model->runningConfiguration()->mockRules.size(), 1u);
    EXPECT_EQ(model->runningConfiguration()->sourceApps, "firefox-esr");
    EXPECT_EQ(model->headerRulesModel()->count(), static_cast<int>(stored.additionalHeaders.size()));
    model->stopProxy();
    ASSERT_TRUE(waitFor([&] { return !model->isToggling(); }));
}

TEST_F(ViewModel, EventTexts) {
    auto model = makeViewModel();
    struct Case {
        ProxyEvent event;
        QString lastEvent;
        QString error;
    };
    const std::vector<Case> cases{
        {ProxyEvent::listening(61877), "代理已就绪", ""},
        {ProxyEvent::request("get", "/a"), "GET /a", ""},
        {ProxyEvent::tunnel("example.com", 443), "CONNECT example.com:443", ""},
        {ProxyEvent::interceptedHTTPS("example.com", "post", "/b"), "HTTPS example.com POST /b", ""},
        {ProxyEvent::failure("上游连接失败"), "最近错误", "上游连接失败"},
    };
    for (const auto& testCase : cases) {
        model->handle(testCase.event);
        EXPECT_EQ(model->lastEventText(), testCase.lastEvent);
        EXPECT_EQ(model->errorText(), testCase.error);
    }
    EXPECT_EQ(model->statusText(), "监听 127.0.0.1:61877");
    model->handle(ProxyEvent::stopped());
    EXPECT_EQ(model->statusText(), "代理未启动");
    EXPECT_EQ(model->activeListenPort(), std::nullopt);
}

TEST_F(ViewModel, AddAndDeleteTexts) {
    auto model = makeViewModel();
    for (int i = 0; i < 3; ++i) model->addForwardRuleGroup();
    struct Case {
        std::function<QString()> add;
        std::function<std::size_t()> count;
        QString addText;
        std::function<void(const QString&)> remove;
        QString removeText;
    };
    ProxyViewModel& m = *model;
    const std::vector<Case> cases{
        {[&] { return m.addHeaderRule(); }, [&] { return m.headerRules().size(); }, "已添加请求/响应头规则 #",
         [&](auto id) { m.deleteHeaderRule(id); }, "已删除请求/响应头规则"},
        {[&] { return m.addForwardRuleGroup(); }, [&] { return m.forwardRuleGroups().size(); },
         "已添加请求转发规则组 #", [&](auto id) { m.deleteForwardRuleGroup(id); }, "已删除请求转发规则组"},
        {[&] { return m.addCORSRule(); }, [&] { return m.corsRules().size(); }, "已添加 CORS 规则 #",
         [&](auto id) { m.deleteCORSRule(id); }, "已删除 CORS 规则"},
        {[&] { return m.addMockRule(); }, [&] { return m.mockRules().size(); }, "已添加 MOCK 规则 #",
         [&](auto id) { m.deleteMockRule(id); }, "已删除 MOCK 规则"},
    };
    for (const auto& testCase : cases) {
        const auto before = testCase.count();
        auto id = testCase.add();
        EXPECT_EQ(testCase.count(), before + 1);
        EXPECT_EQ(m.lastEventText(), testCase.addText + QString::number(before + 1));
        testCase.remove(id);
        EXPECT_EQ(testCase.count(), before);
        EXPECT_EQ(m.lastEventText(), testCase.removeText);
        testCase.remove("00000000-0000-4000-8000-000000000000");
        EXPECT_EQ(m.lastEventText(), testCase.removeText) << "an unknown identifier still saves and says so";
    }
    ASSERT_EQ(m.forwardRuleGroups().size(), 3u);
    m.addForwardRuleGroup();
    EXPECT_EQ(m.forwardRuleGroups().back().name, "转发规则 4");
    EXPECT_EQ(m.lastEventText(), "已添加请求转发规则组 #4");
    EXPECT_EQ(m.mockRules().size(), 0u);
    m.addMockRule();
    EXPECT_EQ(m.mockRules().front().responseBody, "{\n  \"ok\": true\n}");
    EXPECT_EQ(m.mockRules().front().statusCodeText, "200");
}

TEST_F(ViewModel, CertificateAndCommandLineToolTexts) {
    auto model = makeViewModel();
    model->installRootCertificate();
    EXPECT_EQ(model->lastEventText(), "根证书已安装并设为 HTTPS 信任，已清理证书缓存")
        << model->errorText().toStdString();
    EXPECT_TRUE(model->isRootCertificateTrusted());
    model->deleteRootCertificate();
    EXPECT_EQ(model->lastEventText(), "根证书已删除");
    EXPECT_FALSE(model->isRootCertificateTrusted());

    model->installCLI();
    EXPECT_EQ(model->lastEventText(), "CLI 安装失败") << "no tool beside this test's application folder";
    EXPECT_FALSE(model->errorText().isEmpty());
    EXPECT_EQ(model->cliStatusText(), "CLI 未安装");
}

TEST_F(ViewModel, CreationCleansUpWhatAKilledRunLeft) {
    {
        SystemProxyController crashed(OrlinthDefaults::appDefaults(), desktopProxyServices());
        ASSERT_TRUE(crashed.apply(61877));
    }
    auto model = makeViewModel();
    EXPECT_EQ(model->lastEventText(), "已清理上次遗留的系统代理");
    EXPECT_EQ(gnomeProxySettings(), before);
}
