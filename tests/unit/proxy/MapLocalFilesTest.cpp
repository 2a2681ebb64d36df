#include "services/proxy/MapLocalFiles.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/TestSupport.hpp"

using namespace orlinth;
using namespace orlinth::test;

namespace {

MapLocalRule rule(std::string urlContains, std::string localPath) {
    return MapLocalRule{Uuid::random(), std::move(urlContains), "", std::move(localPath), true};
}

RequestHead request(std::string method, HeaderList fields = {}) {
    return RequestHead{std::move(method), "/", 11, std::move(fields)};
}

std::string field(const ResponseHead& head, std::string_view name) {
    return std::string(headers::first(head.headers, name).value_or("(none)"));
}

// Runs `work` on a thread of its own whose effective capabilities lack the
// two that let root read any file, so that permissions apply as they do to
// a user (capabilities belong to each thread).
template <class Work>
void withoutFileReadOverride(Work work) {
    std::thread thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
        for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
            data[capability / 32].effective &= ~(1u << (capability % 32));
        ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
        work();
    });
    thread.join();
}

}  // namespace

TEST(MapLocalFiles, NamesThatLeaveTheFolderAreRefused) {
    struct Case {
        const char* pathAfterMatch;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"/app.js", "app.js"},
        {"app.js", "app.js"},
        {"/js/app%20v2.js", "js/app v2.js"},
        {"/./js/./app.js", "js/app.js"},
        {"", "index.html"},
        {"/", "index.html"},
        {"/docs/", "docs/index.html"},
        {"/caf%C3%A9.txt", "café.txt"},
        // Out of the folder, or not a plain name: never served.
        {"/../secret.txt", std::nullopt},
        {"/js/../../secret.txt", std::nullopt},
        {"/%2e%2e/secret.txt", std::nullopt},
        {"/%2E%2E/secret.txt", std::nullopt},
        {"/..%2fsecret.txt", std::nullopt},
        {"/%2fetc%2fpasswd", std::nullopt},
        {"/js%5c..%5csecret.txt", std::nullopt},
        {"/js\\..\\secret.txt", std::nullopt},
        {"//etc/passwd", std::nullopt},
        {"/%2Fetc/passwd", std::nullopt},
        {"/a%00b", std::nullopt},
        {"/bad%zz", std::nullopt},
        {"/cut%2", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MapLocalFiles::relativeName(c.pathAfterMatch), c.name) << c.pathAfterMatch;
}

TEST(MapLocalFiles, OpensTheFileTheURLNamesAndNothingOutsideTheFolder) {
    TemporaryDirectory root;
    const auto site = root.path() / "site";
    std::filesystem::create_directories(site / "docs");
    std::filesystem::create_directories(root.path() / "outside");
    writeFile(site / "index.html", "<h1>home</h1>");
    writeFile(site / "docs" / "index.html", "docs");
    writeFile(site / "app.js", "console.log(1)");
    writeFile(root.path() / "outside" / "secret.txt", "secret");
    writeFile(root.path() / "single.css", "body{}");
    std::filesystem::create_symlink(root.path() / "outside", site / "link-out");
    std::filesystem::create_symlink("app.js", site / "link-in.js");
    std::filesystem::create_symlink("/etc/passwd", site / "passwd");
    ASSERT_EQ(::mkfifo((site / "pipe").c_str(), 0600), 0);

    const auto folder = rule("app.test/site", site.string());
    struct Case {
        const char* url;
        unsigned status;
        const char* contents;
    };
    const Case cases[] = {
        {"http://app.test/site/app.js?v=3", 200, "console.log(1)"},
        {"http://APP.test/site", 200, "<h1>home</h1>"},
        {"http://app.test/site/", 200, "<h1>home</h1>"},
        {"http://app.test/site/docs", 200, "docs"},
        {"http://app.test/site/link-in.js", 200, "console.log(1)"},
        {"http://app.test/site/missing.js", 404, nullptr},
        {"http://app.test/site/link-out/secret.txt", 404, nullptr},
        {"http://app.test/site/passwd", 404, nullptr},
        {"http://app.test/site/pipe", 404, nullptr},
        {"http://app.test/site/../outside/secret.txt", 404, nullptr},
        {"http://app.test/site/%2e%2e/outside/secret.txt", 404, nullptr},
    };
    for (const auto& c : cases) {
        auto lookup = MapLocalFiles::open(folder, c.url);
        EXPECT_EQ(lookup.status, c.status) << c.url;
        if (c.contents) {
            ASSERT_TRUE(lookup.file) << c.url;
            std::string bytes(lookup.size, '\0');
            ASSERT_EQ(::pread(lookup.file.get(), bytes.data(), bytes.size(), 0),
                      static_cast<ssize_t>(bytes.size()));
            EXPECT_EQ(bytes, c.contents) << c.url;
        } else {
            EXPECT_FALSE(lookup.file) << c.url;
            EXPECT_EQ(lookup.message.rfind("本地映射的文件不存在：", 0), 0u) << lookup.message;
            EXPECT_EQ(lookup.message.find(root.path().string()), std::string::npos)
                << "the folder's own path stays private: " << lookup.message;
        }
    }

    // A rule naming a file answers every URL it matches with that file.
    auto single = MapLocalFiles::open(rule("/theme.css", (root.path() / "single.css").string()),
                                      "http://cdn.test/v2/theme.css?x");
    EXPECT_EQ(single.status, 200);
    EXPECT_EQ(single.size, 6u);
    EXPECT_EQ(MapLocalFiles::open(rule("/x", (root.path() / "gone").string()), "http://h/x").status, 404);

    // Without the right to read: 403.
    ASSERT_EQ(::chmod((site / "app.js").c_str(), 0), 0);
    withoutFileReadOverride([&] {
        auto denied = MapLocalFiles::open(folder, "http://app.test/site/app.js");
        EXPECT_EQ(denied.status, 403);
        EXPECT_EQ(denied.message, "本地映射的文件没有读取权限：app.js");
    });
}

TEST(MapLocalFiles, AnswersConditionalAndRangeRequests) {
    const std::time_t modified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    EXPECT_EQ(MapLocalFiles::httpDate(modified), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(MapLocalFiles::parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), modified);
    EXPECT_FALSE(MapLocalFiles::parseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"));

    struct Case {
        const char* name;
        RequestHead request;
        unsigned status;
        const char* contentRange;
        std::uint64_t offset;
        std::uint64_t length;
        bool sendBody;
    };
    const Case cases[] = {
        {"whole", request("GET"), 200, "(none)", 0, 100, true},
        {"head", request("HEAD"), 200, "(none)", 0, 100, false},
        {"post", request("POST"), 200, "(none)", 0, 100, true},
        {"not modified", request("GET", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}), 304,
         "(none)", 0, 0, false},
        {"modified since", request("GET", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:36 GMT"}}), 200,
         "(none)", 0, 100, true},
        {"bad date", request("GET", {{"If-Modified-Since", "yesterday"}}), 200, "(none)", 0, 100, true},
        {"range", request("GET", {{"Range", "bytes=10-19"}}), 206, "bytes 10-19/100", 10, 10, true},
        {"open range", request("GET", {{"Range", "bytes=90-"}}), 206, "bytes 90-99/100", 90, 10, true},
        {"suffix", request("GET", {{"Range", "bytes=-5"}}), 206, "bytes 95-99/100", 95, 5, true},
        {"suffix longer than file", request("GET", {{"Range", "bytes=-500"}}), 206, "bytes 0-99/100", 0, 100,
         true},
        {"end past the file", request("GET", {{"Range", "bytes=50-500"}}), 206, "bytes 50-99/100", 50, 50,
         true},
        {"past the end", request("GET", {{"Range", "bytes=100-"}}), 416, "bytes */100", 0, 0, false},
        {"several ranges", request("GET", {{"Range", "bytes=0-1,5-6"}}), 200, "(none)", 0, 100, true},
        {"reversed", request("GET", {{"Range", "bytes=9-3"}}), 200, "(none)", 0, 100, true},
        {"other unit", request("GET", {{"Range", "items=0-1"}}), 200, "(none)", 0, 100, true},
        {"if-range matches",
         request("GET", {{"Range", "bytes=0-0"}, {"If-Range", "Sun, 06 Nov 1994 08:49:37 GMT"}}), 206,
         "bytes 0-0/100", 0, 1, true},
        {"if-range stale", request("GET", {{"Range", "bytes=0-0"}, {"If-Range", "\"etag\""}}), 200, "(none)",
         0, 100, true},
    };
    for (const auto& c : cases) {
        auto answer = MapLocalFiles::answer(c.request, 100, modified, "text/plain; charset=utf-8");
        EXPECT_EQ(answer.head.status, c.status) << c.name;
        EXPECT_EQ(field(answer.head, "Content-Range"), c.contentRange) << c.name;
        EXPECT_EQ(answer.offset, c.offset) << c.name;
        EXPECT_EQ(answer.length, c.length) << c.name;
        EXPECT_EQ(answer.sendBody, c.sendBody) << c.name;
        EXPECT_EQ(field(answer.head, "Last-Modified"), "Sun, 06 Nov 1994 08:49:37 GMT") << c.name;
        if (c.status == 200 || c.status == 206) {
            EXPECT_EQ(field(answer.head, "Content-Length"), std::to_string(c.length)) << c.name;
            EXPECT_EQ(field(answer.head, "Content-Type"), "text/plain; charset=utf-8") << c.name;
            EXPECT_EQ(field(answer.head, "Accept-Ranges"), "bytes") << c.name;
        }
    }
    // An empty file: no range can be satisfied, the whole (empty) file is fine.
    EXPECT_EQ(MapLocalFiles::answer(request("GET", {{"Range", "bytes=0-"}}), 0, modified, "x").head.status,
              416u);
    EXPECT_FALSE(MapLocalFiles::answer(request("GET"), 0, modified, "x").sendBody);
}

TEST(MapLocalFiles, ContentTypeComesFromTheSystemTable) {
    EXPECT_EQ(MapLocalFiles::contentType("/srv/index.HTML"), "text/html; charset=utf-8");
    EXPECT_EQ(MapLocalFiles::contentType("app.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(MapLocalFiles::contentType("data.json"), "application/json; charset=utf-8");
    EXPECT_EQ(MapLocalFiles::contentType("logo.png"), "image/png");
    EXPECT_EQ(MapLocalFiles::contentType("clip.mp4"), "video/mp4");
    EXPECT_EQ(MapLocalFiles::contentType("archive.unknownext"), "application/octet-stream");
    EXPECT_EQ(MapLocalFiles::contentType("Makefile"), "application/octet-stream");
    EXPECT_EQ(MapLocalFiles::contentType("dir.d/file."), "application/octet-stream");
}
