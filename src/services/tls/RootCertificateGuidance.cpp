#include "services/tls/RootCertificateGuidance.hpp"

#include "services/proxy/ProxyOwnPages.hpp"

namespace orlinth {

namespace {

// The path as one shell word: as it is when plain, else single-quoted.
std::string shellWord(const std::string& path) {
    bool plain = !path.empty() && path.find_first_not_of(
                                      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                      "0123456789/._-+:,@%") == std::string::npos;
    if (plain) return path;
    std::string quoted = "'";
    for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

std::string rootCertificateToolLines(const std::filesystem::path& rootCertificatePEM) {
    const auto word = shellWord(rootCertificatePEM.string());
    return "根证书：" + rootCertificatePEM.string() +
           "\n# 不读取 NSS 数据库的工具：\n"
           "curl --cacert " +
           word +
           " https://example.com\n"
           "export NODE_EXTRA_CA_CERTS=" +
           word + "\nexport REQUESTS_CA_BUNDLE=" + word + "\nexport SSL_CERT_FILE=" + word +
           "\n# --cacert、REQUESTS_CA_BUNDLE 和 SSL_CERT_FILE 会替换默认的证书列表；"
           "要同时信任公共网站，请运行 orlinthctl cert install --system。";
}

std::string rootCertificateGuidance(const std::filesystem::path& rootCertificatePEM,
                                    std::optional<std::uint16_t> runningPort) {
    auto lines = rootCertificateToolLines(rootCertificatePEM);
    if (runningPort)
        lines += "\n# 代理运行时，其他设备或程序也可经代理下载根证书：http://127.0.0.1:" +
                 std::to_string(*runningPort) + std::string(ProxyOwnPages::rootCertificatePath);
    return lines;
}

}  // namespace orlinth
