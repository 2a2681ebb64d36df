#pragma once

#include <openssl/types.h>

#include <array>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/model/Result.hpp"
#include "services/tls/CertificateAuthority.hpp"

namespace orlinth {

// The keys that protect TLS session tickets, one set for every leaf context
// of an authority, so that a ticket does not depend on which context object
// made it (a context evicted from the cache and loaded again still resumes
// its sessions). The keys are random, made in memory and never written
// anywhere: a new encryption key every `rotation`, and the one before it
// still accepted for as long again, its tickets renewed. A process that
// ends forgets them, and with them every ticket.
class SessionTicketKeys {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `clock` empty: the steady clock.
    explicit SessionTicketKeys(std::chrono::seconds rotation, Clock clock = {});

    // Makes `context` seal and open its tickets with `keys` (the context
    // keeps them alive).
    static void install(SSL_CTX* context, std::shared_ptr<SessionTicketKeys> keys);

    // The ticket callback's two halves (OpenSSL's return values: 1 done, 2
    // opened with an older key so renew it, 0 unknown key, -1 error).
    int seal(unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac);
    int open(const unsigned char* name, const unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac);

private:
    struct Key {
        std::array<unsigned char, 16> name{};
        std::array<unsigned char, 32> cipherKey{};
        std::array<unsigned char, 32> macKey{};
        std::chrono::steady_clock::time_point made;
    };
    // Under lock_: a new key when the newest is `rotation` old, and keys
    // older than twice that forgotten.
    void rotateLocked(std::chrono::steady_clock::time_point now);
    std::chrono::steady_clock::time_point now() const;

    const std::chrono::seconds rotation_;
    const Clock clock_;
    std::mutex lock_;
    std::deque<Key> keys_;  // newest first
};

// One leaf certificate with its key, for a server context.
struct LeafIdentity {
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    std::string certificatePath;  // names it in errors
};

// A TLS server context for intercepted connections: TLS 1.2 and later, every
// leaf of `leaves` with its key (OpenSSL holds one per key type and serves the
// one the client's signature algorithms allow), "http/1.1" offered in
// application-layer protocol negotiation, sessions bound to `sessionContext`
// (at most 32 bytes) and tickets sealed with `ticketKeys`.
Result<std::shared_ptr<boost::asio::ssl::context>, CertificateAuthorityError> makeLeafServerContext(
    const std::vector<LeafIdentity>& leaves, const std::string& sessionContext,
    const std::shared_ptr<SessionTicketKeys>& ticketKeys);

}  // namespace orlinth
