#include "services/tls/LeafServerContext.hpp"
#include "services/proxy/HTTP2Fields.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "services/tls/CertificateAuthoritySupport.hpp"

namespace orlinth {

namespace {

// ----- session tickets ------------------------------------------------------

void releaseKeys(void*, void* pointer, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<std::shared_ptr<SessionTicketKeys>*>(pointer);
}

int keysIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, releaseKeys);
    return index;
}

int ticketCallback(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac,
                   int seal) {
    auto* keys = static_cast<std::shared_ptr<SessionTicketKeys>*>(
        SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), keysIndex()));
    if (!keys || !*keys) return -1;
    return seal ? (*keys)->seal(name, iv, cipher, mac) : (*keys)->open(name, iv, cipher, mac);
}

bool setMacKey(EVP_MAC_CTX* mac, const std::array<unsigned char, 32>& key) {
    char digest[] = "SHA256";
    OSSL_PARAM parameters[] = {OSSL_PARAM_construct_octet_string(
                                   OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(key.data()), key.size()),
                               OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
    return EVP_MAC_CTX_set_params(mac, parameters) == 1;
}

// ----- server context -------------------------------------------------------

// HTTP/2 where the client offers it, otherwise HTTP/1.1.
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                   unsigned int inLength, void*) {
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, outLength, alpnHTTP2AndHTTP11, sizeof alpnHTTP2AndHTTP11, in,
                              inLength) == OPENSSL_NPN_NEGOTIATED) {
        *out = selected;
        return SSL_TLSEXT_ERR_OK;
    }
    // The client speaks no protocol we offer: go on without negotiation.
    return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

SessionTicketKeys::SessionTicketKeys(std::chrono::seconds rotation, Clock clock)
    : rotation_(std::max(rotation, std::chrono::seconds(1))), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point SessionTicketKeys::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void SessionTicketKeys::install(SSL_CTX* context, std::shared_ptr<SessionTicketKeys> keys) {
    auto* held = new std::shared_ptr<SessionTicketKeys>(std::move(keys));
    if (SSL_CTX_set_ex_data(context, keysIndex(), held) != 1) {
        delete held;
        return;  // the context keeps OpenSSL's own ticket keys
    }
    SSL_CTX_set_tlsext_ticket_key_evp_cb(context, ticketCallback);
}

void SessionTicketKeys::rotateLocked(std::chrono::steady_clock::time_point now) {
    while (!keys_.empty() && now - keys_.back().made >= 2 * rotation_) keys_.pop_back();
    if (!keys_.empty() && now - keys_.front().made < rotation_) return;
    Key key;
    if (RAND_bytes(key.name.data(), static_cast<int>(key.name.size())) != 1 ||
        RAND_priv_bytes(key.cipherKey.data(), static_cast<int>(key.cipherKey.size())) != 1 ||
        RAND_priv_bytes(key.macKey.data(), static_cast<int>(key.macKey.size())) != 1) {
        ERR_clear_error();
        return;  // no new key: the newest one serves a little longer
    }
    key.made = now;
    keys_.push_front(key);
}

int SessionTicketKeys::seal(unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                            EVP_MAC_CTX* mac) {
    Key key;
    {
        std::lock_guard guard(lock_);
        rotateLocked(now());
        if (keys_.empty()) return -1;
        key = keys_.front();
    }
    const EVP_CIPHER* aes = EVP_aes_256_cbc();
    bool ok = RAND_bytes(iv, EVP_CIPHER_get_iv_length(aes)) == 1 &&
              EVP_EncryptInit_ex(cipher, aes, nullptr, key.cipherKey.data(), iv) == 1 &&
              setMacKey(mac, key.macKey);
    OPENSSL_cleanse(key.cipherKey.data(), key.cipherKey.size());
    OPENSSL_cleanse(key.macKey.data(), key.macKey.size());
    if (!ok) return -1;
    std::memcpy(name, key.name.data(), key.name.size());
    return 1;
}

int SessionTicketKeys::open(const unsigned char* name, const unsigned char* iv, EVP_CIPHER_CTX* cipher,
                            EVP_MAC_CTX* mac) {
    Key key;
    bool newest = false;
    {
        std::lock_guard guard(lock_);
        rotateLocked(now());
        auto found = std::find_if(keys_.begin(), keys_.end(), [&](const Key& candidate) {
            return std::memcmp(candidate.name.data(), name, candidate.name.size()) == 0;
        });
        // A key forgotten (or of another process): a full handshake.
        if (found == keys_.end()) return 0;
        key = *found;
        newest = found == keys_.begin();
    }
    bool ok = setMacKey(mac, key.macKey) &&
              EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.cipherKey.data(), iv) == 1;
    OPENSSL_cleanse(key.cipherKey.data(), key.cipherKey.size());
    OPENSSL_cleanse(key.macKey.data(), key.macKey.size());
    if (!ok) return -1;
    return newest ? 1 : 2;
}

Result<std::shared_ptr<boost::asio::ssl::context>, CertificateAuthorityError> makeLeafServerContext(
    const std::vector<LeafIdentity>& leaves, const std::string& sessionContext,
    const std::shared_ptr<SessionTicketKeys>& ticketKeys) {
    namespace ssl = boost::asio::ssl;
    std::string where = leaves.empty() ? std::string() : leaves.front().certificatePath;
    try {
        auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
        SSL_CTX* native = context->native_handle();
        context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::single_dh_use);
        SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
        for (const auto& leaf : leaves) {
            where = leaf.certificatePath;
            if (!leaf.certificate || !leaf.key || X509_check_private_key(leaf.certificate, leaf.key) != 1) {
                ERR_clear_error();
                return CertificateAuthorityError::systemError("private key does not match the certificate: " +
                                                              leaf.certificatePath);
            }
            // OpenSSL keeps one certificate and key per key type.
            if (SSL_CTX_use_certificate(native, leaf.certificate) != 1 ||
                SSL_CTX_use_PrivateKey(native, leaf.key) != 1) {
                auto detail = certificate_support::openSSLErrors();
                return CertificateAuthorityError::systemError(
                    "cannot load the leaf into a TLS context: " + leaf.certificatePath +
                    (detail.empty() ? "" : "\n" + detail));
            }
        }
        if (SSL_CTX_set_session_id_context(native,
                                           reinterpret_cast<const unsigned char*>(sessionContext.data()),
                                           static_cast<unsigned>(sessionContext.size())) != 1) {
            ERR_clear_error();
            return CertificateAuthorityError::systemError("cannot bind the TLS sessions of: " + where);
        }
        if (ticketKeys) SessionTicketKeys::install(native, ticketKeys);
        SSL_CTX_set_alpn_select_cb(native, selectProtocol, nullptr);
        return context;
    } catch (const boost::system::system_error& error) {
        return CertificateAuthorityError::systemError(error.code().message() + ": " + where);
    }
}

}  // namespace orlinth
