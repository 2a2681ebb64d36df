#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/model/Result.hpp"

namespace orlinth {

// The check of a file offered as the extra roots for upstream TLS: an
// absolute path to a readable file of one or more PEM certificates ("-----BEGIN
// CERTIFICATE-----" blocks whose base64 text decodes to a DER SEQUENCE of the
// length it announces). Text around the blocks (comments, other PEM kinds) is
// allowed, as OpenSSL allows it. Returns the number of certificates, or the
// user-facing text of the first problem. The engine reads the file again when
// it uses it.
Result<std::size_t, std::string> checkUpstreamCAFile(const std::string& path);

// The same check on the file's bytes; `path` only names it in the texts.
Result<std::size_t, std::string> countPEMCertificates(std::string_view contents, const std::string& path);

}  // namespace orlinth
