// The traffic log end to end: `orlinth --headless` records what curl sends
// through it, and `orlinthctl traffic` lists, shows, exports and clears it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/configuration/OrlinthConfigurationRepository.hpp"
#include "core/configuration/OrlinthDefaults.hpp"
#include "core/platform/DBusNotificationCenter.hpp"
#include "services/traffic/TrafficLog.hpp"
#include "support/PrivateSessionBus.hpp"
#include "support/ProxyTestSupport.hpp"

using namespace orlinth;
using namespace orlinth::test;
namespace fs = std::filesystem;

namespace {

// Members are initialised in this order and destroyed in reverse: the folder exists before the
// variables name it, and the variables are gone before the folder is. Create it before the
// repository, the proxy or the command-line tool, since they find their files through these
// variables.
struct IsolatedHome {
    TemporaryDirectory directory;
    ScopedEnvironment home{"HOME", directory.path().string()};
    ScopedEnvironment config{"XDG_CONFIG_HOME", (directory.path() / "config").string()};
    ScopedEnvironment data{"XDG_DATA_HOME", (directory.path() / "data").string()};
    ScopedEnvironment state{"XDG_STATE_HOME", (directory.path() / "state").string()};
    fs::path logPath() const { return directory.path() / "state" / "orlinth" / "traffic.jsonl"; }
};

// Waits for the tool to finish. A non-zero exit records a failure without ending the test and
// gives a default JSON value, so callers that index into the answer check its size or fields first
// where it matters.
JSON cli(const std::vector<std::string>& arguments) {
    ProcessOptions options;
    options.timeout = std::chrono::seconds(60);
    auto run = runProcess(ORLINTH_CLI_PATH, arguments, options);
    EXPECT_EQ(run.exitStatus, 0) << run.standardError;
    return run.exitStatus == 0 ? JSON::parse(run.standardOutput) : JSON();
}

// A headless proxy until the end of the scope; its log is complete then.
class HeadlessProxy {
public:
    // Returns once the proxy has announced its port, so a request can follow at once. Without that
    // line `port` stays 0, which tests check before they use it.
    HeadlessProxy() : program_(ORLINTH_APP_PATH, {"--headless", "--port", "0"}) {
        auto listening = program_.readLine(std::chrono::seconds(60));
        EXPECT_TRUE(listening);
        if (listening) port = JSON::parse(*listening)["port"].get<std::uint16_t>();
    }
    // Stops it; the event lines it printed after "listening" stay in `lines`.
    void stop() {
        // The output is read to its end before the wait, so a child with much left to print can't
        // block on a full pipe while this side waits for its exit.
        program_.sendSignal(SIGTERM);
        while (auto line = program_.readLine()) lines.push_back(*line);
        EXPECT_EQ(program_.wait(), 0);
    }
    std::uint16_t port = 0;
    std::vector<std::string> lines;

private:
    RunningProgram program_;
};

// The common options go in front of the caller's: no progress output but errors still shown, and a
// time limit so that a hanging proxy can't stall the test.
ProcessResult curl(std::uint16_t proxyPort, std::vector<std::string> arguments, const std::string& url) {
    arguments.insert(arguments.begin(), {"-sS", "--max-time", "60"});
    return runCurl(proxyPort, arguments, url);
}

// A port on which nothing listens (bound, then released).
std::uint16_t closedPort() {
    // The address is zeroed, so the port asked for is 0 and the kernel picks a free one;
    // getsockname then tells which. Without a listener, a connection to it is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Follows links and keeps the permission bits alone. For a missing file the zeroed status gives 0,
// which matches none of the expected modes.
unsigned modeOf(const fs::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 0777;
}

// The log holds one record per line: dump() without indentation adds no line breaks and escapes
// those inside strings.
std::string lineOf(const TrafficRecord& record) {
    return record.toJSON().dump() + "\n";
}

TrafficRecord numberedRecord(std::uint64_t seq) {
    TrafficRecord record;
    record.seq = seq;
    record.startedAt = 1765782062345;
    record.method = "GET";
    record.url = "http://example.test/" + std::to_string(seq);
    record.answer = std::string(TrafficRecord::upstream);
    record.status = 200;
    return record;
}

// The names in `folder` that start with `prefix`.
std::vector<fs::path> entriesStartingWith(const fs::path& folder, const std::string& prefix) {
    // Looks at names and not at what they lead to, so a link counts as an entry too.
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
    return found;
}

// Gives the first match, which is the newest in a list sorted newest first, or null. The pointer
// leads into `records`, so the caller must keep that list alive.
const JSON* recordFor(const JSON& records, const std::string& method, const std::string& urlPart) {
    for (const auto& record : records)
        if (record["method"] == method && record["url"].get<std::string>().find(urlPart) != std::string::npos)
            return &record;
    return nullptr;
}

}  // namespace

// The parts share one home, so the counts add up: seven requests answered in different ways, then
// two with body capture on, then one with the log off, which makes nine records in the end.
TEST(TrafficLog, EveryKindOfExchangeIsRecordedListedAndExported) {
    IsolatedHome home;
    NoSessionBus noBus;
    // /big is 1.5 MiB, more than the log keeps of a body, and the cookie gives the full record a
    // header value to look for.
    OriginServer origin([](const OriginRequest& request) {
        if (request.target == "/big") return OriginReply::text(std::string(1536 * 1024, 'b'));
        return OriginReply::text("origin:" + request.target, 200, {{"Set-Cookie", "session=secret"}});
    });
    const auto originURL = "http://127.0.0.1:" + std::to_string(origin.port());

    OrlinthConfigurationRepository repository(OrlinthDefaults::appDefaults(),
                                              std::make_shared<DBusNotificationCenter>());
    auto configuration = repository.loadConfiguration();
    // An empty selection covers every application, as "app=all" in the diagnostic below shows;
    // curl has to be in scope for the rules to apply.
    configuration.sourceApps = "";
    configuration.additionalHeaders = {};
    // The rule's target has a path of its own, which goes in front of the requested one: /api?x=1
    // becomes /base/api?x=1 at the origin.
    configuration.forwardRuleGroups = {ForwardRuleGroup::make(
        Uuid::random(), "traffic", "",
        std::vector<ForwardRuleEntry>{{Uuid::random(), "forward.test", originURL + "/base", "", ""}}, true)};
    configuration.cors.rules = {CORSRule{Uuid::random(), "/cors", true}};
    configuration.mockRules = {MockRule{Uuid::random(), "/mock", "", "201", "{\"mocked\":true}", true}};
    ASSERT_TRUE(repository.saveConfiguration(configuration, false));

    {
        HeadlessProxy proxy;
        ASSERT_NE(proxy.port, 0);
        // Taken just before use, for the request that has to fail to connect.
        const auto closed = std::to_string(closedPort());
        EXPECT_EQ(curl(proxy.port, {"-d", "posted"}, originURL + "/plain").standardOutput, "origin:/plain");
        EXPECT_EQ(curl(proxy.port, {}, "http://forward.test/api?x=1").standardOutput, "origin:/base/api?x=1");
        EXPECT_EQ(curl(proxy.port, {}, originURL + "/mock/1").standardOutput, "{\"mocked\":true}");
        // The output of this request and the next isn't checked here; their records are, further
        // down.
        curl(proxy.port, {"-X", "OPTIONS", "-H", "Origin: http://page.test"}, originURL + "/cors/x");
        curl(proxy.port, {}, "http://127.0.0.1:" + closed + "/refused");
        EXPECT_EQ(curl(proxy.port, {"--proxytunnel"}, originURL + "/tunnelled").standardOutput,
                  "origin:/tunnelled");
        // Decrypted and answered by the mock rule: no upstream needed.
        EXPECT_EQ(curl(proxy.port, {"-k"}, "https://secure.test/mock/2").standardOutput, "{\"mocked\":true}");
        // The log is complete once the proxy has ended, so the checks on it start after this.
        proxy.stop();
    }

    // Records hold header values such as cookies, so folder and file must be closed to other
    // users.
    EXPECT_EQ(modeOf(home.logPath().parent_path()), 0700u);
    EXPECT_EQ(modeOf(home.logPath()), 0600u);

    auto list = cli({"traffic", "list"})["data"];
    EXPECT_EQ(list["skippedLines"], 0);
    const auto& records = list["records"];
    // The lines below index up to records[6], so a different count has to end the test here.
    ASSERT_EQ(records.size(), 7u) << list.dump();
    // Newest first.
    EXPECT_GT(records[0]["seq"].get<int>(), records[6]["seq"].get<int>());

    const auto* plain = recordFor(records, "POST", "/plain");
    ASSERT_TRUE(plain);
    EXPECT_EQ((*plain)["answer"], "upstream");
    EXPECT_EQ((*plain)["status"], 200);
    const auto* forwarded = recordFor(records, "GET", "forward.test");
    ASSERT_TRUE(forwarded);
    // `url` keeps what the client asked for, and `forwardedURL` what was sent to the origin
    // instead.
    EXPECT_EQ((*forwarded)["url"], "http://forward.test/api?x=1");
    EXPECT_EQ((*forwarded)["forwardedURL"], originURL + "/base/api?x=1");
    const auto* mocked = recordFor(records, "GET", "/mock/1");
    ASSERT_TRUE(mocked);
    EXPECT_EQ((*mocked)["answer"], "mock");
    EXPECT_EQ((*mocked)["status"], 201);
    const auto* preflight = recordFor(records, "OPTIONS", "/cors/x");
    ASSERT_TRUE(preflight);
    EXPECT_EQ((*preflight)["answer"], "corsPreflight");
    EXPECT_EQ((*preflight)["status"], 204);
    const auto* refused = recordFor(records, "GET", "/refused");
    ASSERT_TRUE(refused);
    // A failed connection is a record too: the client gets 502, and the system's reason is kept in
    // `error`.
    EXPECT_EQ((*refused)["answer"], "error");
    EXPECT_EQ((*refused)["status"], 502);
    EXPECT_NE((*refused)["error"].get<std::string>().find("Connection refused"), std::string::npos);
    // A tunnel's address is host and port, since the proxy doesn't see the path inside.
    const auto* tunnel = recordFor(records, "CONNECT", "127.0.0.1:" + std::to_string(origin.port()));
    ASSERT_TRUE(tunnel);
    EXPECT_EQ((*tunnel)["answer"], "tunnel");
    EXPECT_GT((*tunnel)["bytesUp"].get<int>(), 0);
    EXPECT_GT((*tunnel)["bytesDown"].get<int>(), 0);
    const auto* intercepted = recordFor(records, "GET", "https://secure.test/mock/2");
    ASSERT_TRUE(intercepted);
    EXPECT_EQ((*intercepted)["intercepted"], true);
    EXPECT_EQ((*intercepted)["answer"], "mock");

    // The full record: headers both ways, diagnostics, no bodies (capture off).
    auto shown = cli({"traffic", "show", "--seq", std::to_string((*plain)["seq"].get<int>())})["data"];
    // "posted" has six bytes: the size is recorded even when the body isn't.
    EXPECT_EQ(shown["requestBodySize"], 6);
    EXPECT_FALSE(shown.contains("requestBody"));
    EXPECT_FALSE(shown.contains("responseBody"));
    EXPECT_EQ(shown["diagnostic"], "proxy=active; matched=none; app=all");
    bool cookieSeen = false;
    // The value must be there as the origin sent it, neither left out nor masked.
    for (const auto& field : shown["upstreamResponseHeaders"])
        cookieSeen |= field["value"] == "session=secret";
    EXPECT_TRUE(cookieSeen);
    EXPECT_FALSE(shown["upstreamRequestHeaders"].empty());

    // Filters.
    EXPECT_EQ(cli({"traffic", "list", "--status", "502"})["data"]["records"].size(), 1u);
    EXPECT_EQ(cli({"traffic", "list", "--url", "/base/"})["data"]["records"].size(), 1u);
    EXPECT_EQ(cli({"traffic", "list", "--limit", "2"})["data"]["records"].size(), 2u);

    // HAR 1.2, checked against the format's schema.
    const auto har = home.directory.path() / "session.har";
    auto exported = cli({"traffic", "export", "--har", har.string()});
    // All seven records are exported, the tunnel and the refused request included.
    EXPECT_EQ(exported["data"]["entries"], 7);
    EXPECT_EQ(modeOf(har), 0600u);
    ProcessOptions options;
    options.timeout = std::chrono::seconds(60);
    // After -c, sys.argv[1] is the schema and sys.argv[2] the export. A violation raises an
    // exception, so the exit status is not 0; otherwise the number of entries is printed. Python
    // needs its jsonschema module for this.
    auto validation =
        runProcess("python3",
                   {"-c",
                    "import json,sys,jsonschema\n"
                    "schema=json.load(open(sys.argv[1])); document=json.load(open(sys.argv[2]))\n"
                    "jsonschema.validate(document, schema, format_checker=jsonschema.FormatChecker())\n"
                    "print(len(document['log']['entries']))",
                    (fs::path(ORLINTH_SOURCE_DIR) / "tests/data/har-1.2.schema.json").string(), har.string()},
                   options);
    EXPECT_EQ(validation.exitStatus, 0) << validation.standardError;
    EXPECT_EQ(validation.standardOutput, "7\n");

    // Bodies only with capture on, cut at the bound.
    cli({"traffic", "settings", "--bodies", "on"});
    {
        // A new proxy, started after the setting was changed.
        HeadlessProxy proxy;
        curl(proxy.port, {"-d", "posted"}, originURL + "/plain");
        curl(proxy.port, {"-o", "/dev/null"}, originURL + "/big");
        proxy.stop();
    }
    // /big was requested last, so it is latest[0], and the posted request is latest[1].
    auto latest = cli({"traffic", "list", "--limit", "2"})["data"]["records"];
    ASSERT_EQ(latest.size(), 2u);
    auto big = cli({"traffic", "show", "--seq", std::to_string(latest[0]["seq"].get<int>())})["data"];
    // The size is that of the whole body, 1572864 bytes, while the kept text ends at 1048576 and
    // is marked as truncated.
    EXPECT_EQ(big["responseBodySize"], 1536 * 1024);
    EXPECT_EQ(big["responseBody"]["text"].get<std::string>().size(), 1024u * 1024u);
    EXPECT_EQ(big["responseBody"]["truncated"], true);
    auto posted = cli({"traffic", "show", "--seq", std::to_string(latest[1]["seq"].get<int>())})["data"];
    EXPECT_EQ(posted["requestBody"]["text"], "posted");
    EXPECT_EQ(posted["responseBody"]["text"], "origin:/plain");

    // Switched off, nothing more is recorded; cleared, the list is empty.
    cli({"traffic", "settings", "--log", "off"});
    {
        HeadlessProxy proxy;
        curl(proxy.port, {}, originURL + "/unrecorded");
        proxy.stop();
    }
    // Seven and two from before; the request made with the log off adds nothing. Switching the log
    // off leaves the old records readable.
    EXPECT_EQ(cli({"traffic", "list"})["data"]["matched"], 9);
    cli({"traffic", "clear"});
    EXPECT_TRUE(cli({"traffic", "list"})["data"]["records"].empty());
    // Clearing removes the file itself rather than leaving an empty one.
    EXPECT_FALSE(fs::exists(home.logPath()));
}

// A recorded request made runnable again: as curl text that bash runs as it
// is, sent again through the running proxy, and followed as it is written.
TEST(TrafficLog, ARecordedRequestRunsAgainAsCurlTextAndThroughTheProxyAndIsFollowed) {
    IsolatedHome home;
    NoSessionBus noBus;
    OriginServer origin(
        [](const OriginRequest& request) { return OriginReply::text("origin:" + request.target); });
    const auto originURL = "http://127.0.0.1:" + std::to_string(origin.port());
    OrlinthConfigurationRepository repository(OrlinthDefaults::appDefaults(),
                                              std::make_shared<DBusNotificationCenter>());
    auto configuration = repository.loadConfiguration();
    // Only curl is selected: a replay sent by orlinthctl still counts as the
    // recorded curl request, so the mock answers it again.
    configuration.sourceApps = "curl";
    configuration.additionalHeaders = {};
    configuration.mockRules = {MockRule{Uuid::random(), "/mocked", "", "207", "{\"m\":1}", true}};
    ASSERT_TRUE(repository.saveConfiguration(configuration, false));
    // Without the captured body the PUT below could not be rebuilt as a command.
    cli({"traffic", "settings", "--bodies", "on"});

    // Quotes, a dollar sign and a line feed must reach the origin unchanged.
    const std::string body = "{\"it's\": \"$HOME\",\n \"x\": `true`}";
    HeadlessProxy proxy;
    ASSERT_NE(proxy.port, 0);
    curl(proxy.port, {"-X", "PUT", "-H", "X-Test: a 'quoted' value", "--data-binary", body},
         originURL + "/put?q=1");
    // The proxy keeps running here, and a record may be written a little after curl has its
    // answer, so the list is polled.
    ASSERT_TRUE(waitUntil([&] { return cli({"traffic", "list"})["data"]["matched"] == 1; }));
    const auto seq = std::to_string(cli({"traffic", "list"})["data"]["records"][0]["seq"].get<int>());

    auto text = cli({"traffic", "curl", "--seq", seq})["data"]["curl"].get<std::string>();
    ProcessOptions options;
    options.timeout = std::chrono::seconds(60);
    // The added options become part of the curl command. --noproxy '*' sends it straight to the
    // origin whatever the environment says, so it makes no new record.
    auto ran = runProcess("bash", {"-c", text + " -sS --noproxy '*'"}, options);
    EXPECT_EQ(ran.exitStatus, 0) << text << "\n" << ran.standardError;
    EXPECT_EQ(ran.standardOutput, "origin:/put?q=1");
    auto requests = origin.requests();
    // requests[0] came through the proxy and requests[1] from the command text; the second must
    // equal what curl first sent.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "PUT");
    EXPECT_EQ(requests[1].target, "/put?q=1");
    EXPECT_EQ(requests[1].body, body);
    EXPECT_EQ(fieldValue(requests[1].headers, "X-Test"), "a 'quoted' value");

    // With the proxy line, through the proxy (a new record); --human gives the text alone.
    auto human = runProcess(ORLINTH_CLI_PATH,
                            {"traffic", "curl", "--seq", seq, "--human", "--proxy",
                             "http://127.0.0.1:" + std::to_string(proxy.port)},
                            options);
    EXPECT_EQ(human.exitStatus, 0);
    EXPECT_NE(human.standardOutput.find("--proxy 'http://127.0.0.1:"), std::string::npos)
        << human.standardOutput;

    // Followed: the last record first, then each new one as it is written.
    RunningProgram tail(ORLINTH_CLI_PATH, {"traffic", "tail", "--limit", "1"});
    // Reading the first line before sending anything more ensures that the tail is up, so what it
    // prints next is a record made after its start.
    auto first = tail.readLine(std::chrono::seconds(30));
    ASSERT_TRUE(first);
    EXPECT_EQ(JSON::parse(*first)["seq"].get<int>(), std::stoi(seq));

    // Replayed: the rules apply again (the mock answers) and the new record is named.
    curl(proxy.port, {}, originURL + "/mocked/1");
    auto mockedLine = tail.readLine(std::chrono::seconds(30));
    ASSERT_TRUE(mockedLine);
    const auto mocked = JSON::parse(*mockedLine);
    EXPECT_EQ(mocked["answer"], "mock");
    // The answer names the record that the replay made. The tail must print that same number next,
    // with the same address and application as the request it repeats.
    auto replayed = cli({"traffic", "replay", "--seq", std::to_string(mocked["seq"].get<int>())})["data"];
    EXPECT_EQ(replayed["status"], 207);
    ASSERT_TRUE(replayed["seq"].is_number()) << replayed.dump();
    EXPECT_GT(replayed["seq"].get<int>(), mocked["seq"].get<int>());
    auto replayedLine = tail.readLine(std::chrono::seconds(30));
    ASSERT_TRUE(replayedLine);
    EXPECT_EQ(JSON::parse(*replayedLine)["seq"], replayed["seq"]);
    EXPECT_EQ(JSON::parse(*replayedLine)["url"], originURL + "/mocked/1");
    EXPECT_EQ(JSON::parse(*replayedLine)["answer"], "mock");
    EXPECT_EQ(JSON::parse(*replayedLine)["app"], mocked["app"]);
    // A tail has no end of its own; stopping it by signal counts as success.
    tail.sendSignal(SIGTERM);
    EXPECT_EQ(tail.wait(), 0);

    // What cannot run again is refused with its reason.
    auto missing = runProcess(ORLINTH_CLI_PATH, {"traffic", "curl", "--seq", "999"}, options);
    EXPECT_EQ(missing.exitStatus, 2);
    proxy.stop();
    auto stopped = runProcess(ORLINTH_CLI_PATH, {"traffic", "replay", "--seq", seq}, options);
    EXPECT_EQ(stopped.exitStatus, 1);
    EXPECT_NE(stopped.standardError.find("没有正在运行的 Orlinth 代理"), std::string::npos)
        << stopped.standardError;
}

// What holds the log's name is never written through: a link to a file
// elsewhere, or a hard link to another user's file, is moved aside within the
// folder and a new file of the user's own is started; the other file keeps
// its content and its mode. A folder of another user is not written at all.
TEST(TrafficLog, RecordsGoOnlyIntoAFileOfTheUsersOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "making another user's files needs root";
    constexpr uid_t otherUser = 65534;
    OriginServer origin([](const OriginRequest&) { return OriginReply::text("origin"); });
    const auto url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/recorded";

    // `plant` puts something else under the log's name before the proxy starts; `mode` is what the
    // other file must still have afterwards.
    struct Case {
        const char* name;
        std::function<void(const fs::path& log, const fs::path& elsewhere)> plant;
        unsigned mode;
    };
    const std::vector<Case> cases = {
        {"a symbolic link",
         [](const fs::path& log, const fs::path& elsewhere) { fs::create_symlink(elsewhere, log); }, 0644},
        {"another user's hard link",
         [](const fs::path& log, const fs::path& elsewhere) {
             ASSERT_EQ(::chown(elsewhere.c_str(), otherUser, otherUser), 0);
             // Writable for everyone, so the permissions alone would not keep the proxy out. A
             // hard link is the same file under a second name, and a write through the log's name
             // would show up in `elsewhere`.
             ASSERT_EQ(::chmod(elsewhere.c_str(), 0666), 0);
             fs::create_hard_link(elsewhere, log);
         },
         0666},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        IsolatedHome home;
        NoSessionBus noBus;
        const auto folder = home.logPath().parent_path();
        fs::create_directories(folder);
        // Outside the log folder but in the same temporary directory, as a hard link can't reach
        // into another file system.
        const auto elsewhere = home.directory.path() / "elsewhere.txt";
        writeFile(elsewhere, "not a log\n");
        ::chmod(elsewhere.c_str(), 0644);
        testCase.plant(home.logPath(), elsewhere);
        {
            HeadlessProxy proxy;
            // The request must be answered as usual, whatever lies in the log's place.
            EXPECT_EQ(curl(proxy.port, {}, url).standardOutput, "origin");
            proxy.stop();
            bool told = false;
            for (const auto& line : proxy.lines) told |= JSON::parse(line)["event"] == "trafficLog";
            EXPECT_TRUE(told) << "the move is reported";
        }
        EXPECT_EQ(readFile(elsewhere), "not a log\n");
        EXPECT_EQ(modeOf(elsewhere), testCase.mode);
        // symlink_status doesn't follow links, so a link left in place would fail here even if it
        // led to a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(home.logPath())));
        EXPECT_EQ(modeOf(home.logPath()), 0600u);
        // What was planted is renamed, not deleted, and exactly once; the request must then be in
        // the new file.
        EXPECT_EQ(entriesStartingWith(folder, "traffic.jsonl.aside-").size(), 1u);
        auto records = cli({"traffic", "list"})["data"]["records"];
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["url"], url);
    }

    // A log folder owned by someone else: nothing written, the reason told.
    IsolatedHome home;
    NoSessionBus noBus;
    const auto folder = home.logPath().parent_path();
    fs::create_directories(folder);
    // The test runs as root, which can normally write to any folder, so it is the check of the
    // owner that has to stop the proxy here, not the kernel.
    ASSERT_EQ(::chown(folder.c_str(), otherUser, otherUser), 0);
    HeadlessProxy proxy;
    EXPECT_EQ(curl(proxy.port, {}, url).standardOutput, "origin");
    proxy.stop();
    std::string message;
    // Keeps the message of the last such event; it must name the folder so that the user knows
    // which one to look at.
    for (const auto& line : proxy.lines)
        if (auto event = JSON::parse(line); event["event"] == "trafficLog") message = event["message"];
    EXPECT_NE(message.find(folder.string()), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(home.logPath()));
    // The prefix also covers the names used for moving a file aside, so this rules out every kind
    // of entry in the foreign folder.
    EXPECT_TRUE(entriesStartingWith(folder, "traffic.jsonl").empty());
}

// The reader takes lines up to the bound: a longer line, like a line whose
// time is no time, is skipped and counted, and the start-up scan for the last
// number passes over a long stretch without line feeds in one go.
TEST(TrafficLog, OverlongAndMalformedLinesAreSkippedAndCounted) {
    IsolatedHome home;
    NoSessionBus noBus;
    fs::create_directories(home.logPath().parent_path());
    // Valid JSON in every respect but the time, so the line is skipped for that alone.
    auto badTime = numberedRecord(3).toJSON();
    badTime["startedAt"] = "9999-99-99T99:99:99.999Z";
    // The file holds record 1, a line one byte over the limit, the bad time, record 4, and then
    // three limits' worth of bytes without a line feed. Good and bad lines alternate, so reading
    // has to pick up again after each skip.
    writeFile(home.logPath(), lineOf(numberedRecord(1)) + std::string(trafficLogLineLimit + 1, 'x') + "\n" +
                                  badTime.dump() + "\n" + lineOf(numberedRecord(4)) +
                                  std::string(3 * trafficLogLineLimit, 'y'));
    auto list = cli({"traffic", "list"})["data"];
    EXPECT_EQ(list["skippedLines"], 3) << "the long line, the bad time, the unfinished tail";
    auto records = list["records"];
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["seq"], 4);
    EXPECT_EQ(records[1]["seq"], 1);

    OriginServer origin([](const OriginRequest&) { return OriginReply::text("origin"); });
    {
        // At its start the proxy has to get past the unfinished tail to find number 4.
        HeadlessProxy proxy;  // waits for "listening" (a watchdog only)
        ASSERT_NE(proxy.port, 0);
        curl(proxy.port, {}, "http://127.0.0.1:" + std::to_string(origin.port()) + "/after");
        proxy.stop();
    }
    auto latest = cli({"traffic", "list", "--limit", "1"})["data"]["records"];
    ASSERT_EQ(latest.size(), 1u);
    // Record 4 is the last readable one, so the next is 5. That it can be read at all shows that
    // it wasn't joined to the unfinished tail.
    EXPECT_EQ(latest[0]["seq"], 5) << "the numbers go on after the last readable record";
}
