#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/platform/PreferenceStore.hpp"
#include "services/traffic/TrafficRecord.hpp"

namespace orlinth {

// What the traffic log records; stored in the preference domain and edited
// with `orlinthctl traffic settings`.
struct TrafficLogSettings {
    bool enabled = true;
    bool captureBodies = false;

    static constexpr std::size_t bodyLimit = 1024 * 1024;

    // Kept in the preference domain under "trafficLogEnabled" and
    // "trafficCaptureBodies" (booleans); missing values take the defaults.
    static TrafficLogSettings load(const PreferenceValues& values);
    void store(PreferenceTransaction& transaction) const;

    friend bool operator==(const TrafficLogSettings&, const TrafficLogSettings&) = default;
};

// $XDG_STATE_HOME/orlinth/traffic.jsonl (default ~/.local/state); empty when
// there is no absolute home (the log is then not written).
std::filesystem::path defaultTrafficLogPath();
// The older file kept by rotation: the log's path + ".1".
std::filesystem::path rotatedTrafficLogPath(const std::filesystem::path& path);

// The traffic log's writer: the engine hands it finished records from its
// event loops, and one thread of its own writes them as JSON lines. Handing a
// record over never waits for the disk: when the queue is full the record is
// dropped and counted, and the next record written says how many were lost.
//
// Observers see every finished record as well (the app's live traffic view),
// on the submitting thread, whether or not the file is written.
//
// The folder is created 0700 and the files 0600 (they hold cookies and
// tokens). A file that would grow past `rotationBytes` is renamed to
// `<path>.1` (replacing an older one) and a new one is started. A log removed
// by `traffic clear` while the writer runs is started anew.
//
// The writer only ever appends to a file of its own: it never follows a
// symbolic link at the log's path, and a path that holds anything but a
// regular file owned by the user with one link (another user's file, a hard
// link to a file elsewhere, a FIFO) is renamed aside within the folder
// ("traffic.jsonl.aside-<time>-<n>") and a new file is started. A folder the
// user does not own is refused: nothing is written, and `onError` is told.
class TrafficLog {
public:
    struct Options {
        std::filesystem::path path = defaultTrafficLogPath();
        std::size_t queueCapacity = 16384;
        std::uint64_t rotationBytes = std::uint64_t{32} * 1024 * 1024;
    };
    // Called on the writer thread with a user-facing text when the log
    // cannot be written, and when a file was moved aside; once for each new
    // text (a failure that lasts is told once).
    using ErrorHandler = std::function<void(const std::string&)>;

    explicit TrafficLog(Options options, ErrorHandler onError = {});
    // Writes what is queued, then stops the writer.
    ~TrafficLog();
    TrafficLog(const TrafficLog&) = delete;
    TrafficLog& operator=(const TrafficLog&) = delete;

    TrafficLogSettings settings() const;
    void setSettings(TrafficLogSettings settings);
    // Whether finished exchanges are wanted: the file is written (the
    // settings' `enabled`), or an observer watches. The engine records
    // nothing while this is false.
    bool isEnabled() const {
        return enabled_.load(std::memory_order_relaxed) || observerCount_.load(std::memory_order_relaxed) > 0;
    }

    // Gives the record its sequence number and queues it for the file; never
    // blocks on the writer. Then hands it to every observer. A record that is
    // not written (the file is switched off, or the queue is full) reaches
    // the observers with sequence number 0.
    void submit(TrafficRecord record);

    // Called with each submitted record, on the thread that submitted it
    // (an engine event loop): it must return quickly and must not add or
    // remove observers. Returns the observer's key for `removeObserver`.
    using Observer = std::function<void(const TrafficRecord&)>;
    std::uint64_t addObserver(Observer observer);
    // Once this returns, the observer is not running and is not called again.
    void removeObserver(std::uint64_t key);

    // Records dropped because the queue was full, and lines that could not
    // be written.
    std::uint64_t droppedCount() const { return dropped_.load(); }
    std::uint64_t writeFailureCount() const { return writeFailures_.load(); }
    // Waits until every record queued so far has been written (or failed).
    void flush();

    const std::filesystem::path& path() const { return options_.path; }
    // The last text given to the error handler; empty once the log is
    // written again.
    std::string lastError() const;

private:
    void run();
    void writeLine(const std::string& line);
    bool openFile();
    void closeFile();
    void report(std::string message);

    Options options_;
    ErrorHandler onError_;
    std::atomic<bool> enabled_{true};
    std::atomic<bool> captureBodies_{false};
    std::atomic<std::uint64_t> nextSequence_{1};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> writeFailures_{0};

    // Held shared while observers are called, exclusively to change them.
    mutable std::shared_mutex observersLock_;
    std::vector<std::pair<std::uint64_t, Observer>> observers_;
    std::uint64_t nextObserverKey_ = 1;
    std::atomic<std::size_t> observerCount_{0};

    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::deque<TrafficRecord> queue_;
    std::uint64_t droppedSinceWritten_ = 0;
    std::uint64_t submitted_ = 0;
    std::uint64_t completed_ = 0;
    // The last record a `flush` waits for: the writer stops gathering.
    std::uint64_t flushTarget_ = 0;
    bool stopping_ = false;

    std::string lastError_;

    // Writer thread only.
    int fd_ = -1;
    std::uint64_t fileSize_ = 0;
    std::thread writer_;
};

// The longest line the reader takes (and the writer writes: a record whose
// line would be longer is written without its captured bodies). A longer line
// is skipped and counted like a corrupt one, without being held in memory.
inline constexpr std::size_t trafficLogLineLimit = std::size_t{8} * 1024 * 1024;

// What a read of the log found: the records, oldest first (the rotated file
// before the current one), and how many lines could not be read (corrupt,
// not a record, or longer than `trafficLogLineLimit`).
struct TrafficLogContents {
    std::vector<TrafficRecord> records;
    std::size_t skippedLines = 0;
    std::uint64_t droppedRecords = 0;
};

// Reads the log and its rotated file. A missing file is empty; a truncated,
// corrupt or over-long line is skipped and counted.
TrafficLogContents readTrafficLog(const std::filesystem::path& path = defaultTrafficLogPath());

// Removes the log and its rotated file; false with `error` set on failure.
bool clearTrafficLog(const std::filesystem::path& path, std::string& error);

}  // namespace orlinth
