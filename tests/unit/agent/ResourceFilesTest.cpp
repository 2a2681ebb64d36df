/*
 * Checks the agent resources in the source tree against each other and against the code that reads
 * them. One test hands the JSON schema and the manifest to a Python interpreter, the next decodes
 * the same manifest in C++ and compares the parts of a command that repeat each other, and the
 * last reads the recorded examples, the skill document and the resource lookup. The tests share
 * only the directory path, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/agent/OrlinthAIManifest.hpp"
#include "core/agent/OrlinthCommandManifest.hpp"
#include "core/platform/ChildProcess.hpp"
#include "support/TestSupport.hpp"

using namespace orlinth;
namespace fs = std::filesystem;

namespace {

const fs::path resourceDirectory = fs::path(ORLINTH_SOURCE_DIR) / "resources/OrlinthAI";

}  // namespace

TEST(AgentResources, ManifestValidatesAgainstItsSchema) {
    const char* script = R"(
import json, sys, jsonschema
schema = json.load(open(sys.argv[1], encoding="utf-8"))
manifest = json.load(open(sys.argv[2], encoding="utf-8"))
jsonschema.Draft202012Validator.check_schema(schema)
errors = list(jsonschema.Draft202012Validator(schema).iter_errors(manifest))
for error in errors:
    print(list(error.absolute_path), error.message)
sys.exit(1 if errors else 0)
)";
    ProcessOptions options;
    // The limit keeps a stuck interpreter from hanging the test run.
    options.timeout = std::chrono::seconds(60);
    // With -c, Python puts "-c" itself in sys.argv[0], so the schema is argv[1] and the manifest
    // argv[2]; the two paths must keep this order.
    auto result = runProcess("/usr/bin/python3",
                             {"-c", script, (resourceDirectory / "manifest.schema.json").string(),
                              (resourceDirectory / "command-manifest.json").string()},
                             options);
    // The exit status means something only if the interpreter started. A missing jsonschema module
    // still launches and then ends nonzero with its traceback on standard error, which is why both
    // streams are printed below.
    ASSERT_TRUE(result.launched) << result.launchError;
    EXPECT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
}

TEST(AgentResources, ManifestDecodesAndIsConsistent) {
    auto manifest =
        OrlinthCommandManifest::decode(test::readFile(resourceDirectory / "command-manifest.json"));
    ASSERT_TRUE(manifest.ok()) << manifest.error();
    EXPECT_EQ(manifest->tool, "orlinthctl");
    EXPECT_EQ(manifest->appBundleIdentifier, "com.tamblewick.orlinth");
    std::set<std::string> ids;
    for (const auto& command : manifest->commands) {
        EXPECT_TRUE(ids.insert(command.id).second) << "duplicate id " << command.id;
        // The id is the command words joined with a dot.
        std::string joined;
        // Word 0 stays out of the id: {"orlinthctl", "rules", "add"} would give "rules.add".
        for (std::size_t i = 1; i < command.argv.size(); ++i) joined += (i > 1 ? "." : "") + command.argv[i];
        EXPECT_EQ(joined, command.id);
        // Created anew for each command, so two commands may share an argument name while ids must
        // be unique across the manifest.
        std::set<std::string> names;
        for (const auto& argument : command.arguments) {
            EXPECT_EQ(argument.flag, "--" + argument.name) << command.id;
            EXPECT_TRUE(names.insert(argument.name).second) << command.id << " " << argument.name;
        }
        EXPECT_FALSE(command.examples.empty()) << command.id;
    }
}

TEST(AgentResources, ExamplesAndSkillAreWellFormed) {
    auto examples = JSON::parse(test::readFile(resourceDirectory / "examples.json"), nullptr, false);
    ASSERT_FALSE(examples.is_discarded());
    ASSERT_TRUE(examples["examples"].is_array());
    for (const auto& example : examples["examples"]) {
        ASSERT_TRUE(example["argv"].is_array());
        EXPECT_EQ(example["argv"][0], "orlinthctl");
        for (const char* stream : {"stdout", "stderr"}) {
            // example is const, and operator[] on a const object must not be given an absent key,
            // so contains has to come first.
            if (!example.contains(stream)) continue;
            auto text = example[stream].get<std::string>();
            // Text that does not open with a brace is taken as plain output and left unchecked.
            if (!text.empty() && text[0] == '{') {
                auto parsed = JSON::parse(text, nullptr, false);
                EXPECT_FALSE(parsed.is_discarded()) << text;
                EXPECT_EQ(parsed["ok"].get<bool>(), example["exitStatus"] == 0) << text;
            }
        }
    }
    auto skill = test::readFile(resourceDirectory / "SKILL.md");
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(skill.rfind("---\nname: orlinth-cli\n", 0), 0u);

    // The build tree finds these very files.
    auto found =
        OrlinthAIManifest::resourcePath("command-manifest.json", OrlinthAIManifest::candidateDirectories());
    EXPECT_FALSE(found.empty());
}
