#include "services/traffic/TrafficLog.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/TestSupport.hpp"

using namespace orlinth;
using namespace orlinth::test;
namespace fs = std::filesystem;

namespace {

TrafficRecord sampleRecord(std::string url = "http://example.test/a?b=1") {
    TrafficRecord record;
    record.startedAt = 1765782062345;  // 2025-12-15T07:01:02.345Z
    record.totalMs = 12.5;
    record.method = "GET";
    record.url = std::move(url);
    record.answer = std::string(TrafficRecord::upstream);
    record.status = 200;
    return record;
}

// Every optional member set.
TrafficRecord fullRecord() {
    auto record = sampleRecord();
    record.seq = 7;
    record.connectMs = 1.25;
    record.firstByteMs = 3;
    record.app = "chromium";
    record.appDiagnostics = "sock_diag=hit";
    record.forwardedURL = "http://127.0.0.1:9000/base/a?b=1";
    record.intercepted = true;
    record.error = "无法连接上游 127.0.0.1:1：Connection refused";
    record.requestHeaders = {{"Host", "example.test"}, {"Cookie", "a=1"}};
    record.upstreamRequestHeaders = {{"Host", "127.0.0.1:9000"}};
    record.upstreamResponseHeaders = {{"Content-Type", "text/plain"}};
    record.responseHeaders = {{"Content-Type", "text/plain"}, {"x-orlinth-rule", "proxy=active"}};
    record.requestBodySize = 3;
    record.responseBodySize = 5;
    record.requestBody = TrafficBody{"abc", false, false};
    record.responseBody = TrafficBody{"AAEC", true, true};
    record.diagnostic = "proxy=active; forward=example.test; app=chromium";
    record.forwarding = "forwarded=rule; insecureUpstream=true; matchedRule=example.test";
    record.insecureUpstream = true;
    record.bytesUp = 10;
    record.bytesDown = 20;
    record.droppedBefore = 2;
    record.appExecutable = "/usr/lib/chromium/chromium";
    record.upstreamRoute = "DIRECT (none)";
    return record;
}

unsigned modeOf(const fs::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mode & 0777;
}

}  // namespace

TEST(TrafficRecord, JSONRoundTripKeepsEveryField) {
    auto record = fullRecord();
    auto json = record.toJSON();
    EXPECT_EQ(json["startedAt"], "2025-12-15T07:01:02.345Z");
    auto back = TrafficRecord::fromJSON(JSON::parse(json.dump()));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, record);

    // A minimal record has no optional members, and members of the wrong
    // type make a value unreadable.
    auto minimal = sampleRecord();
    EXPECT_EQ(TrafficRecord::fromJSON(minimal.toJSON()).value(), minimal);
    EXPECT_FALSE(minimal.toJSON().contains("insecureUpstream")) << "written only when set";
    for (
        const char* broken :
        {R"({"seq":1})",
         R"({"seq":-1,"startedAt":"2025-12-15T07:01:02.345Z","method":"GET","url":"u","answer":"mock"})",
         R"({"seq":1,"startedAt":"yesterday","method":"GET","url":"u","answer":"mock"})",
         R"({"seq":1,"startedAt":"2025-12-15T07:01:02.345Z","method":"GET","url":"u","answer":"mock","status":"200"})",
         R"({"seq":1,"startedAt":"2025-12-15T07:01:02.345Z","method":"GET","url":"u","answer":"upstream","insecureUpstream":1})",
         "[]"}) {
        EXPECT_FALSE(TrafficRecord::fromJSON(JSON::parse(broken))) << broken;
    }
}

TEST(TrafficRecord, TheLogLineIsTheRecordsJSONOnOneLine) {
    // Whatever the bytes of the strings (escapes, controls, UTF-8, invalid
    // UTF-8) and whichever members are set, the line is JSON in the
    // serializer's own compact form, each string as the serializer writes it
    // (invalid bytes replaced).
    const std::string strings[] = {
        "",
        "plain ascii /path?q=1&r=2",
        "quote \" backslash \\ slash /",
        std::string("controls \b\f\n\r\t \x01\x1f\x7f end") + std::string(1, '\0') + "nul",
        "中文 ✓ 😀",
        "\xEF\xBF\xBD already a replacement",
        "cut \xE4\xB8",
        "lone \x80 continuation",
        "overlong \xC0\x80 and \xE0\x80\x80",
        "surrogate \xED\xA0\x80",
        "beyond \xF4\x90\x80\x80 and \xF8\x88\x80\x80\x80",
        "mixed \xFF\\\"\n中",
    };
    auto line = [](const TrafficRecord& record) {
        return record.toJSON().dump(-1, ' ', false, JSON::error_handler_t::replace);
    };
    for (const auto& text : strings) {
        auto record = sampleRecord("http://example.test/" + text);
        record.method = text;
        record.error = text;
        record.requestHeaders = {{"X-" + text, text}, {"Host", "example.test"}};
        record.responseHeaders = {{"Content-Type", text}};
        record.responseBody = TrafficBody{text, false, true};
        const auto written = record.toJSONLine();
        EXPECT_EQ(written, line(record)) << text;
        const auto expected = JSON(text).dump(-1, ' ', false, JSON::error_handler_t::replace);
        EXPECT_NE(written.find("\"method\":" + expected + ","), std::string::npos) << written;
    }
    // Every optional member, the numbers' forms, and the minimal record.
    auto full = fullRecord();
    full.seq = 18446744073709551615ull;
    full.startedAt = -1;
    full.totalMs = 0.1 + 0.2;
    full.connectMs = 2;
    full.firstByteMs = 1e-7;
    full.status = -5;
    full.responseBody = TrafficBody{"", false, false};
    full.bytesUp = 0;
    EXPECT_EQ(full.toJSONLine(), line(full));
    EXPECT_EQ(sampleRecord().toJSONLine(), line(sampleRecord()));
}

TEST(TrafficRecord, BodiesAreCapturedUpToTheBound) {
    struct Case {
        std::string bytes;
        std::size_t limit;
        TrafficBody expected;
    };
    const std::vector<Case> cases = {
        {"{\"a\":\"é\"}", 100, {"{\"a\":\"é\"}", false, false}},
        {"abcdef", 4, {"abcd", false, true}},
        // A character cut by the bound is left out, not turned into base64.
        {"aé", 2, {"a", false, true}},
        {std::string("\x00\xff\x10", 3), 100, {"AP8Q", true, false}},
        {std::string("\xff\xfe\xfd\xfc\xfb", 5), 3, {"//79", true, true}},
        {"", 10, {"", false, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(TrafficBody::capture(c.bytes, c.limit), c.expected) << c.bytes;
    EXPECT_EQ(base64Decoded("AP8Q"), std::string("\x00\xff\x10", 3));
    EXPECT_EQ(base64Decoded("YQ=="), "a");
    EXPECT_FALSE(base64Decoded("abc"));
}

TEST(TrafficRecord, OnlyRealUTCTimesAreRead) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> milliseconds;
    };
    const Case cases[] = {
        {"2025-12-15T07:01:02.345Z", 1765782062345},
        {"2024-02-29T23:59:59.999Z", 1709251199999},
        {"1970-01-01T00:00:00.000Z", 0},
        {"9999-99-99T99:99:99.999Z", std::nullopt},
        {"2025-02-29T00:00:00.000Z", std::nullopt},
        {"2025-04-31T00:00:00.000Z", std::nullopt},
        {"2025-00-10T00:00:00.000Z", std::nullopt},
        {"2025-12-15T24:00:00.000Z", std::nullopt},
        {"2025-12-15T07:60:00.000Z", std::nullopt},
        {"2025-12-15T07:01:60.000Z", std::nullopt},
        {"+025-12-15T07:01:02.345Z", std::nullopt},
        {"2025-12-15 07:01:02.345Z", std::nullopt},
        {"2025-12-15T07:01:02.345", std::nullopt},
        {"2025-12-15T07:01:02.3456Z", std::nullopt},
    };
    for (const auto& testCase : cases)
        EXPECT_EQ(parseUTCTimestamp(testCase.text), testCase.milliseconds) << testCase.text;
}

TEST(TrafficLog, WritesNumberedLinesIntoPrivateFilesAndContinuesTheNumbers) {
    TemporaryDirectory home;
    const auto path = home.path() / "state" / "orlinth" / "traffic.jsonl";
    {
        TrafficLog log({path});
        for (int i = 0; i < 3; ++i) log.submit(sampleRecord("http://example.test/" + std::to_string(i)));
        log.flush();
    }
    EXPECT_EQ(modeOf(path.parent_path()), 0700u);
    EXPECT_EQ(modeOf(path), 0600u);
    {
        TrafficLog log({path});
        log.submit(sampleRecord("http://example.test/3"));
        log.setSettings({false, false});
        log.submit(sampleRecord("http://example.test/off"));  // the log is switched off
    }
    auto contents = readTrafficLog(path);
    ASSERT_EQ(contents.records.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(contents.records[i].seq, i + 1);
        EXPECT_EQ(contents.records[i].url, "http://example.test/" + std::to_string(i));
    }
    EXPECT_EQ(contents.skippedLines, 0u);
}

TEST(TrafficLog, NumbersContinueAfterALastLineLongerThanAnyReadAhead) {
    TemporaryDirectory home;
    const auto path = home.path() / "traffic.jsonl";
    {
        TrafficLog log({path});
        for (int i = 0; i < 5; ++i) log.submit(sampleRecord());
        // Captured bodies make one line of several hundred KiB.
        log.submit(sampleRecord("http://example.test/" + std::string(600 * 1024, 'x')));
    }
    {
        TrafficLog log({path});
        log.submit(sampleRecord("http://example.test/after"));
    }
    auto contents = readTrafficLog(path);
    ASSERT_EQ(contents.records.size(), 7u);
    EXPECT_EQ(contents.records.back().seq, 7u);
}

TEST(TrafficLog, APathThatIsNotAbsoluteIsNeverWritten) {
    TemporaryDirectory work;
    const auto before = fs::current_path();
    fs::current_path(work.path());
    {
        TrafficLog log({fs::path("orlinth") / "traffic.jsonl"});
        log.submit(sampleRecord());
        log.flush();
    }
    fs::current_path(before);
    EXPECT_TRUE(fs::is_empty(work.path()));
}

TEST(TrafficLog, RotationKeepsOneOlderFile) {
    TemporaryDirectory home;
    const auto path = home.path() / "traffic.jsonl";
    const auto lineSize = sampleRecord().toJSON().dump().size() + 1;
    TrafficLog log({path, 1024, 4 * lineSize});
    for (int i = 0; i < 11; ++i) {
        log.submit(sampleRecord());
        log.flush();  // one record per write, so the sizes are exact
    }
    EXPECT_TRUE(fs::exists(rotatedTrafficLogPath(path)));
    EXPECT_FALSE(fs::exists(path.string() + ".2"));
    EXPECT_LE(fs::file_size(path), 4 * lineSize);
    EXPECT_EQ(modeOf(rotatedTrafficLogPath(path)), 0600u);
    auto contents = readTrafficLog(path);
    // Records 9-11 in the current file, 5-8 in the older one.
    ASSERT_EQ(contents.records.size(), 7u);
    EXPECT_EQ(contents.records.front().seq, 5u);
    EXPECT_EQ(contents.records.back().seq, 11u);
}

TEST(TrafficLog, AWriterThatCannotKeepUpDropsAndCountsButNeverBlocks) {
    TemporaryDirectory home;
    const auto path = home.path() / "traffic.jsonl";
    // Opening a FIFO for writing waits for a reader: the writer is stuck.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    TrafficLog log({path, 8});
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) log.submit(sampleRecord());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "a hang guard only";
    // The writer may have taken one batch before it got stuck.
    EXPECT_GE(log.droppedCount(), 1000u - 16u);

    // A reader lets the writer's open return; a FIFO is no file of the log's
    // own, so it is moved aside and the queued records go into a new file.
    int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    log.flush();
    log.submit(sampleRecord("http://example.test/after"));
    log.flush();
    ::close(reader);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    auto contents = readTrafficLog(path);
    ASSERT_FALSE(contents.records.empty());
    EXPECT_EQ(contents.records.back().url, "http://example.test/after");
    // Every dropped record is accounted for in the lines that were written.
    EXPECT_EQ(contents.droppedRecords, log.droppedCount());
}

TEST(TrafficLog, CorruptLinesAreSkippedAndCountedAndAMissingLogIsEmpty) {
    TemporaryDirectory home;
    const auto path = home.path() / "traffic.jsonl";
    auto missing = readTrafficLog(path);
    EXPECT_TRUE(missing.records.empty());
    EXPECT_EQ(missing.skippedLines, 0u);

    auto first = sampleRecord();
    first.seq = 1;
    auto second = sampleRecord();
    second.seq = 2;
    second.droppedBefore = 3;
    const auto line = second.toJSON().dump();
    writeFile(path, first.toJSON().dump() + "\nnot json\n{\"seq\":\"x\"}\n\n" + line + "\n" +
                        line.substr(0, line.size() / 2));
    auto contents = readTrafficLog(path);
    ASSERT_EQ(contents.records.size(), 2u);
    EXPECT_EQ(contents.records[1], second);
    EXPECT_EQ(contents.skippedLines, 3u);
    EXPECT_EQ(contents.droppedRecords, 3u);

    // A log cleared while the writer runs is started anew.
    TrafficLog log({path});
    std::string error;
    ASSERT_TRUE(clearTrafficLog(path, error)) << error;
    log.submit(sampleRecord());
    log.flush();
    auto afterClear = readTrafficLog(path);
    ASSERT_EQ(afterClear.records.size(), 1u);
    EXPECT_EQ(afterClear.records[0].seq, 3u);
    EXPECT_EQ(modeOf(path), 0600u);
}

TEST(TrafficLog, ObserversSeeEveryRecordWrittenOrNotUntilRemoved) {
    TemporaryDirectory home;
    const auto path = home.path() / "traffic.jsonl";
    TrafficLog log({path});
    EXPECT_TRUE(log.isEnabled());
    std::vector<std::pair<std::string, std::uint64_t>> seen;
    auto key =
        log.addObserver([&](const TrafficRecord& record) { seen.emplace_back(record.url, record.seq); });

    log.submit(sampleRecord("http://example.test/written"));
    // With the file switched off the engine still records for the observer.
    log.setSettings({false, false});
    EXPECT_TRUE(log.isEnabled());
    log.submit(sampleRecord("http://example.test/watched"));
    log.removeObserver(key);
    EXPECT_FALSE(log.isEnabled());
    log.submit(sampleRecord("http://example.test/nobody"));

    const std::vector<std::pair<std::string, std::uint64_t>> expected{{"http://example.test/written", 1},
                                                                      {"http://example.test/watched", 0}};
    EXPECT_EQ(seen, expected);
    log.flush();
    auto contents = readTrafficLog(path);
    ASSERT_EQ(contents.records.size(), 1u);
    EXPECT_EQ(contents.records[0].url, "http://example.test/written");
}
