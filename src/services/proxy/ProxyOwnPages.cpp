#include "services/proxy/ProxyOwnPages.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "core/model/Text.hpp"
#include "services/proxy/EngineAnswers.hpp"

namespace orlinth::ProxyOwnPages {

namespace {

std::string response(const RequestHead& request, unsigned status, HeaderList fields, std::string_view body) {
    ResponseHead head{11, status, std::string(standardReasonPhrase(status)), std::move(fields)};
    head.headers.push_back({"Content-Length", std::to_string(body.size())});
    head.headers.push_back({"Cache-Control", "no-store"});
    head.headers.push_back({"Connection", "close"});
    std::string out = serialize(head);
    if (request.method != "HEAD") out.append(body);
    return out;
}

std::string statusPage(std::uint16_t listenPort, bool interceptHTTPS, bool hasRootCertificate) {
    std::string page =
        "<!doctype html>\n<html lang=\"zh\">\n<head><meta charset=\"utf-8\"><title>Orlinth</title></head>\n"
        "<body>\n<h1>Orlinth 正在运行</h1>\n<p>代理地址：127.0.0.1:" +
        std::to_string(listenPort) + "</p>\n<p>HTTPS 拦截：" + (interceptHTTPS ? "已开启" : "已关闭") +
        "</p>\n";
    if (hasRootCertificate) {
        page += "<p><a href=\"" + std::string(rootCertificatePath) +
                "\" download>下载根证书</a>（orlinthRootCA.pem）</p>\n";
    } else {
        page += "<p>根证书尚未生成。</p>\n";
    }
    page += "</body>\n</html>\n";
    return page;
}

}  // namespace

bool isOwnAddress(const Destination& destination, std::uint16_t listenPort,
                  const std::optional<std::string>& listenAddress) {
    if (destination.port != listenPort) return false;
    const auto host = text::asciiLowercased(destination.host);
    if (host == "localhost" || (listenAddress && host == *listenAddress)) return true;
    // Every spelling that the resolver reads as the loopback address (or as
    // 0.0.0.0, which connects to this machine): IPv4 in the older forms too
    // ("127.1", "0x7f000001", "2130706433"), and IPv4-mapped IPv6.
    const auto isLocalIPv4 = [](std::uint32_t address) {
        return address == INADDR_LOOPBACK || address == INADDR_ANY;
    };
    in_addr v4{};
    if (::inet_aton(host.c_str(), &v4) != 0) return isLocalIPv4(ntohl(v4.s_addr));
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) return false;
    std::uint32_t mapped = 0;
    std::memcpy(&mapped, v6.s6_addr + 12, sizeof mapped);
    return isLocalIPv4(ntohl(mapped));
}

std::string answer(const RequestHead& head, std::string_view target, std::uint16_t listenPort,
                   bool interceptHTTPS, const std::optional<std::string>& rootCertificatePEM) {
    auto path = target.substr(0, target.find('?'));
    if (head.method != "GET" && head.method != "HEAD") {
        std::string body = "代理本身只接受 GET 和 HEAD 请求。\n";
        return response(head, 405, {{"Allow", "GET, HEAD"}, {"Content-Type", "text/plain; charset=utf-8"}},
                        body);
    }
    if (path == "/" || path.empty()) {
        return response(head, 200, {{"Content-Type", "text/html; charset=utf-8"}},
                        statusPage(listenPort, interceptHTTPS, rootCertificatePEM.has_value()));
    }
    if (path == rootCertificatePath && rootCertificatePEM) {
        return response(head, 200,
                        {{"Content-Type", "application/x-pem-file"},
                         {"Content-Disposition", "attachment; filename=\"orlinthRootCA.pem\""}},
                        *rootCertificatePEM);
    }
    std::string body = "未找到：" + std::string(path) + "\n";
    return response(head, 404, {{"Content-Type", "text/plain; charset=utf-8"}}, body);
}

}  // namespace orlinth::ProxyOwnPages
