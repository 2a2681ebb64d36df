// Many orlinthctl processes changing one configuration at once, as an agent
// running tool calls in parallel does: no change is lost, none is applied
// twice, and every command reports what really happened to it.
#include <functional>
#include <map>
#include <thread>

#include "CLIFixture.hpp"
#include "core/model/SourceAppPolicy.hpp"

using namespace orlinth;
using namespace orlinth::test;
namespace fs = std::filesystem;

namespace {

struct Outcome {
    std::vector<std::string> arguments;
    CLIRun run;
};

class ConcurrentChanges : public CLIFixture {
protected:
    // `workers` threads, each running its `perWorker` commands one after the
    // other, so `workers` processes are at work at any moment.
    std::vector<Outcome> runInParallel(
        int workers, int perWorker,
        const std::function<std::vector<std::string>(int worker, int index)>& arguments) const {
        std::vector<std::vector<Outcome>> outcomes(workers);
        std::vector<std::thread> threads;
        for (int worker = 0; worker < workers; ++worker)
            threads.emplace_back([&, worker] {
                for (int index = 0; index < perWorker; ++index) {
                    auto line = arguments(worker, index);
                    outcomes[worker].push_back({line, run(line)});
                }
            });
        for (auto& thread : threads) thread.join();
        std::vector<Outcome> all;
        for (auto& list : outcomes)
            for (auto& outcome : list) all.push_back(std::move(outcome));
        return all;
    }

    // Whether the command succeeded, after checking that its exit status and
    // envelope agree: success is exit 0 with an ok envelope; the only failure
    // a correct command may meet here is not getting the writers' lock in
    // time, which must be said as such.
    static bool succeeded(const Outcome& outcome) {
        std::string line;
        for (const auto& argument : outcome.arguments) line += argument + " ";
        if (outcome.run.status == 0) {
            EXPECT_EQ(outcome.run.err, "") << line;
            EXPECT_EQ(outcome.run.json()["ok"], true) << line;
            return true;
        }
        EXPECT_EQ(outcome.run.status, 1) << line << outcome.run.err;
        auto error = outcome.run.errorJSON();
        EXPECT_EQ(error["ok"], false) << line;
        EXPECT_EQ(error["error"]["code"], "command_failed") << line;
        EXPECT_NE(error["error"]["message"].get<std::string>().find("锁定"), std::string::npos)
            << line << outcome.run.err;
        return false;
    }

    // How often each value of `member` occurs in the stored list of `command`.
    std::map<std::string, int> stored(const std::string& command, const std::string& member) const {
        std::map<std::string, int> counts;
        auto listed = ok({command, "list"});
        for (const auto& rule : listed["data"]) ++counts[rule[member].get<std::string>()];
        return counts;
    }

    // The document on disk is whole and valid: it parses, normalizes and
    // exports, and no writer left a temporary file behind.
    void expectValidDocument() const {
        auto document = JSON::parse(storedBytes(), nullptr, false);
        ASSERT_FALSE(document.is_discarded());
        EXPECT_TRUE(document.is_object());
        ok({"config", "export", "--file", (work / "export.json").string()});
        for (const auto& entry : fs::directory_iterator(preferencesPath().parent_path())) {
            auto name = entry.path().filename().string();
            EXPECT_TRUE(name == "preferences.json" || name == "preferences.lock") << name;
        }
    }
};

}  // namespace

TEST_F(ConcurrentChanges, ParallelHeaderAddsAreAllKeptExactlyOnce) {
    constexpr int workers = 20, perWorker = 10;
    // A stored list to start from (unstored defaults get new identifiers on
    // every load).
    ok({"header", "add", "--name", "X-Before", "--value", "1"});
    auto before = stored("header", "id");
    auto outcomes = runInParallel(workers, perWorker, [](int worker, int index) {
        return std::vector<std::string>{
            "header",  "add", "--name", "X-Load-" + std::to_string(worker) + "-" + std::to_string(index),
            "--value", "v"};
    });

    auto names = stored("header", "name");
    auto ids = stored("header", "id");
    int kept = 0;
    for (const auto& outcome : outcomes) {
        const std::string& name = outcome.arguments[3];
        if (succeeded(outcome)) {
            ++kept;
            EXPECT_EQ(names[name], 1) << name;
            EXPECT_EQ(ids[outcome.run.dataId()], 1) << name;
        } else {
            EXPECT_EQ(names[name], 0) << name << " failed yet was stored";
        }
    }
    EXPECT_GT(kept, 0);
    int added = 0;
    for (const auto& [id, count] : ids) added += before.count(id) ? 0 : count;
    EXPECT_EQ(added, kept) << "exactly the rules of the commands that succeeded";
    for (const auto& [id, count] : before) EXPECT_EQ(ids[id], 1) << "rule stored before the run";
    expectValidDocument();
}

TEST_F(ConcurrentChanges, ParallelChangesOfEveryKindAreAllKept) {
    constexpr int workers = 16, perWorker = 5;
    ok({"source-apps", "set", "--apps", "chromium"});
    auto outcomes = runInParallel(workers, perWorker, [](int worker, int index) -> std::vector<std::string> {
        std::string tag = std::to_string(worker) + "-" + std::to_string(index);
        switch (worker % 4) {
            case 0:
                return {"forward", "add",      "--name",   "group-" + tag,
                        "--match", "m-" + tag, "--target", "http://127.0.0.1:3000"};
            case 1:
                return {"mock", "add", "--url-contains", "/mock-" + tag, "--body", "{}"};
            case 2:
                return {"cors", "add", "--url-contains", "/cors-" + tag};
            default:
                return {"source-apps", "add", "--app", "app-" + tag};
        }
    });

    auto groups = stored("forward", "name");
    auto mocks = stored("mock", "urlContains");
    auto cors = stored("cors", "urlContains");
    std::map<std::string, int> apps;
    std::string selection = ok({"source-apps", "get"})["data"]["sourceApps"];
    for (const auto& token : SourceAppPolicy::tokens(selection)) ++apps[token];
    for (const auto& outcome : outcomes) {
        const auto& command = outcome.arguments[0];
        const auto& value = outcome.arguments[3];  // the name, URL text or app
        int expected = succeeded(outcome) ? 1 : 0;
        auto& found = command == "forward" ? groups
                      : command == "mock"  ? mocks
                      : command == "cors"  ? cors
                                           : apps;
        EXPECT_EQ(found[value], expected) << command << " " << value;
    }
    EXPECT_EQ(apps["chromium"], 1) << "the selection stored before the run";
    expectValidDocument();
}
