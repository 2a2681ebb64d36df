#include <gtest/gtest.h>

#include "services/tls/CertificateAuthority.hpp"

using orlinth::CertificateAuthority;

namespace {

struct HostCase {
    const char* requested;
    const char* normalized;
    const char* certificateHost;
    const char* fileName;
};

}  // namespace

TEST(CertificateHostNames, NormalizeCertificateHostAndFileName) {
    const HostCase cases[] = {
        {"api.example.com", "api.example.com", "*.example.com", "_wildcard_.example.com"},
        {"cdn.example.com", "cdn.example.com", "*.example.com", "_wildcard_.example.com"},
        {"example.com", "example.com", "example.com", "example.com"},
        {"shop.co.uk", "shop.co.uk", "shop.co.uk", "shop.co.uk"},
        {"a.shop.co.uk", "a.shop.co.uk", "*.shop.co.uk", "_wildcard_.shop.co.uk"},
        {"img.url.de", "img.url.de", "*.url.de", "_wildcard_.url.de"},
        {"img.abc.de", "img.abc.de", "img.abc.de", "img.abc.de"},
        {"api.foo.com", "api.foo.com", "*.foo.com", "_wildcard_.foo.com"},
        {"a.b.c.example.org", "a.b.c.example.org", "*.b.c.example.org", "_wildcard_.b.c.example.org"},
        {"my_host.example.org", "myhost.example.org", "*.example.org", "_wildcard_.example.org"},
        {"a*b.example.org", "a*b.example.org", "*.example.org", "_wildcard_.example.org"},
        {"*.example.net", "*.example.net", "*.example.net", "_wildcard_.example.net"},
        {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"},
        {"::1", "::1", "::1", "__1"},
        {"[::1]:443", "::1", "::1", "__1"},
        {"[2001:DB8::1]", "2001:db8::1", "2001:db8::1", "2001_db8__1"},
        {"Example.COM:443", "example.com", "example.com", "example.com"},
        {"  Example.COM:443\n", "example.com", "example.com", "example.com"},
        {"https://Api.Example.com:8443/path?q=1", "api.example.com", "*.example.com",
         "_wildcard_.example.com"},
        {"https://[::1]:8443/", "::1", "::1", "__1"},
        {"example.com:http", "example.comhttp", "example.comhttp", "example.comhttp"},
        {"Bücher.Example.de", "bücher.example.de", "*.example.de", "_wildcard_.example.de"},
        {"evil.com/../../x", "evil.com....x", "evil.com....x", "evil.com....x"},
        {"a\nb.example.com", "ab.example.com", "*.example.com", "_wildcard_.example.com"},
        {"!!!", "", "", ""},
        {"   ", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        auto normalized = CertificateAuthority::normalize(c.requested);
        EXPECT_EQ(normalized, c.normalized);
        if (normalized.empty()) continue;
        auto host = CertificateAuthority::certificateHost(normalized);
        EXPECT_EQ(host, c.certificateHost);
        EXPECT_EQ(CertificateAuthority::safeFileName(host), c.fileName);
    }
}

TEST(CertificateHostNames, ExtensionTextNamesTheHostWithItsType) {
    EXPECT_EQ(CertificateAuthority::extensionText("*.example.com"),
              "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:*.example.com");
    EXPECT_TRUE(CertificateAuthority::extensionText("127.0.0.1").ends_with("\nsubjectAltName=IP:127.0.0.1"));
    EXPECT_TRUE(CertificateAuthority::extensionText("::1").ends_with("\nsubjectAltName=IP:::1"));
}
