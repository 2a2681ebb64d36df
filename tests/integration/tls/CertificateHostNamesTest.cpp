#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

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

TEST(CertificateHostNames, ExtensionTextNamesTheHostWithItsTypeAndTheKeysUse) {
    using Type = CertificateAuthority::LeafKeyType;
    // An ECDSA key only signs; an RSA key may also encipher a key (TLS 1.2
    // RSA key exchange).
    EXPECT_EQ(CertificateAuthority::extensionText("*.example.com", Type::ecdsa),
              "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
              "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:*.example.com");
    EXPECT_EQ(CertificateAuthority::extensionText("*.example.com", Type::rsa),
              "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:*.example.com");
    for (auto type : {Type::ecdsa, Type::rsa}) {
        EXPECT_TRUE(CertificateAuthority::extensionText("127.0.0.1", type)
                        .ends_with("\nsubjectAltName=IP:127.0.0.1"));
        EXPECT_TRUE(CertificateAuthority::extensionText("::1", type).ends_with("\nsubjectAltName=IP:::1"));
    }
}

TEST(CertificateHostNames, LeafFilesOfOneHostNeverTakeTheNameOfAnotherHostsFile) {
    using Type = CertificateAuthority::LeafKeyType;
    auto names = [](const std::string& safeName, Type type) {
        auto files = CertificateAuthority::leafFiles("/d", safeName, type);
        return std::vector<std::string>{files.key, files.request, files.certificate, files.extension};
    };
    EXPECT_EQ(
        names("_wildcard_.example.com", Type::ecdsa),
        (std::vector<std::string>{"/d/_wildcard_.example.com.key.pem", "/d/_wildcard_.example.com.csr.pem",
                                  "/d/_wildcard_.example.com.cert.pem", "/d/_wildcard_.example.com.ext"}));
    EXPECT_EQ(names("_wildcard_.example.com", Type::rsa),
              (std::vector<std::string>{
                  "/d/_wildcard_.example.com.rsa-key.pem", "/d/_wildcard_.example.com.rsa-csr.pem",
                  "/d/_wildcard_.example.com.rsa-cert.pem", "/d/_wildcard_.example.com.rsa-ext"}));
    // Hosts whose names end like the other type's suffixes.
    std::set<std::string> all;
    std::size_t count = 0;
    for (const char* host : {"example", "example.rsa", "example.rsa-", "example.rsa-key", "example.rsa-ext",
                             "example.key", "example.ext", "example.cert"}) {
        for (auto type : {Type::ecdsa, Type::rsa}) {
            for (const auto& name : names(CertificateAuthority::safeFileName(host), type)) {
                all.insert(name);
                ++count;
            }
        }
    }
    EXPECT_EQ(all.size(), count);
}
