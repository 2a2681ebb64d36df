// orlinth-system-trust: the system trust step as a program of its own, which
// pkexec runs as the administrator under the polkit action that names
// Orlinth. It does exactly two things, on the system's fixed paths:
//   install  the root certificate on standard input becomes the system's
//            trust anchor (checked as root to be exactly one PEM CA
//            certificate), and the system bundle is rebuilt
//   remove   the anchor is removed and the bundle rebuilt
// Every other argument is refused, so the prompt's description is all that
// a granted authorization can do.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "services/tls/CertificateAuthority.hpp"

namespace {

int execute(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    std::fprintf(stderr, "orlinth-system-trust: cannot run %s: %s\n", argv[0], std::strerror(errno));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const orlinth::CertificateAuthoritySettings system;  // the fixed system paths
    std::string command = argc == 2 ? argv[1] : "";
    if (command == "install")
        return execute({"/bin/sh", "-c", orlinth::CertificateAuthority::systemTrustScript, "orlinth-trust",
                        system.systemAnchorPath.string(), system.updateCACertificatesPath,
                        system.opensslPath});
    if (command == "remove")
        return execute({"/bin/sh", "-c", "/bin/rm -f -- \"$1\" && exec \"$2\"", "orlinth-trust",
                        system.systemAnchorPath.string(), system.updateCACertificatesPath});
    std::fputs("usage: orlinth-system-trust install|remove (the certificate on standard input)\n", stderr);
    return 2;
}
