// Map-local rules through the running proxy, with curl as the client: files
// and folders served with their type, conditional and range answers, the
// other rules applied, and no way out of the folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "ProxyFixture.hpp"

using namespace orlinth;
using namespace orlinth::test;

namespace {

// The tree the tests serve: the folder site is mapped, while private and one.json lie beside it,
// outside the mapped folder. root is declared before folder because folder's initialiser reads it.
// Each test creates its Site before the proxy, so the proxy has stopped by the time the Site is
// destroyed.
struct Site {
    TemporaryDirectory root;
    std::filesystem::path folder = root.path() / "site";

    Site() {
        std::filesystem::create_directories(folder / "js");
        std::filesystem::create_directories(root.path() / "private");
        writeFile(folder / "index.html", "<h1>home</h1>");
        writeFile(folder / "js" / "app.js", "console.log('local');");
        std::string media(100000, '\0');
        // The bytes repeat every 251, so a slice taken from a wrong offset differs unless it is
        // off by a multiple of 251. Byte 1000, for instance, is 1000 % 251 = 247.
        for (std::size_t i = 0; i < media.size(); ++i) media[i] = static_cast<char>(i % 251);
        writeFile(folder / "clip.mp4", media);
        writeFile(root.path() / "private" / "secret.txt", "TOP-SECRET-CONTENT");
        writeFile(root.path() / "one.json", "{\"one\":1}");
        // A link inside the folder that leads out of it: /static/out/secret.txt has no dot
        // segment, so checking the path's text alone would let it through.
        std::filesystem::create_symlink(root.path() / "private", folder / "out");
    }
};

ProxyConfiguration configurationFor(const Site& site) {
    auto configuration = plainConfiguration();
    // The first rule maps a folder for requests of any method, the second a single file for GET
    // only. No test starts a server on port 1, so a 200 there has to come from a rule.
    configuration.mapLocalRules = {
        MapLocalRule{Uuid::random(), "localhost:1/static", "", site.folder.string(), true},
        MapLocalRule{Uuid::random(), "/one.json", "GET", (site.root.path() / "one.json").string(), true},
    };
    // Narrower than the folder rule: app.js falls under it, index.html does not.
    configuration.cors.rules = {CORSRule{Uuid::random(), "localhost:1/static/js", true}};
    configuration.additionalHeaders = {
        headerRule("Cache-Control: no-store", HeaderInjectionStage::response, {"/static/", "", ""})};
    return configuration;
}

// curl's response head (the last one) and body.
struct CurlAnswer {
    ReceivedResponse response;
    int exitStatus = 0;
};

// Runs curl once through the proxy and reads back the head and body it wrote. Both files are read
// before returning, since they live in a directory local to this call.
CurlAnswer fetch(std::uint16_t port, const std::string& url, std::vector<std::string> arguments = {}) {
    TemporaryDirectory output;
    const auto head = (output.path() / "head").string();
    const auto body = (output.path() / "body").string();
    // Without --path-as-is curl would itself fold "/../" out of the URL, and the plain dot paths
    // would never reach the proxy.
    arguments.insert(arguments.end(), {"--path-as-is", "-s", "-D", head, "-o", body});
    auto run = runCurl(port, arguments, url);
    CurlAnswer answer;
    answer.exitStatus = run.exitStatus;
    // A missing file counts as no head: the response then keeps its defaults and only exitStatus
    // tells how the run went.
    std::string headText = std::filesystem::exists(head) ? readFile(head) : "";
    // Only the last head (after a 100 Continue, say).
    if (auto last = headText.rfind("\r\n\r\nHTTP/"); last != std::string::npos) headText.erase(0, last + 4);
    // The head file ends at the blank line, so the body is filled in from its own file; curl may
    // create none for an empty body, as with a 304.
    if (!headText.empty()) {
        answer.response = parseResponse(headText);
        answer.response.body = std::filesystem::exists(body) ? readFile(body) : "";
    }
    return answer;
}

// A missing field becomes "(none)", so a failed comparison shows it plainly.
std::string header(const ReceivedResponse& response, std::string_view name) {
    return fieldValue(response.headers, name).value_or("(none)");
}

}  // namespace

TEST(MapLocal, ServesFilesOfTheFolderWithTheirTypeAndTheOtherRules) {
    Site site;
    RunningProxy proxy(configurationFor(site));

    // The query must not become part of the file name, and the Origin is what the CORS rule echoes
    // back.
    auto script =
        fetch(proxy.port, "http://localhost:1/static/js/app.js?v=2", {"-H", "Origin: http://page.test"});
    EXPECT_EQ(script.response.status, 200);
    EXPECT_EQ(script.response.body, "console.log('local');");
    EXPECT_EQ(header(script.response, "Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(header(script.response, "Content-Length"), "21");
    EXPECT_EQ(header(script.response, "Cache-Control"), "no-store");
    EXPECT_EQ(header(script.response, "Access-Control-Allow-Origin"), "http://page.test");
    // Names each rule that shaped this answer, with the text it matched on, so the three rules are
    // shown to work together on one request.
    EXPECT_EQ(header(script.response, "x-orlinth-rule"),
              "proxy=active; header=response:Cache-Control[url=/static/]; cors=localhost:1/static/js; "
              "mapLocal=localhost:1/static; app=all");
    // Kept for the conditional request below, which sends it back unchanged; equal dates must
    // count as not modified.
    const auto lastModified = header(script.response, "Last-Modified");
    EXPECT_NE(lastModified, "(none)");

    // A URL that ends at the folder itself is answered with its index.html.
    auto index = fetch(proxy.port, "http://localhost:1/static/");
    EXPECT_EQ(index.response.status, 200);
    EXPECT_EQ(index.response.body, "<h1>home</h1>");
    EXPECT_EQ(header(index.response, "Content-Type"), "text/html; charset=utf-8");

    // HEAD: the head alone; a client that has the file gets 304.
    auto head = fetch(proxy.port, "http://localhost:1/static/js/app.js", {"-I"});
    EXPECT_EQ(head.response.status, 200);
    EXPECT_EQ(header(head.response, "Content-Length"), "21");
    auto unchanged = fetch(proxy.port, "http://localhost:1/static/js/app.js",
                           {"-H", "If-Modified-Since: " + lastModified});
    EXPECT_EQ(unchanged.response.status, 304);
    EXPECT_EQ(unchanged.response.body, "");

    // A media player's range requests.
    const std::string media = readFile(site.folder / "clip.mp4");
    // Both ends of a range are inclusive, so 1000-1999 is 1000 bytes, hence substr(1000, 1000).
    auto part = fetch(proxy.port, "http://localhost:1/static/clip.mp4", {"-r", "1000-1999"});
    EXPECT_EQ(part.response.status, 206);
    EXPECT_EQ(header(part.response, "Content-Range"), "bytes 1000-1999/100000");
    EXPECT_EQ(header(part.response, "Content-Type"), "video/mp4");
    EXPECT_EQ(part.response.body, media.substr(1000, 1000));
    auto whole = fetch(proxy.port, "http://localhost:1/static/clip.mp4");
    EXPECT_EQ(whole.response.body, media);
    // The start lies past the 100000 bytes there are, so no part can be sent and the field gives
    // only the total length.
    auto beyond = fetch(proxy.port, "http://localhost:1/static/clip.mp4", {"-r", "200000-"});
    EXPECT_EQ(beyond.response.status, 416);
    EXPECT_EQ(header(beyond.response, "Content-Range"), "bytes */100000");

    // A rule that names a file answers each URL it matches, for its methods.
    auto one = fetch(proxy.port, "http://localhost:1/any/where/one.json");
    EXPECT_EQ(one.response.body, "{\"one\":1}");
    EXPECT_EQ(header(one.response, "Content-Type"), "application/json; charset=utf-8");

    // Requests after a served file go on the same connection.
    auto twice = runCurl(proxy.port, {"-s", "-v", "-o", "/dev/null", "http://localhost:1/static/js/app.js"},
                         "http://localhost:1/static/index.html");
    EXPECT_NE(twice.standardError.find("Re-using existing connection"), std::string::npos)
        << twice.standardError;
}

TEST(MapLocal, NothingOutsideTheFolderIsServed) {
    Site site;
    RunningProxy proxy(configurationFor(site));
    // Plain dot segments, dots and slashes percent-encoded in either case, the link, absolute
    // paths after the prefix, and encoded backslashes.
    const char* paths[] = {
        "/static/../private/secret.txt",
        "/static/js/../../private/secret.txt",
        "/static/%2e%2e/private/secret.txt",
        "/static/%2E%2E%2Fprivate%2Fsecret.txt",
        "/static/..%2fprivate%2fsecret.txt",
        "/static/out/secret.txt",
        "/static//etc/passwd",
        "/static/%2fetc%2fpasswd",
        "/static/..%5cprivate%5csecret.txt",
    };
    for (const char* path : paths) {
        auto answer = fetch(proxy.port, std::string("http://localhost:1") + path);
        // The status alone could come from elsewhere; the body must also start with the map-local
        // message (rfind from position 0 tests a prefix) and hold neither the secret nor "root:",
        // which /etc/passwd contains.
        EXPECT_EQ(answer.response.status, 404) << path;
        EXPECT_EQ(answer.response.body.find("TOP-SECRET"), std::string::npos) << path;
        EXPECT_EQ(answer.response.body.find("root:"), std::string::npos) << path;
        EXPECT_EQ(answer.response.body.rfind("本地映射的文件不存在：", 0), 0u)
            << path << answer.response.body;
    }
    // An ordinary missing file gets the same answer. The message names the path relative to the
    // folder, and the rule is still reported on a 404.
    auto missing = fetch(proxy.port, "http://localhost:1/static/js/none.js");
    EXPECT_EQ(missing.response.status, 404);
    EXPECT_EQ(missing.response.body, "本地映射的文件不存在：js/none.js\n");
    EXPECT_NE(header(missing.response, "x-orlinth-rule").find("mapLocal=localhost:1/static"),
              std::string::npos);
}
