// `orlinthctl intercept-ports`, `upstream-ca`, `import whistle` and the
// forward rules' --insecure-upstream, with their errors.
#include "CLIFixture.hpp"

using namespace orlinth;
using namespace orlinth::test;
namespace fs = std::filesystem;

namespace {

class SettingCommands : public CLIFixture {
protected:
    // `ok` for a changing command, then the stored configuration.
    JSON stored() const { return ok({"config", "get"})["data"]; }
};

// A PEM file of one DER SEQUENCE (enough for the structural check; the
// proxy's use of a real root is tested with the engine).
const std::string pem = "-----BEGIN CERTIFICATE-----\nMAMCAQU=\n-----END CERTIFICATE-----\n";

}  // namespace

TEST_F(SettingCommands, InterceptPortsGetSetAndTheirErrors) {
    auto initial = ok({"intercept-ports", "get"});
    EXPECT_EQ(initial["data"]["interceptPorts"], "443");
    EXPECT_EQ(initial["data"]["ranges"], JSON::parse(R"([{"first":443,"last":443}])"));
    EXPECT_FALSE(stored().contains("interceptPorts")) << "the default is not written into the snapshot";

    auto set = ok({"intercept-ports", "set", "--ports", "443，8443  3000 - 3999"});
    EXPECT_EQ(set["data"]["interceptPorts"], "443, 8443, 3000-3999");
    EXPECT_EQ(stored()["interceptPorts"], "443, 8443, 3000-3999");
    EXPECT_EQ(ok({"intercept-ports", "get"})["data"]["ranges"].size(), 3u);

    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {{"intercept-ports", "set", "--ports", "443, https"},
         2,
         "拦截端口“https”无效：端口应为 1-65535 的整数，范围写作 3000-3999。"},
        {{"intercept-ports", "set", "--ports", "70000"},
         2,
         "拦截端口“70000”无效：端口应为 1-65535 的整数，范围写作 3000-3999。"},
        {{"intercept-ports", "set", "--ports", "9000-8000"},
         2,
         "拦截端口范围“9000-8000”无效：结束端口小于起始端口。"},
        {{"intercept-ports", "set", "--ports", " , "}, 2, "拦截端口不能为空：至少填写一个端口，例如 443。"},
        {{"intercept-ports", "set"}, 2, "缺少参数 --ports。"},
        {{"intercept-ports", "set", "--port", "443"}, 2, "未知选项：--port。是否想用 --ports？"},
        {{"intercept-ports", "list"}, 2, "未知 intercept-ports 子命令：list。"},
    };
    for (const auto& c : cases) {
        auto result = run(c.arguments);
        EXPECT_EQ(result.status, c.status) << c.arguments.back();
        EXPECT_EQ(result.errorJSON()["error"]["message"], c.message) << c.arguments.back();
    }
    EXPECT_EQ(stored()["interceptPorts"], "443, 8443, 3000-3999") << "refused edits change nothing";

    ok({"intercept-ports", "set", "--ports", "443"});
    EXPECT_FALSE(stored().contains("interceptPorts"));
}

TEST_F(SettingCommands, UpstreamCASetGetClearChecksTheFile) {
    EXPECT_EQ(ok({"upstream-ca", "get"})["data"], JSON::parse(R"({"configured":false,"upstreamCAFile":""})"));
    writeFile(work / "corp.pem", pem + pem);
    writeFile(work / "key.pem", "-----BEGIN PRIVATE KEY-----\nMAMCAQU=\n-----END PRIVATE KEY-----\n");
    writeFile(work / "broken.pem", "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n");

    // A relative path is taken from the working directory and stored absolute.
    auto set = ok({"upstream-ca", "set", "--file", "corp.pem"});
    const auto absolute = (work / "corp.pem").lexically_normal().string();
    EXPECT_EQ(set["data"]["upstreamCAFile"], absolute);
    EXPECT_EQ(set["data"]["certificates"], 2);
    EXPECT_EQ(stored()["upstreamCAFile"], absolute);

    struct Case {
        std::string file;
        std::string message;
    };
    const Case cases[] = {
        {(work / "key.pem").string(),
         "上游 CA 文件中没有 PEM 证书（-----BEGIN CERTIFICATE-----）：" + (work / "key.pem").string() + "。"},
        {(work / "broken.pem").string(),
         "上游 CA 文件的第 1 个证书无法解析：" + (work / "broken.pem").string() + "。"},
    };
    for (const auto& c : cases) {
        auto result = run({"upstream-ca", "set", "--file", c.file});
        EXPECT_EQ(result.status, 2) << c.file;
        EXPECT_EQ(result.errorJSON()["error"]["message"], c.message);
    }
    auto missing = run({"upstream-ca", "set", "--file", (work / "missing.pem").string()});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.errorJSON()["error"]["message"].get<std::string>().rfind("上游 CA 文件不可用：", 0),
              0u);
    EXPECT_EQ(stored()["upstreamCAFile"], absolute) << "refused edits change nothing";

    // A file removed after it was set is reported by get, and other edits
    // still save.
    fs::remove(work / "corp.pem");
    auto problem = ok({"upstream-ca", "get"})["data"];
    EXPECT_EQ(problem["configured"], true);
    EXPECT_EQ(problem["problem"].get<std::string>().rfind("上游 CA 文件不可用：", 0), 0u) << problem;
    ok({"cors", "add", "--url-contains", "/api"});

    EXPECT_EQ(ok({"upstream-ca", "clear"})["data"]["cleared"], true);
    EXPECT_EQ(ok({"upstream-ca", "clear"})["data"]["cleared"], false);
    EXPECT_FALSE(stored().contains("upstreamCAFile"));
}

TEST_F(SettingCommands, ForwardRulesTakeInsecureUpstreamOnlyForTLSTargets) {
    auto added = ok({"forward", "add", "--name", "dev", "--match", "dev.example.test", "--target",
                     "https://127.0.0.1:8443", "--insecure-upstream"});
    EXPECT_EQ(added["data"]["rules"][0]["insecureUpstream"], true);
    const auto groupId = added["data"]["id"].get<std::string>();
    auto rule = ok({"forward", "add-rule", "--group-id", groupId, "--match", "ws.example.test", "--target",
                    "wss://127.0.0.1:8443", "--insecure-upstream"});
    EXPECT_EQ(rule["data"]["insecureUpstream"], true);
    auto plain = ok({"forward", "add-rule", "--group-id", groupId, "--match", "x.example.test", "--target",
                     "https://127.0.0.1:8443"});
    EXPECT_FALSE(plain["data"].contains("insecureUpstream"));

    auto rules = ok({"forward", "list"})["data"][0]["rules"];
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0]["insecureUpstream"], true);
    EXPECT_EQ(rules[1]["insecureUpstream"], true);
    EXPECT_FALSE(rules[2].contains("insecureUpstream"));

    auto refused = run({"forward", "add", "--name", "plain", "--match", "a", "--target",
                        "http://127.0.0.1:3000", "--insecure-upstream"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.errorJSON()["error"]["message"],
              "--insecure-upstream 只适用于 https:// 或 wss:// 目标：http://127.0.0.1:3000。");
    EXPECT_EQ(ok({"forward", "list"})["data"].size(), 1u);

    // explain names the rule's trust and the unverified destination.
    auto explained = ok({"explain", "--url", "https://dev.example.test/app"})["data"];
    EXPECT_EQ(explained["forwardRule"]["insecureUpstream"], true);
    EXPECT_EQ(explained["destination"]["verify"], "none");
    EXPECT_NE(explained["diagnostic"].get<std::string>().find("insecureUpstream"), std::string::npos);
}

TEST_F(SettingCommands, ExplainFollowsTheInterceptionPorts) {
    ok({"source-apps", "clear"});
    auto tunnel = ok({"explain", "--url", "https://localhost:8443/app"})["data"];
    EXPECT_EQ(tunnel["answer"], "tunnel");
    EXPECT_EQ(tunnel["scope"],
              "端口 8443 不在拦截端口（443）中：按隧道透传，规则不可见。可用 orlinthctl intercept-ports set "
              "添加。");
    ok({"intercept-ports", "set", "--ports", "443, 8000-8999"});
    auto decrypted = ok({"explain", "--url", "https://localhost:8443/app"})["data"];
    EXPECT_EQ(decrypted["answer"], "upstream");
    EXPECT_EQ(decrypted["inScope"], true);
    EXPECT_EQ(ok({"explain", "--url", "https://localhost:9443/app"})["data"]["answer"], "tunnel");
}

TEST_F(SettingCommands, ImportWhistleReportsEveryLineFromTextOrStandardInput) {
    const std::string lines =
        "# team rules\n"
        "api.example.com http://127.0.0.1:3000 method://GET\n"
        "static.example.com file:///srv/static\n"
        "lonely\n"
        "ws.example.com ws://127.0.0.1:4000 excludeFilter://health\n";
    auto fromInput = runWithInput({"import", "whistle", "--group", "team"}, lines);
    ASSERT_EQ(fromInput.status, 0) << fromInput.err;
    auto data = fromInput.json()["data"];
    EXPECT_EQ(data["group"]["name"], "team");
    EXPECT_EQ(data["imported"], 3);
    EXPECT_EQ(data["entries"][0]["methods"], "GET");
    EXPECT_EQ(data["entries"][1]["excludeFilter"], "health");
    ASSERT_EQ(data["mapLocalRules"].size(), 1u);
    EXPECT_EQ(data["mapLocalRules"][0]["localPath"], "/srv/static");
    EXPECT_EQ(data["skipped"], JSON::parse(R"([
        {"line":4,"text":"lonely","reason":"缺少目标：每行应为“匹配文本 目标地址”，以空格分隔。"}])"));
    auto local = ok({"maplocal", "list"})["data"];
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(local[0]["urlContains"], "static.example.com");

    // The same group name again appends to that group; --text works alike.
    auto fromText =
        ok({"import", "whistle", "--group", " team ", "--text", "more.example.com https://h:8443"});
    EXPECT_EQ(fromText["data"]["group"]["id"], data["group"]["id"]);
    auto groups = ok({"forward", "list"})["data"];
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0]["rules"].size(), 3u);

    // Nothing importable: refused with every line's reason, nothing stored.
    auto refused =
        runWithInput({"import", "whistle", "--group", "other"}, "a.com statusCode://500\n\nb.com\n");
    EXPECT_EQ(refused.status, 3);
    EXPECT_EQ(
        refused.errorJSON()["error"]["message"],
        "未识别到有效规则。示例：example.com http://127.0.0.1:3000 method://GET excludeFilter://skip\n"
        "第 1 行：不支持的协议 statusCode://：只导入转发到 http、https、ws、wss "
        "地址的规则、file://、xfile:// 本地映射和 reqDelay://、resDelay://、reqSpeed://、resSpeed:// 限速。\n"
        "第 3 行：缺少目标：每行应为“匹配文本 目标地址”，以空格分隔。");
    EXPECT_EQ(ok({"forward", "list"})["data"].size(), 1u);

    EXPECT_EQ(run({"import", "whistle"}).errorJSON()["error"]["message"], "缺少参数 --group。");
    EXPECT_EQ(run({"import", "charles", "--group", "x"}).errorJSON()["error"]["message"],
              "未知 import 子命令：charles。");
}
