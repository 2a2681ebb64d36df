/*
 * Checks PEM text by walking its certificate blocks: each body is base64-decoded and its outer DER
 * header compared with the decoded size. The file check tests the path, reads the bytes and hands
 * them to the counting function, which stops at the first bad block. Only the outer length is
 * examined, not the fields inside the certificate.
 */
#include "core/configuration/UpstreamCAFile.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include "core/platform/FileAccess.hpp"

namespace orlinth {
namespace {

constexpr std::string_view beginLine = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view endLine = "-----END CERTIFICATE-----";

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Base64 with line breaks and blanks between its characters; padding only at
// the end.
std::optional<std::vector<unsigned char>> decodedBase64(std::string_view text) {
    std::vector<unsigned char> out;
    std::uint32_t accumulator = 0;
    int bits = 0;
    bool padding = false;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
        if (c == '=') {
            padding = true;
            continue;
        }
        const int value = base64Value(c);
        if (value < 0 || padding) return std::nullopt;
        // Each character adds 6 bits and a byte leaves once 8 are held; older bits stay above and
        // are masked off. "MII" gives 12, 8, 8: after two characters 776 >> 4 is 0x30, after the
        // third the next byte is 0x82.
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>((accumulator >> bits) & 0xFF));
        }
    }
    return out;
}

// A DER SEQUENCE whose announced length is exactly the rest of the bytes.
bool isDERSequence(const std::vector<unsigned char>& der) {
    if (der.size() < 2 || der[0] != 0x30) return false;
    std::size_t length = der[1];
    std::size_t header = 2;
    // With the high bit set, the low 7 bits count the length bytes that follow. 30 82 01 0A means
    // two bytes, length 266, header 4, so the vector must hold 270 bytes. A count of 0 is the
    // indefinite form, which DER forbids.
    if (length & 0x80) {
        const std::size_t count = length & 0x7F;
        if (count == 0 || count > 4 || der.size() < 2 + count) return false;
        length = 0;
        for (std::size_t i = 0; i < count; ++i) length = (length << 8) | der[2 + i];
        header += count;
    }
    return header + length == der.size();
}

}  // namespace

Result<std::size_t, std::string> countPEMCertificates(std::string_view contents, const std::string& path) {
    std::size_t count = 0;
    std::size_t position = 0;
    while ((position = contents.find(beginLine, position)) != std::string_view::npos) {
        const std::size_t bodyStart = position + beginLine.size();
        // If a block lacks its end line but another block follows, this finds the later end line;
        // the dashes in between then fail the base64 step, so the block is reported as unparsable.
        const std::size_t end = contents.find(endLine, bodyStart);
        if (end == std::string_view::npos)
            return "上游 CA 文件的第 " + std::to_string(count + 1) + " 个证书没有结束行：" + path + "。";
        auto der = decodedBase64(contents.substr(bodyStart, end - bodyStart));
        if (!der || !isDERSequence(*der))
            return "上游 CA 文件的第 " + std::to_string(count + 1) + " 个证书无法解析：" + path + "。";
        ++count;
        position = end + endLine.size();
    }
    if (count == 0) return "上游 CA 文件中没有 PEM 证书（-----BEGIN CERTIFICATE-----）：" + path + "。";
    return count;
}

Result<std::size_t, std::string> checkUpstreamCAFile(const std::string& path) {
    if (path.empty() || path.front() != '/') return "上游 CA 文件需要是绝对路径：" + path + "。";
    auto contents = files::readWholeFile(path);
    if (!contents) return "上游 CA 文件不可用：" + contents.error().description;
    return countPEMCertificates(*contents, path);
}

}  // namespace orlinth
