// An installed copy (cmake --install) started through a symbolic link finds
// its agent resources under <prefix>/share/orlinth/OrlinthAI.
#include "CLIFixture.hpp"

using namespace orlinth;
using namespace orlinth::test;
namespace fs = std::filesystem;

namespace {
class InstalledCopy : public CLIFixture {};
}  // namespace

TEST_F(InstalledCopy, FindsItsResourcesThroughASymbolicLink) {
    auto prefix = root.path() / "prefix";
    ProcessOptions options;
    options.timeout = std::chrono::minutes(5);
    auto install =
        runProcess("cmake", {"--install", ORLINTH_BINARY_DIR, "--prefix", prefix.string()}, options);
    ASSERT_TRUE(install.succeeded()) << install.standardOutput << install.standardError;
    ASSERT_TRUE(fs::is_regular_file(prefix / "bin/orlinthctl"));
    auto installedManifest = readFile(prefix / "share/orlinth/OrlinthAI/command-manifest.json");
    ASSERT_FALSE(installedManifest.empty());
    EXPECT_TRUE(fs::is_regular_file(prefix / "share/applications/com.tamblewick.orlinth.desktop"));

    // Mark the installed manifest so it cannot be confused with the source
    // tree's copy, which the tool would find next.
    auto marked = JSON::parse(installedManifest);
    marked["capabilities"].push_back("installed-copy-marker");
    writeFile(prefix / "share/orlinth/OrlinthAI/command-manifest.json", marked.dump(2));

    auto link = root.path() / "elsewhere/orlinthctl";
    fs::create_directories(link.parent_path());
    fs::create_symlink(prefix / "bin/orlinthctl", link);

    auto manifest = runProgram(link, {"ai", "manifest"});
    ASSERT_EQ(manifest.status, 0) << manifest.err;
    EXPECT_EQ(manifest.out, marked.dump(2) + "\n");
    auto doctor = runProgram(link, {"doctor"});
    ASSERT_EQ(doctor.status, 0) << doctor.err;
    EXPECT_EQ(doctor.json()["data"]["manifest"], "ok");
    EXPECT_EQ(doctor.json()["data"]["cliPath"], link.string());
    auto schema = runProgram(link, {"ai", "schema", "--command", "doctor"});
    EXPECT_EQ(schema.status, 0) << schema.err;
}
