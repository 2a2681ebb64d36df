/*
 * Covers the route from an lsof command line to the process that owns a client connection:
 * building the arguments, splitting the field output into records, picking the record that fits
 * the ports, and running the tool. Shell scripts in a temporary folder stand in for lsof, so
 * neither a real connection nor an installed lsof is needed. The diagnostics text tells a tool
 * that could not run, a nonzero exit and a run without a match apart.
 */
#include "services/attribution/LsofOutput.hpp"

#include <gtest/gtest.h>

#include "support/TestSupport.hpp"

using namespace orlinth;
using namespace orlinth::LsofOutput;
namespace fs = std::filesystem;

TEST(LsofOutput, ArgumentsAskForEstablishedConnectionsAtTheClientPort) {
    // Numeric hosts and ports are needed because the names are later compared with port numbers,
    // and "+c 0" keeps long command names from being cut.
    EXPECT_EQ(arguments(53122),
              (std::vector<std::string>{"-nP", "+c", "0", "-iTCP:53122", "-sTCP:ESTABLISHED", "-Fpcn"}));
}

TEST(LsofOutput, FieldsBecomeRecordsOfTheirProcess) {
    struct Case {
        const char* name;
        const char* output;
        std::vector<Record> records;
    };
    // A p line opens a process, c names it and each n line yields one record, so "b1" and "b2"
    // both belong to pid 2. "px12" and a bare "p" are malformed, while "p+2" and "p-3" count as
    // numbers. A carriage return at the line end is dropped.
    const Case cases[] = {
        {"three lines",
         "p123\ncGoogle Chrome\nn127.0.0.1:53122->127.0.0.1:61877\n",
         {{{123, "Google Chrome"}, "127.0.0.1:53122->127.0.0.1:61877"}}},
        {"n before p is ignored", "nlost\np7\ncx\nf12\nnkept\n", {{{7, "x"}, "kept"}}},
        {"a malformed p hides its n lines until the next valid p",
         "p1\nca\nna1\npx12\nnhidden\np\nnhidden too\np+2\ncb\nnb1\r\n\r\nnb2\n",
         {{{1, "a"}, "a1"}, {{2, "b"}, "b1"}, {{2, "b"}, "b2"}}},
        {"a new p starts with an empty command", "p1\nca\np-3\nnz\n", {{{-3, ""}, "z"}}},
        {"nothing", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(connectionOwners(c.output), c.records) << c.name;
}

TEST(LsofOutput, OwnerIsFoundByTheLocalEndFirstThenByPortsInTheName) {
    const std::vector<Record> records = {
        // The proxy's own accepted socket: remote end at the client port.
        {{10, "orlinth"}, "127.0.0.1:61877->127.0.0.1:53122"},
        {{20, "chromium"}, "127.0.0.1:53122->127.0.0.1:61877"},
    };
    // Both records contain both ports; only the end before the arrow tells the client from the
    // proxy.
    EXPECT_EQ(matchingOwner(records, 53122, 61877)->pid, 20);
    EXPECT_EQ(matchingOwner(records, 53122, std::nullopt)->pid, 20);
    EXPECT_FALSE(matchingOwner(records, 53122, 9999));  // remote end is not the proxy port
    EXPECT_EQ(matchingOwner({{{5, "x"}, " [::1]:53122 -> [::1]:61877 "}}, 53122, 61877)->pid, 5);

    // Second pass: names without a usable "->" split, the proxy skipped.
    const std::vector<Record> odd = {
        {{10, "Orlinth Helper"}, "localhost:53122 61877"},
        {{30, "tool"}, "a->b->53122 61877"},
        {{40, "other"}, "localhost:53122"},
    };
    // Record 10 holds both ports but is passed over for its command name, and record 40 lacks
    // 61877, which leaves 30.
    EXPECT_EQ(matchingOwner(odd, 53122, 61877)->pid, 30);
    // Without a proxy port record 40 would fit too, so the first fitting record wins.
    EXPECT_EQ(matchingOwner(odd, 53122, std::nullopt)->pid, 30);
    EXPECT_FALSE(matchingOwner({{{10, "orlinth"}, "127.0.0.1:61877->127.0.0.1:53122x"}}, 53122, 61877));

    EXPECT_TRUE(endpoint(" 127.0.0.1:80\n", 80));
    EXPECT_TRUE(endpoint("host.80", 80));
    // "8080" ends in "80", but a separator must stand directly before the port.
    EXPECT_FALSE(endpoint("127.0.0.1:8080", 80));
}

TEST(LsofOutput, RunsTheToolAndReportsHowItEnded) {
    test::TemporaryDirectory temp;
    auto script = [&](const std::string& name, const std::string& body) {
        auto path = temp.path() / name;
        test::writeFile(path, "#!/bin/sh\n" + body + "\n");
        fs::permissions(path, fs::perms::owner_all);
        return path;
    };
    const auto timeout = std::chrono::seconds(20);
    // Status 1: lsof found no such connection.
    EXPECT_EQ(run(script("none", "exit 1"), timeout, 53122, 61877).diagnostics, "lsof=exit1");
    EXPECT_EQ(run(temp.path() / "missing", timeout, 53122, 61877).diagnostics, "lsof=runFailed");
    // The fourth argument is the port filter, so exit status 9 would show that the arguments did
    // not reach the tool.
    auto found = run(script("found",
                            "[ \"$4\" = -iTCP:53122 ] || exit 9\n"
                            "printf 'p123\\ncGoogle Chrome\\nn127.0.0.1:53122->127.0.0.1:61877\\n'"),
                     timeout, 53122, 61877);
    ASSERT_TRUE(found.owner);
    EXPECT_EQ(*found.owner, (ConnectionOwner{123, "Google Chrome"}));
    EXPECT_EQ(run(script("other", "printf 'p1\\ncx\\nn127.0.0.1:1->127.0.0.1:2\\n'"), timeout, 53122, 61877)
                  .diagnostics,
              "lsof=miss,records=1");
    // Output that is not UTF-8 counts as empty.
    EXPECT_EQ(run(script("binary", "printf 'p1\\ncx\\377\\nn127.0.0.1:53122->127.0.0.1:61877\\n'"), timeout,
                  53122, 61877)
                  .diagnostics,
              "lsof=miss,records=0");
    // A hung tool is killed.
    EXPECT_EQ(run(script("hung", "exec sleep 30"), std::chrono::milliseconds(200), 53122, 61877).diagnostics,
              "lsof=exit137");
}
