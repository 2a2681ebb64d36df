// `orlinthctl upstream set|get|clear` and the upstream keys of `doctor`.
#include <sys/stat.h>

#include "CLIFixture.hpp"

using namespace orlinth;
using namespace orlinth::test;
namespace fs = std::filesystem;

namespace {

class UpstreamCommands : public CLIFixture {
protected:
    fs::path settingsFile() const { return configHome / "com.tamblewick.orlinth" / "upstream.json"; }

    // gsettings on this fixture's keyfile settings.
    void gsettingsSet(const std::string& schema, const std::string& key, const std::string& value) const {
        ProcessOptions options;
        options.environmentOverrides = {{"XDG_CONFIG_HOME", configHome.string()},
                                        {"GSETTINGS_BACKEND", "keyfile"}};
        auto result = runProcess("gsettings", {"set", schema, key, value}, options);
        ASSERT_TRUE(result.succeeded()) << result.standardError;
    }
};

}  // namespace

TEST_F(UpstreamCommands, SetGetClearKeepTheCredentialsPrivate) {
    auto empty = ok({"upstream", "get"});
    EXPECT_EQ(empty["data"]["configured"], false);
    EXPECT_EQ(empty["data"]["effective"]["kind"], "none");

    auto set = run({"upstream", "set", "--url", "http://alice:pa%3Ass@proxy.corp.example:3128"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out.find("pa:ss"), std::string::npos);
    EXPECT_EQ(set.out.find("alice"), std::string::npos);
    EXPECT_EQ(set.json()["data"]["url"], "http://***:***@proxy.corp.example:3128");

    struct stat status {};
    ASSERT_EQ(::stat(settingsFile().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // Stored apart from the rule configuration.
    EXPECT_FALSE(fs::exists(preferencesPath()) &&
                 storedBytes().find("proxy.corp.example") != std::string::npos);

    auto get = run({"upstream", "get"});
    ASSERT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out.find("pa:ss"), std::string::npos);
    EXPECT_EQ(get.out.find("alice"), std::string::npos);
    auto data = get.json()["data"];
    EXPECT_EQ(data["configured"], true);
    EXPECT_EQ(data["credentials"], "***");
    EXPECT_EQ(data["host"], "proxy.corp.example");
    EXPECT_EQ(data["port"], 3128);
    EXPECT_EQ(data["bypass"], JSON::array({"localhost", "127.0.0.0/8", "::1"}));
    EXPECT_EQ(data["bypassDefault"], true);
    EXPECT_EQ(data["effective"]["kind"], "explicit");
    EXPECT_EQ(data["effective"]["proxy"], "proxy.corp.example:3128");

    auto doctor = ok({"doctor"});
    EXPECT_EQ(doctor["data"]["upstream"], "explicit");
    EXPECT_EQ(doctor["data"]["upstreamProxy"], "proxy.corp.example:3128");

    // A new setting replaces the old one; an empty bypass list routes everything.
    ok({"upstream", "set", "--url", "http://10.0.0.8:8080", "--bypass", ""});
    auto replaced = ok({"upstream", "get"})["data"];
    EXPECT_EQ(replaced["url"], "http://10.0.0.8:8080");
    EXPECT_EQ(replaced["credentials"], nullptr);
    EXPECT_EQ(replaced["bypass"], JSON::array());
    ok({"upstream", "set", "--url", "http://10.0.0.8:8080", "--bypass", "*.intra.example, 10.0.0.0/8"});
    EXPECT_EQ(ok({"upstream", "get"})["data"]["bypass"], JSON::array({"*.intra.example", "10.0.0.0/8"}));

    EXPECT_EQ(ok({"upstream", "clear"})["data"]["cleared"], true);
    EXPECT_FALSE(fs::exists(settingsFile()));
    EXPECT_EQ(ok({"upstream", "clear"})["data"]["cleared"], false);
    EXPECT_EQ(ok({"upstream", "get"})["data"]["configured"], false);
}

TEST_F(UpstreamCommands, BadArgumentsStoreNothing) {
    const std::vector<std::vector<std::string>> bad{
        {"upstream", "set"},
        {"upstream", "set", "--url", "socks5://user:hunter2@proxy.corp.example:1080"},
        {"upstream", "set", "--url", "http://user:hunter2@proxy.corp.example"},
        {"upstream", "set", "--url", "http://user:hunter2@proxy.corp.example:3128/path"},
        {"upstream", "set", "--url", "http://proxy.corp.example:3128", "--bypass"},
        {"upstream", "unset"},
    };
    for (const auto& arguments : bad) {
        auto result = run(arguments);
        EXPECT_EQ(result.status, 2) << arguments.back();
        EXPECT_EQ(result.errorJSON()["error"]["code"], "invalid_argument") << result.err;
        EXPECT_EQ(result.err.find("hunter2"), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(settingsFile())) << arguments.back();
    }
    // A good setting is kept when a bad one follows.
    ok({"upstream", "set", "--url", "http://proxy.corp.example:3128"});
    EXPECT_EQ(run({"upstream", "set", "--url", "http://proxy.corp.example:99999"}).status, 2);
    EXPECT_EQ(ok({"upstream", "get"})["data"]["port"], 3128);
}

TEST_F(UpstreamCommands, DoctorReportsTheDesktopsProxyWithoutCredentials) {
    // GNOME's schemas, which this fixture's XDG_DATA_DIRS hides.
    auto doctorRun = [&] {
        return runProgram(ORLINTH_CLI_PATH, {"doctor"},
                          {{"GSETTINGS_SCHEMA_DIR", "/usr/share/glib-2.0/schemas"}});
    };
    EXPECT_EQ(doctorRun().json()["data"]["upstream"], "none");
    gsettingsSet("org.gnome.system.proxy", "mode", "'manual'");
    gsettingsSet("org.gnome.system.proxy.http", "host", "'proxy.gnome.example'");
    gsettingsSet("org.gnome.system.proxy.http", "port", "3128");
    gsettingsSet("org.gnome.system.proxy.http", "use-authentication", "true");
    gsettingsSet("org.gnome.system.proxy.http", "authentication-user", "'carol'");
    gsettingsSet("org.gnome.system.proxy.http", "authentication-password", "'hunter2'");
    auto doctor = doctorRun();
    ASSERT_EQ(doctor.status, 0) << doctor.err;
    auto data = doctor.json()["data"];
    EXPECT_EQ(data["upstream"], "desktop");
    EXPECT_EQ(data["upstreamSource"], "GNOME");
    EXPECT_EQ(data["upstreamProxy"], "proxy.gnome.example:3128");
    EXPECT_EQ(doctor.out.find("hunter2"), std::string::npos);
    EXPECT_EQ(doctor.out.find("carol"), std::string::npos);

    gsettingsSet("org.gnome.system.proxy", "mode", "'auto'");
    gsettingsSet("org.gnome.system.proxy", "autoconfig-url", "'http://wpad.corp.example/wpad.dat?token=abc'");
    data = doctorRun().json()["data"];
    EXPECT_EQ(data["upstream"], "pac");
    EXPECT_EQ(data["upstreamProxy"], "wpad.corp.example:80");
}
