/*
 * Reads a file into memory in one call and replaces a file's content in another, reporting
 * failures as a text built from the action, the path and errno. Both hold their descriptor in a
 * small owner that closes it on every return. The write goes through a randomly named sibling
 * file, which is removed again if a step after its creation fails.
 */
#include "core/platform/FileAccess.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

namespace orlinth::files {
namespace {

FileError errorFor(std::string_view action, const std::filesystem::path& path, int code) {
    return FileError{std::string(action) + "：" + path.string() + "（" + std::strerror(code) + "）"};
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Hands the number over and leaves -1 behind, so the destructor does not close it a second
    // time.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

std::string randomSuffix() {
    static constexpr char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::random_device device;
    std::string suffix;
    for (int i = 0; i < 10; ++i) suffix.push_back(alphabet[device() % 36]);
    return suffix;
}

}  // namespace

Result<std::string, FileError> readWholeFile(const std::filesystem::path& path) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return errorFor("无法读取文件", path, errno);
    struct stat status {};
    // A read-only open(2) succeeds on a directory, so that case is turned into EISDIR here.
    if (::fstat(fd.get(), &status) == 0 && S_ISDIR(status.st_mode))
        return errorFor("无法读取文件", path, EISDIR);
    std::string contents;
    char buffer[65536];
    for (;;) {
        ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            return errorFor("无法读取文件", path, errno);
        }
        if (count == 0) break;
        contents.append(buffer, static_cast<std::size_t>(count));
    }
    return contents;
}

Result<std::filesystem::path, FileError> writeFileAtomically(const std::filesystem::path& path,
                                                             std::string_view contents) {
    auto directory = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::filesystem::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        // Staying in the target's folder keeps the rename within one directory. For "notes.txt"
        // the name is "./.notes.txt.tmp-" plus ten random characters; O_EXCL makes a taken name
        // fail with EEXIST, and another is tried, up to 16 in all.
        temporary = directory / ("." + path.filename().string() + ".tmp-" + randomSuffix());
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return errorFor("无法写入文件", path, errno);
    }
    if (fd < 0) return errorFor("无法写入文件", path, EEXIST);
    Descriptor descriptor(fd);
    // Callers pass errno as an argument, so it is copied before unlink can change it.
    auto fail = [&](int code) {
        ::unlink(temporary.c_str());
        return errorFor("无法写入文件", path, code);
    };
    std::size_t written = 0;
    while (written < contents.size()) {
        ssize_t count = ::write(fd, contents.data() + written, contents.size() - written);
        if (count < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        written += static_cast<std::size_t>(count);
    }
    // The data must reach the disk before the rename, or a crash could leave the new name on
    // incomplete content.
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(descriptor.release()) != 0) return fail(errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno);
    return path;
}

}  // namespace orlinth::files
