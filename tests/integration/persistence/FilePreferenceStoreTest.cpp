#include "core/platform/FilePreferenceStore.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "PersistenceHelpers.hpp"
#include "support/TestSupport.hpp"

extern char** environ;

using namespace orlinth;
using namespace orlinth::test;

namespace {

class FilePreferenceStoreTest : public ::testing::Test {
protected:
    TemporaryDirectory home;
    std::filesystem::path directory = home.path() / "config" / "com.tamblewick.orlinth";
    FilePreferenceStore store{directory};

    std::filesystem::path document() const { return store.documentPath(); }
    std::vector<std::string> folderEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(directory))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

mode_t permissionBits(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Starts a helper process and returns its process id (the caller waits).
pid_t spawnHelper(const std::string& action, const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
    for (const auto& [name, value] : helperEnvironment(action, extra))
        environment.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    auto program = helperProgram();
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    return pid;
}

}  // namespace

TEST_F(FilePreferenceStoreTest, ValuesKeepTheirTypeAcrossStoreInstances) {
    PreferenceTransaction transaction;
    std::string binary("\x00\xff\xfe rules", 9);
    transaction.set("json", PreferenceValue::bytes(R"([{"a":"é/b"}])"))
        .set("binary", PreferenceValue::bytes(binary))
        .set("text", PreferenceValue::string("chromium\nfirefox-esr"))
        .set("flag", PreferenceValue::boolean(false))
        .set("port", PreferenceValue::integer(-65537));
    ASSERT_TRUE(store.commit(transaction));

    FilePreferenceStore other(directory);
    auto values = other.read();
    EXPECT_EQ(values.bytes("json"), R"([{"a":"é/b"}])");
    EXPECT_EQ(values.bytes("binary"), binary);
    EXPECT_EQ(values.string("text"), "chromium\nfirefox-esr");
    EXPECT_EQ(values.boolean("flag"), false);
    EXPECT_EQ(values.integer("port"), -65537);
    // A value of another kind reads as absent through the typed readers.
    EXPECT_EQ(values.string("json"), std::nullopt);
    EXPECT_EQ(values.bytes("text"), std::nullopt);
    EXPECT_EQ(values.integer("flag"), std::nullopt);
    EXPECT_TRUE(values.contains("flag"));
    EXPECT_FALSE(values.contains("missing"));

    // The document is readable JSON: text bytes as text, other bytes in base64.
    auto onDisk = nlohmann::json::parse(readFile(document()));
    EXPECT_EQ(onDisk["json"], nlohmann::json::parse(R"({"type":"bytes","text":"[{\"a\":\"é/b\"}]"})"));
    EXPECT_EQ(onDisk["binary"]["base64"], "AP/+IHJ1bGVz");
    EXPECT_EQ(onDisk["text"]["type"], "string");
    EXPECT_EQ(onDisk["flag"], nlohmann::json::parse(R"({"type":"boolean","value":false})"));
    EXPECT_EQ(onDisk["port"], nlohmann::json::parse(R"({"type":"integer","value":-65537})"));
}

TEST_F(FilePreferenceStoreTest, TransactionAppliesItsWritesInOrderAndKeepsOtherKeys) {
    ASSERT_TRUE(store.set("systemProxySnapshot", PreferenceValue::bytes("{}")));
    ASSERT_TRUE(store.set("listenPort", PreferenceValue::integer(9090)));

    PreferenceTransaction transaction;
    transaction.remove("listenPort")
        .set("a", PreferenceValue::string("first"))
        .set("a", PreferenceValue::string("second"))
        .set("b", PreferenceValue::boolean(true))
        .remove("b")
        .remove("never-there");
    ASSERT_TRUE(store.commit(transaction));

    auto values = store.read();
    EXPECT_EQ(values.string("a"), "second");
    EXPECT_FALSE(values.contains("b"));
    EXPECT_FALSE(values.contains("listenPort"));
    EXPECT_EQ(values.bytes("systemProxySnapshot"), "{}");
}

TEST_F(FilePreferenceStoreTest, EntriesOfUnknownFormSurviveRewrites) {
    std::filesystem::create_directories(directory);
    writeFile(document(),
              R"({"future":{"type":"real","value":1.5},"odd":[1,2],"kept":{"type":"string","value":"x"}})");
    EXPECT_FALSE(store.contains("absent"));
    EXPECT_TRUE(store.contains("future"));
    EXPECT_EQ(store.string("future"), std::nullopt);
    ASSERT_TRUE(store.set("kept", PreferenceValue::string("y")));
    auto onDisk = nlohmann::json::parse(readFile(document()));
    EXPECT_EQ(onDisk["future"], nlohmann::json::parse(R"({"type":"real","value":1.5})"));
    EXPECT_EQ(onDisk["odd"], nlohmann::json::parse("[1,2]"));
    EXPECT_EQ(store.string("kept"), "y");
}

TEST_F(FilePreferenceStoreTest, CreatesFolderAndFilesUserOnly) {
    mode_t previous = ::umask(0);  // even a permissive umask yields private files
    auto status = store.set("k", PreferenceValue::string("v"));
    ::umask(previous);
    ASSERT_TRUE(status);
    EXPECT_EQ(permissionBits(directory), 0700u);
    EXPECT_EQ(permissionBits(directory.parent_path()), 0700u);
    EXPECT_EQ(permissionBits(document()), 0600u);
    EXPECT_EQ(permissionBits(directory / FilePreferenceStore::lockName), 0600u);
    EXPECT_EQ(folderEntries(), (std::vector<std::string>{"preferences.json", "preferences.lock"}));
}

TEST_F(FilePreferenceStoreTest, DomainDirectoryFollowsXDGConfigHome) {
    ScopedEnvironment config("XDG_CONFIG_HOME", (home.path() / "xdg").string());
    EXPECT_EQ(FilePreferenceStore::domainDirectory("com.tamblewick.orlinth"),
              home.path() / "xdg" / "com.tamblewick.orlinth");
    ScopedEnvironment relative("XDG_CONFIG_HOME", "relative/ignored");
    ScopedEnvironment homeVariable("HOME", home.path().string());
    EXPECT_EQ(FilePreferenceStore::domainDirectory("com.tamblewick.orlinth"),
              home.path() / ".config" / "com.tamblewick.orlinth");
    EXPECT_THROW(FilePreferenceStore::domainDirectory("../escape"), std::invalid_argument);
    EXPECT_THROW(FilePreferenceStore::domainDirectory("a/b"), std::invalid_argument);
}

TEST_F(FilePreferenceStoreTest, CorruptDocumentReadsEmptyAndIsKeptAsideBeforeTheNextWrite) {
    std::filesystem::create_directories(directory);
    const std::string corrupt = R"({"sourceApps":{"type":"string","value":"chrom)";
    writeFile(document(), corrupt);

    testing::internal::CaptureStderr();
    EXPECT_TRUE(store.read().empty());
    EXPECT_TRUE(store.read().empty());
    auto readWarnings = testing::internal::GetCapturedStderr();
    EXPECT_NE(readWarnings.find("preferences.json"), std::string::npos);
    EXPECT_EQ(readWarnings.find("preferences.json"), readWarnings.rfind("preferences.json"))
        << "warned twice";
    EXPECT_EQ(readFile(document()), corrupt) << "reading changes nothing";

    testing::internal::CaptureStderr();
    ASSERT_TRUE(store.set("sourceApps", PreferenceValue::string("firefox")));
    auto writeWarning = testing::internal::GetCapturedStderr();

    auto entries = folderEntries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_TRUE(entries[1].starts_with("preferences.json.corrupt-")) << entries[1];
    EXPECT_EQ(readFile(directory / entries[1]), corrupt);
    EXPECT_NE(writeWarning.find(entries[1]), std::string::npos);
    EXPECT_EQ(store.string("sourceApps"), "firefox");
}

TEST_F(FilePreferenceStoreTest, BlankDocumentIsEmptyNotCorrupt) {
    std::filesystem::create_directories(directory);
    writeFile(document(), "\n");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(store.read().empty());
    ASSERT_TRUE(store.set("k", PreferenceValue::boolean(true)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(folderEntries(), (std::vector<std::string>{"preferences.json", "preferences.lock"}));
}

TEST_F(FilePreferenceStoreTest, UnwritableFolderIsReportedAndChangesNothing) {
    std::filesystem::create_directories(directory.parent_path());
    writeFile(directory, "a file where the folder should be");
    auto status = store.set("k", PreferenceValue::string("v"));
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().description().find(directory.string()), std::string::npos);
    EXPECT_EQ(readFile(directory), "a file where the folder should be");
}

TEST_F(FilePreferenceStoreTest, WriterThatKeepsTheLockMakesOthersFailInsteadOfHang) {
    ASSERT_TRUE(store.set("k", PreferenceValue::string("old")));
    int holder = ::open((directory / FilePreferenceStore::lockName).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    store.setLockTimeout(std::chrono::milliseconds(200));
    auto status = store.set("k", PreferenceValue::string("new"));
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().description().find("锁定"), std::string::npos) << status.error().description();
    EXPECT_EQ(store.string("k"), "old");

    ::close(holder);
    EXPECT_TRUE(store.set("k", PreferenceValue::string("new")));
    EXPECT_EQ(store.string("k"), "new");
}

TEST_F(FilePreferenceStoreTest, WriterKilledBeforeRenameLeavesTheOldDocument) {
    ASSERT_TRUE(store.set("shared", PreferenceValue::string("old")));
    auto before = readFile(document());

    auto result = runHelper("crash-before-rename", {{"ORLINTH_HELPER_DIR", directory.string()}});
    ASSERT_TRUE(result.launched);
    EXPECT_EQ(result.exitStatus, 128 + SIGKILL) << result.standardError;

    EXPECT_EQ(readFile(document()), before);
    EXPECT_EQ(store.string("shared"), "old");
    auto entries = folderEntries();
    ASSERT_EQ(entries.size(), 3u) << "the dead writer's temporary file is left behind";
    EXPECT_TRUE(entries[1].starts_with("preferences.json.tmp-")) << entries[1];

    // The next writer cleans it up.
    ASSERT_TRUE(store.set("shared", PreferenceValue::string("new")));
    EXPECT_EQ(folderEntries(), (std::vector<std::string>{"preferences.json", "preferences.lock"}));
    EXPECT_EQ(store.string("shared"), "new");
}

TEST_F(FilePreferenceStoreTest, ConcurrentWritersNeverTearOrLoseEachOthersKeys) {
    constexpr int commits = 300;
    ASSERT_TRUE(store.set("systemProxySnapshot", PreferenceValue::bytes(R"({"Wired":{}})")));

    auto writer = [&](const std::string& name) {
        return std::async(std::launch::async, [&, name] {
            return runHelper("commit-loop", {{"ORLINTH_HELPER_DIR", directory.string()},
                                             {"ORLINTH_HELPER_NAME", name},
                                             {"ORLINTH_HELPER_COUNT", std::to_string(commits)}});
        });
    };
    auto first = writer("A");
    auto second = writer("B");

    // Meanwhile every read sees a complete document.
    int reads = 0;
    while (first.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready ||
           second.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        auto text = readFile(document());
        ASSERT_TRUE(FilePreferenceStore::decodeDocument(text).has_value())
            << "torn document: " << text.size();
        ASSERT_FALSE(text.empty());
        ++reads;
    }
    auto firstResult = first.get();
    auto secondResult = second.get();
    ASSERT_TRUE(firstResult.succeeded()) << firstResult.standardError;
    ASSERT_TRUE(secondResult.succeeded()) << secondResult.standardError;
    EXPECT_GT(reads, 0);

    auto values = store.read();
    // Each writer's last commit of its own key survived the other's commits.
    EXPECT_EQ(values.integer("writer-A"), commits - 1);
    EXPECT_EQ(values.integer("writer-B"), commits - 1);
    auto shared = values.string("shared");
    ASSERT_TRUE(shared);
    EXPECT_TRUE(*shared == "A-" + std::to_string(commits - 1) ||
                *shared == "B-" + std::to_string(commits - 1))
        << *shared;
    // The payload belongs to the same commit as the shared key.
    auto payload = values.bytes("payload");
    ASSERT_TRUE(payload);
    EXPECT_TRUE(payload->starts_with(*shared + ";"));
    EXPECT_EQ(values.bytes("systemProxySnapshot"), R"({"Wired":{}})");
    EXPECT_EQ(folderEntries(), (std::vector<std::string>{"preferences.json", "preferences.lock"}));
}

TEST_F(FilePreferenceStoreTest, WritersKilledAtRandomMomentsLeaveAReadableDocument) {
    ASSERT_TRUE(store.set("shared", PreferenceValue::string("initial")));
    std::mt19937 random(20240607);
    std::uniform_int_distribution<int> delay(30, 250);
    for (int round = 0; round < 20; ++round) {
        pid_t pid = spawnHelper("commit-loop", {{"ORLINTH_HELPER_DIR", directory.string()},
                                                {"ORLINTH_HELPER_NAME", "K" + std::to_string(round)},
                                                {"ORLINTH_HELPER_COUNT", "0"}});
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);

        auto text = readFile(document());
        auto values = FilePreferenceStore::decodeDocument(text);
        ASSERT_TRUE(values.has_value()) << "round " << round;
        auto shared = values->string("shared");
        ASSERT_TRUE(shared);
        auto payload = values->bytes("payload");
        if (*shared != "initial") {
            ASSERT_TRUE(payload);
            EXPECT_TRUE(payload->starts_with(*shared + ";")) << "mixed commits in round " << round;
        }
    }
}
