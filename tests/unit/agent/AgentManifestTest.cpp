/*
 * Tests how the agent resources are located, decoded, cut down to one command and installed as a
 * skill file. Except for the check of the default search list, the tests pass their own directory
 * list, filled with small files under a temporary root, so installed resources play no part.
 * Failures are checked through the returned result, by error kind or by the exact message text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/BuildInfo.hpp"
#include "core/agent/OrlinthAIManifest.hpp"
#include "core/agent/OrlinthCommandManifest.hpp"
#include "support/TestSupport.hpp"

using namespace orlinth;
using orlinth::test::readFile;
using orlinth::test::TemporaryDirectory;
using orlinth::test::writeFile;
namespace fs = std::filesystem;

namespace {

// Serves both as file content and as the base for the broken variants below. It carries an unknown
// member, "extra", that decoding has to tolerate. The arguments differ in their "default": absent,
// fractional, null, string, integer and boolean, one for each way the value can be read.
constexpr const char* smallManifest = R"({
  "schemaVersion": 1, "tool": "orlinthctl", "appBundleIdentifier": "com.tamblewick.orlinth",
  "defaultOutput": "json", "capabilities": ["x"], "extra": {"ignored": true},
  "commands": [
    {"id": "mock.add", "argv": ["orlinthctl", "mock", "add"], "description": "Add a mock: /api",
     "arguments": [
       {"name": "url-contains", "flag": "--url-contains", "type": "string"},
       {"name": "status", "flag": "--status", "type": "integer", "required": false, "values": ["200"],
        "validation": "code", "min": 100, "max": 599, "default": 1.5},
       {"name": "body", "flag": "--body", "type": "string", "default": null},
       {"name": "a", "flag": "--a", "type": "string", "default": "1"},
       {"name": "b", "flag": "--b", "type": "integer", "default": 1},
       {"name": "c", "flag": "--c", "type": "boolean", "default": true}
     ],
     "examples": ["orlinthctl mock add --url-contains /api"]}
  ]
})";

}  // namespace

TEST(AgentManifest, CandidateDirectoriesInOrder) {
    TemporaryDirectory data;
    // Set before the list is requested, since the fifth candidate is derived from this variable;
    // the old value returns when the test ends.
    test::ScopedEnvironment xdg("XDG_DATA_HOME", data.path().string());
    auto directories = OrlinthAIManifest::candidateDirectories();
    ASSERT_EQ(directories.size(), 6u);
    auto executable = fs::read_symlink("/proc/self/exe");
    // Two parent_path() calls drop the program name and its directory: /opt/x/bin/tool gives
    // /opt/x/share/orlinth/OrlinthAI.
    EXPECT_EQ(directories[0],
              (executable.parent_path().parent_path() / "share/orlinth/OrlinthAI").lexically_normal());
    EXPECT_EQ(directories[1], fs::path(build::sourceResourceDirectory));
    EXPECT_EQ(directories[2], fs::path("/usr/local/share/orlinth/OrlinthAI"));
    EXPECT_EQ(directories[3], fs::path("/usr/share/orlinth/OrlinthAI"));
    EXPECT_EQ(directories[4], data.path() / "orlinth/OrlinthAI");
    EXPECT_EQ(directories[5], fs::current_path() / "Resources/OrlinthAI");
}

TEST(AgentManifest, FirstDirectoryWithTheFileWinsPerFile) {
    TemporaryDirectory root;
    auto first = root.path() / "first", second = root.path() / "second";
    writeFile(first / "examples.json", "first-examples");
    writeFile(second / "examples.json", "second-examples");
    writeFile(second / "SKILL.md", "# skill \xff");
    // The absent directory comes first to show that it is skipped rather than ending the search.
    // "examples.json" exists in both others, so the order decides; "SKILL.md" exists just in the
    // last, so the search runs anew for each file.
    std::vector<fs::path> directories{root.path() / "absent", first, second};

    auto examples = OrlinthAIManifest::resourceData("examples.json", directories);
    ASSERT_TRUE(examples.ok());
    EXPECT_EQ(examples.value(), "first-examples");
    auto skill = OrlinthAIManifest::resourceData("SKILL.md", directories);
    ASSERT_TRUE(skill.ok());
    // The byte 0xff is not valid UTF-8, so equality here shows that the content is returned as raw
    // bytes.
    EXPECT_EQ(skill.value(), "# skill \xff");

    auto missing = OrlinthAIManifest::resourceData("command-manifest.json", directories);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().description(), "未找到 Agent 资源：command-manifest.json。");
    EXPECT_EQ(OrlinthAIManifest::resourceData("SKILL.md", {root.path() / "absent"}).error().description(),
              "未找到 Agent 资源：SKILL.md。");
}

TEST(AgentManifest, ExtractsOneCommandExactlyAndRewritesOnlyPresentMembers) {
    TemporaryDirectory root;
    writeFile(root.path() / "command-manifest.json", smallManifest);
    std::vector<fs::path> directories{root.path()};

    auto extracted = OrlinthAIManifest::commandSchemaData("mock.add", directories);
    ASSERT_TRUE(extracted.ok()) << extracted.error().description();
    auto json = JSON::parse(extracted.value());
    const auto& arguments = json["arguments"];
    // Converting to nlohmann::json, which sorts its keys, makes the comparison independent of
    // member order. Comparing the whole object also proves that no absent member, such as
    // "required", was added.
    EXPECT_EQ(nlohmann::json(arguments[0]),
              nlohmann::json::parse(R"({"name":"url-contains","flag":"--url-contains","type":"string"})"));
    EXPECT_TRUE(arguments[1]["default"].is_null());  // 1.5 reads as null and is written as null
    EXPECT_EQ(arguments[1]["values"], JSON::array({"200"}));
    EXPECT_FALSE(arguments[2].contains("default"));  // null reads as absent
    // The string "1" and the integer 1 must stay distinct types after the round trip.
    EXPECT_EQ(arguments[3]["default"], JSON("1"));
    EXPECT_EQ(arguments[4]["default"], JSON(1));
    EXPECT_EQ(arguments[5]["default"], JSON(true));
    // Pretty with sorted keys, slashes escaped.
    EXPECT_EQ(extracted.value().rfind("{\n  \"arguments\" : [", 0), 0u);
    EXPECT_NE(extracted.value().find(R"("description" : "Add a mock: \/api")"), std::string::npos);
    EXPECT_LT(extracted.value().find("\"examples\""), extracted.value().find("\"id\""));

    // The id lookup is case-sensitive, and the message repeats the id as it was given.
    auto wrongCase = OrlinthAIManifest::commandSchemaData("Mock.add", directories);
    ASSERT_FALSE(wrongCase.ok());
    EXPECT_EQ(wrongCase.error().description(), "未找到命令 schema：Mock.add。");
}

TEST(AgentManifest, ManifestDecodingIsStrict) {
    auto base = JSON::parse(smallManifest);
    // The untouched manifest has to decode, or the failures below would prove nothing about the
    // single change each case makes.
    EXPECT_TRUE(OrlinthCommandManifest::fromJSON(base).ok());
    struct Case {
        const char* what;
        JSON::json_pointer pointer;
        JSON replacement;
        bool remove;
    };
    // Each row names one member by JSON pointer and either removes it or gives it a wrong type.
    // Where the last field is true, the replacement is not used.
    const Case cases[] = {
        {"missing tool", JSON::json_pointer("/tool"), nullptr, true},
        {"tool not a string", JSON::json_pointer("/tool"), 5, false},
        {"schemaVersion fractional", JSON::json_pointer("/schemaVersion"), 1.5, false},
        {"missing examples", JSON::json_pointer("/commands/0/examples"), nullptr, true},
        {"argv element not a string", JSON::json_pointer("/commands/0/argv/1"), 3, false},
        {"argument without type", JSON::json_pointer("/commands/0/arguments/0/type"), nullptr, true},
        {"required not boolean", JSON::json_pointer("/commands/0/arguments/1/required"), "yes", false},
        {"min not integer", JSON::json_pointer("/commands/0/arguments/1/min"), "1", false},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps the breakages from adding up.
        JSON broken = base;
        // Erasing works on the containing object: for /commands/0/examples the parent is
        // /commands/0 and the key is "examples".
        if (c.remove)
            broken.at(c.pointer.parent_pointer()).erase(c.pointer.back());
        else
            broken.at(c.pointer) = c.replacement;
        EXPECT_FALSE(OrlinthCommandManifest::fromJSON(broken).ok()) << c.what;
    }

    TemporaryDirectory root;
    // The file is found but is not JSON, so the error must be the decoding kind and not a missing
    // resource.
    writeFile(root.path() / "command-manifest.json", "{not json");
    auto undecodable = OrlinthAIManifest::commandSchemaData("mock.add", {root.path()});
    ASSERT_FALSE(undecodable.ok());
    EXPECT_EQ(undecodable.error().kind, OrlinthAIManifestError::Kind::decodingFailed);
}

TEST(AgentManifest, InstallSkillAtomicallyAndRefusesToOverwrite) {
    TemporaryDirectory root;
    auto resources = root.path() / "resources";
    writeFile(resources / "SKILL.md", "# Orlinth skill\n");
    std::vector<fs::path> directories{resources};
    auto workspace = root.path() / "workspace";
    fs::create_directories(workspace);

    // A regular file or a missing path is not a workspace; the message keeps
    // the path as given.
    writeFile(root.path() / "file.txt", "x");
    auto notDirectory =
        OrlinthAIManifest::installSkill((root.path() / "file.txt").string(), false, directories);
    ASSERT_FALSE(notDirectory.ok());
    EXPECT_EQ(notDirectory.error().description(),
              "workspace 不存在或不是目录：" + (root.path() / "file.txt").string() + "。");
    // An empty path counts as a missing workspace; it does not fall back to the current directory.
    EXPECT_EQ(OrlinthAIManifest::installSkill("", false, directories).error().kind,
              OrlinthAIManifestError::Kind::workspaceNotFound);

    // A relative, unnormalized path is made absolute and normalized.
    std::string given = (root.path() / "workspace" / ".." / "workspace").string();
    auto installed = OrlinthAIManifest::installSkill(given, false, directories);
    ASSERT_TRUE(installed.ok()) << installed.error().description();
    // The skill directories do not exist yet, so the installation has to create them below the
    // workspace.
    auto skillFile = workspace / ".trae/skills/orlinth-cli/SKILL.md";
    EXPECT_EQ(installed.value(), skillFile);
    EXPECT_EQ(readFile(skillFile), "# Orlinth skill\n");
    struct stat status {};
    ASSERT_EQ(::stat(skillFile.c_str(), &status), 0);
    EXPECT_TRUE(status.st_mode & S_IRUSR);

    // The file from the first installation is still there and force is false, so this call must be
    // refused.
    auto again = OrlinthAIManifest::installSkill(workspace.string(), false, directories);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().description(), "Skill 已存在：" + skillFile.string() + "。使用 --force 覆盖。");

    // The source text changes first; with the same text, a forced call that wrote nothing would go
    // unnoticed.
    writeFile(resources / "SKILL.md", "# New skill\n");
    auto forced = OrlinthAIManifest::installSkill(workspace.string(), true, directories);
    ASSERT_TRUE(forced.ok());
    EXPECT_EQ(readFile(skillFile), "# New skill\n");
    // Only the skill file is left in its directory (no temporary files).
    EXPECT_EQ(std::distance(fs::directory_iterator(skillFile.parent_path()), fs::directory_iterator()), 1);

    // Without the skill resource, nothing is written, though the directories
    // may remain.
    auto other = root.path() / "other";
    // This workspace exists, so the failure below can come from the missing resource and not from
    // the workspace check.
    fs::create_directories(other);
    auto missing = OrlinthAIManifest::installSkill(other.string(), false, {root.path() / "absent"});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().description(), "未找到 Agent 资源：SKILL.md。");
    EXPECT_FALSE(fs::exists(other / ".trae/skills/orlinth-cli/SKILL.md"));
}
