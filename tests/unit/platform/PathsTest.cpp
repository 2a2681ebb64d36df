#include "core/platform/Paths.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/TestSupport.hpp"

using namespace orlinth;
using namespace orlinth::test;
namespace fs = std::filesystem;

TEST(Paths, RootsAreAlwaysAbsoluteAndFallBackToThePasswordDatabase) {
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_TRUE(entry && entry->pw_dir && entry->pw_dir[0] == '/');
    const fs::path databaseHome = entry->pw_dir;

    struct Case {
        std::optional<std::string> home, configHome, dataHome;
        fs::path expectedHome, expectedConfig, expectedData;
    };
    for (const auto& c : {
             Case{"/home/a", std::nullopt, std::nullopt, "/home/a", "/home/a/.config",
                  "/home/a/.local/share"},
             Case{"/home/a", "/x/config", "/x/data", "/home/a", "/x/config", "/x/data"},
             // Relative settings never lead to a folder relative to where the process runs.
             Case{"/home/a", "config", "data", "/home/a", "/home/a/.config", "/home/a/.local/share"},
             Case{"home", std::nullopt, std::nullopt, databaseHome, databaseHome / ".config",
                  databaseHome / ".local" / "share"},
             Case{"", std::nullopt, std::nullopt, databaseHome, databaseHome / ".config",
                  databaseHome / ".local" / "share"},
             Case{std::nullopt, std::nullopt, "/x/data", databaseHome, databaseHome / ".config", "/x/data"},
         }) {
        SCOPED_TRACE(c.home.value_or("(unset)"));
        ScopedEnvironment home("HOME", c.home);
        ScopedEnvironment config("XDG_CONFIG_HOME", c.configHome);
        ScopedEnvironment data("XDG_DATA_HOME", c.dataHome);
        EXPECT_EQ(paths::homeDirectory(), c.expectedHome);
        EXPECT_EQ(paths::configHome(), c.expectedConfig);
        EXPECT_EQ(paths::dataHome(), c.expectedData);
    }
}
