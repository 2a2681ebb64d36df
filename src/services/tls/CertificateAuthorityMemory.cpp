#include "services/tls/CertificateAuthority.hpp"

namespace orlinth {

void CertificateAuthority::forgetLoadedCertificates() {
    // Leaves issued meanwhile are handed to their callers but not kept.
    clearCache();
}

}  // namespace orlinth
