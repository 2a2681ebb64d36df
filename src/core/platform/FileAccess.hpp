#pragma once

#include <filesystem>
#include <string>

#include "core/model/Result.hpp"

namespace orlinth::files {

// A failed file operation; the description names the path and the system's
// reason.
struct FileError {
    std::string description;
};

// The whole content of a file.
Result<std::string, FileError> readWholeFile(const std::filesystem::path& path);

// Writes `contents` into a new temporary file next to `path` (mode 0666 less
// the umask), flushes it and renames it over `path`: readers see the old or the
// new content, never a part. On failure nothing is left behind.
Result<std::filesystem::path, FileError> writeFileAtomically(const std::filesystem::path& path,
                                                             std::string_view contents);

}  // namespace orlinth::files
