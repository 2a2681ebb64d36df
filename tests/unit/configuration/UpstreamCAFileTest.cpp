#include "core/configuration/UpstreamCAFile.hpp"

#include <gtest/gtest.h>

#include "support/TestSupport.hpp"

using namespace orlinth;
using namespace orlinth::test;

namespace {

// A real certificate (DER SEQUENCE of the announced length), base64 in
// 64-character lines as openssl writes it: a tiny self-signed one is not
// needed, only the outer structure is read here.
std::string pemBlock(const std::string& base64) {
    return "-----BEGIN CERTIFICATE-----\n" + base64 + "\n-----END CERTIFICATE-----\n";
}

// 30 03 02 01 05: a SEQUENCE of three bytes holding INTEGER 5.
const std::string smallSequence = "MAMCAQU=";
// 30 05 02 01 05: announces five bytes but holds three.
const std::string shortSequence = "MAUCAQU=";

}  // namespace

TEST(UpstreamCAFile, PEMCertificatesAreCountedAndDamageIsNamed) {
    struct Case {
        std::string contents;
        std::optional<std::size_t> count;
        std::string message;
    };
    const std::string path = "/etc/corp.pem";
    const Case cases[] = {
        {pemBlock(smallSequence), 1, ""},
        {"# company roots\n" + pemBlock(smallSequence) + "comment\n" + pemBlock(smallSequence), 2, ""},
        {"-----BEGIN PRIVATE KEY-----\nMAMCAQU=\n-----END PRIVATE KEY-----\n", std::nullopt,
         "上游 CA 文件中没有 PEM 证书（-----BEGIN CERTIFICATE-----）：/etc/corp.pem。"},
        {"", std::nullopt, "上游 CA 文件中没有 PEM 证书（-----BEGIN CERTIFICATE-----）：/etc/corp.pem。"},
        {pemBlock(smallSequence) + "-----BEGIN CERTIFICATE-----\nMAMCAQU=\n", std::nullopt,
         "上游 CA 文件的第 2 个证书没有结束行：/etc/corp.pem。"},
        {pemBlock("MA*CAQU="), std::nullopt, "上游 CA 文件的第 1 个证书无法解析：/etc/corp.pem。"},
        {pemBlock(shortSequence), std::nullopt, "上游 CA 文件的第 1 个证书无法解析：/etc/corp.pem。"},
        {pemBlock(""), std::nullopt, "上游 CA 文件的第 1 个证书无法解析：/etc/corp.pem。"},
    };
    for (const auto& c : cases) {
        auto counted = countPEMCertificates(c.contents, path);
        if (c.count) {
            ASSERT_TRUE(counted) << c.contents << counted.error();
            EXPECT_EQ(*counted, *c.count);
        } else {
            ASSERT_FALSE(counted) << c.contents;
            EXPECT_EQ(counted.error(), c.message);
        }
    }
}

TEST(UpstreamCAFile, TheFileMustBeGivenAbsolutelyAndBeReadable) {
    TemporaryDirectory directory;
    const auto good = directory.path() / "roots.pem";
    writeFile(good, pemBlock(smallSequence));
    auto checked = checkUpstreamCAFile(good.string());
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(*checked, 1u);

    EXPECT_EQ(checkUpstreamCAFile("roots.pem").error(), "上游 CA 文件需要是绝对路径：roots.pem。");
    auto missing = checkUpstreamCAFile((directory.path() / "missing.pem").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().rfind("上游 CA 文件不可用：", 0), 0u) << missing.error();
    auto folder = checkUpstreamCAFile(directory.path().string());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().rfind("上游 CA 文件不可用：", 0), 0u) << folder.error();
}
