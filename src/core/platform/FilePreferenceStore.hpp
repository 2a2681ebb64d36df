#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/platform/PreferenceStore.hpp"

namespace orlinth {

// A preference domain kept as one JSON document,
// `$XDG_CONFIG_HOME/<domain>/preferences.json`.
//
// On disk the document is a JSON object with one member per key, in key order;
// each value is an object naming its type:
//
//   {"type": "bytes",   "text": "..."}     byte string that is valid UTF-8
//   {"type": "bytes",   "base64": "..."}   any other byte string
//   {"type": "string",  "value": "..."}
//   {"type": "boolean", "value": true}
//   {"type": "integer", "value": 42}
//
// Members of any other form are kept unchanged and read as absent.
//
// Reading takes no lock: the file is only ever replaced by a rename, so a
// reader sees either the old or the new document. An update (and so every
// commit) is a read-modify-write under an exclusive `flock` on
// "preferences.lock" in the same folder (waiting at most the lock timeout for
// another writer): the current document is read, handed to the change, the
// change's transaction applied, the result written to a fresh temporary file
// that is `fsync`ed and renamed over the document, and the folder is
// `fsync`ed. Two processes updating at once therefore never lose each other's
// changes, and a writer that dies at any point leaves either the old or the new
// document. The folder is created user-only (0700), the files user-only (0600).
//
// A document that is not a JSON object reads as empty. The next commit first
// moves it aside as "preferences.json.corrupt-<UTC time>" (never overwrites
// it) and says so on standard error.
class FilePreferenceStore : public PreferenceStore {
public:
    // The store of the domain `directory` (created on the first commit).
    explicit FilePreferenceStore(std::filesystem::path directory);

    // `paths::configHome()/<domain>`. The domain must be a plain folder name.
    // Empty when there is no absolute configuration root: such a store reads
    // as empty and every commit fails with `paths::missingHomeDescription()`.
    static std::filesystem::path domainDirectory(std::string_view domain);

    static constexpr std::string_view documentName = "preferences.json";
    static constexpr std::string_view lockName = "preferences.lock";

    const std::filesystem::path& directory() const { return directory_; }
    std::filesystem::path documentPath() const { return directory_ / documentName; }

    PreferenceValues read() const override;
    PreferenceStoreStatus update(const Change& change) override;

    // How long an update waits for another writer's lock before it fails
    // (30 seconds unless changed).
    void setLockTimeout(std::chrono::milliseconds timeout) { lockTimeout_ = timeout; }

    // Called during an update after the temporary file is complete and synced
    // and before it is renamed into place. Lets tests stop a writer there.
    void setBeforeRenameHookForTesting(std::function<void(const std::filesystem::path& temporaryFile)> hook) {
        beforeRename_ = std::move(hook);
    }

    // The on-disk form, exposed for tests and diagnostics.
    static std::string encodeDocument(const PreferenceValues& values);
    // Nothing when the text is not a JSON object.
    static std::optional<PreferenceValues> decodeDocument(std::string_view text);

private:
    std::filesystem::path directory_;
    std::function<void(const std::filesystem::path&)> beforeRename_;
    std::chrono::milliseconds lockTimeout_ = std::chrono::seconds(30);
    mutable std::atomic<bool> reportedUnreadable_{false};
};

}  // namespace orlinth
