#include "services/attribution/SourceAppResolver.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/model/Text.hpp"
#include "services/attribution/LsofOutput.hpp"

namespace orlinth {

namespace fs = std::filesystem;
using boost::asio::ip::tcp;

namespace {

// The resolutions waiting for one event loop. The queue completes them only
// while the loop exists: when the loop shuts down, its waiting completions
// are destroyed with its other pending handlers, and results that arrive
// later are dropped.
struct LoopCompletions {
    std::mutex lock;
    bool shutDown = false;
    std::uint64_t nextId = 0;
    std::unordered_map<std::uint64_t, SourceAppResolver::Completion> waiting;
};

class LoopCompletionService : public boost::asio::execution_context::service {
public:
    using key_type = LoopCompletionService;
    static inline boost::asio::execution_context::id id;

    explicit LoopCompletionService(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context),
          completions_(std::make_shared<LoopCompletions>()) {}

    std::shared_ptr<LoopCompletions> completions() const { return completions_; }

private:
    void shutdown() override {
        std::unordered_map<std::uint64_t, SourceAppResolver::Completion> doomed;
        {
            std::lock_guard guard(completions_->lock);
            completions_->shutDown = true;
            doomed.swap(completions_->waiting);
        }
        // Destroyed here, while the loop's services still exist.
    }

    std::shared_ptr<LoopCompletions> completions_;
};

struct Request {
    std::string key;
    SourceAppCache::Instant now;
    tcp::endpoint peer;
    std::optional<tcp::endpoint> proxy;
    boost::asio::any_io_executor eventLoop;
    std::shared_ptr<LoopCompletions> loop;
    std::uint64_t id = 0;
    // Ends the wait after `answerWait`; touched on the loop only. Held
    // weakly: the queue's thread may outlive the loop, and a timer must end
    // on its loop (its pending wait owns it).
    std::weak_ptr<boost::asio::steady_timer> deadline;
};

// Completes a waiting request on its loop, unless the loop is gone or the
// request stopped waiting.
void complete(Request& request, SourceAppResolution result) {
    std::lock_guard guard(request.loop->lock);
    if (request.loop->shutDown) return;
    auto node = request.loop->waiting.extract(request.id);
    if (node.empty()) return;
    // Posted under the lock: the loop cannot shut down meanwhile.
    boost::asio::post(request.eventLoop, [completion = std::move(node.mapped()), result = std::move(result),
                                          deadline = request.deadline]() mutable {
        if (auto timer = deadline.lock()) timer->cancel();
        std::move(completion)(std::move(result));
    });
}

// Whether anybody still waits for the request's answer.
bool isAwaited(const Request& request) {
    std::lock_guard guard(request.loop->lock);
    return !request.loop->shutDown && request.loop->waiting.count(request.id) > 0;
}

// Completes at once on the caller's loop.
void completeNow(const boost::asio::any_io_executor& eventLoop, SourceAppResolver::Completion completion,
                 SourceAppResolution result) {
    boost::asio::post(eventLoop, [completion = std::move(completion), result = std::move(result)]() mutable {
        std::move(completion)(std::move(result));
    });
}

std::string portText(std::optional<std::uint16_t> port) {
    return port ? std::to_string(*port) : "nil";
}

std::string readSmallFile(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) return {};
    std::string contents(16384, '\0');
    stream.read(contents.data(), static_cast<std::streamsize>(contents.size()));
    contents.resize(static_cast<std::size_t>(stream.gcount()));
    return contents;
}

}  // namespace

// What the queue's work uses; the queue holds it weakly.
struct SourceAppResolver::Core {
    explicit Core(SourceAppResolverSettings settingsIn)
        : settings(std::move(settingsIn)),
          lookup(settings.socketTable),
          applications(settings.applications ? settings.applications : InstalledApplicationIndex::shared()),
          lsofProgram(settings.lsofProgram ? *settings.lsofProgram : LsofOutput::defaultProgram()) {}

    SourceAppCache::Instant now() const {
        return settings.clock ? settings.clock() : SourceAppCache::Clock::now();
    }

    struct Named {
        std::string appName;
        std::string executableName;
    };

    // The application name of a running process: the installed application
    // of its flatpak or snap sandbox, else the one whose program is its
    // executable; then the sandbox's ID, the executable name and the command.
    std::optional<Named> displayAppName(pid_t pid, const std::string& command) {
        std::string executable = ApplicationNames::executableName(pid);
        if (executable.empty()) executable = command;
        if (executable.empty()) return std::nullopt;
        std::optional<std::string> localized;
        std::optional<std::string> sandboxId;
        if (auto sandbox = ApplicationNames::sandboxApplication(
                readSmallFile(fs::path("/proc") / std::to_string(pid) / "cgroup"))) {
            sandboxId = sandbox->id;
            localized = sandbox->kind == ApplicationNames::SandboxApplication::Kind::flatpak
                            ? applications->displayNameForFlatpak(sandbox->id)
                            : applications->displayNameForSnap(sandbox->id);
        }
        if (!localized) localized = applications->displayNameForExecutable(executable);
        for (const auto& candidate :
             {localized, sandboxId, std::optional(executable), std::optional(command)}) {
            if (!candidate) continue;
            if (auto name = ApplicationNames::normalizedHelperName(text::trimmed(*candidate))) {
                return Named{std::move(*name), executable};
            }
        }
        return std::nullopt;
    }

    SourceAppResolution fromLsof(const LsofOutput::Finding& finding) {
        if (!finding.owner) return {std::nullopt, finding.diagnostics, std::nullopt};
        SourceAppResolution result;
        result.diagnostics =
            "lsof=matched,pid=" + std::to_string(finding.owner->pid) + ",command=" + finding.owner->command;
        if (auto named = displayAppName(finding.owner->pid, finding.owner->command)) {
            result.appName = std::move(named->appName);
            result.executableName = std::move(named->executableName);
        }
        return result;
    }

    // Resolves every request of the batch: one socket-table pass and at most
    // one /proc walk for all, then one `lsof` run for every connection still
    // without an owner (and still open, as far as the first stage saw).
    // Requests for the same key share one resolution.
    void resolveBatch(std::vector<Request>& batch) {
        applications->refreshIfChanged();
        std::vector<std::string> keys;
        std::unordered_map<std::string, std::vector<std::size_t>> byKey;
        std::vector<ConnectionOwnerLookup::Query> queries;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            auto& members = byKey[batch[i].key];
            if (members.empty()) {
                keys.push_back(batch[i].key);
                queries.push_back({batch[i].peer, batch[i].proxy});
            }
            members.push_back(i);
        }
        std::vector<ConnectionOwnerLookup::Answer> answers;
        if (settings.firstStageEnabled) answers = lookup.find(queries);
        std::unordered_map<pid_t, std::optional<Named>> namesInBatch;

        std::vector<SourceAppResolution> results(keys.size());
        std::vector<std::optional<std::string>> firstDiagnostics(keys.size());
        // The connections left for `lsof`, answered by one run.
        std::vector<std::size_t> forLsof;
        std::vector<LsofOutput::Connection> lsofConnections;
        for (std::size_t j = 0; j < keys.size(); ++j) {
            const auto clientPort = queries[j].client.port();
            const auto proxyPort = queries[j].proxy ? std::optional(queries[j].proxy->port()) : std::nullopt;
            SourceAppResolution& result = results[j];
            if (settings.firstStageEnabled) {
                const auto& answer = answers[j];
                if (answer.pid) {
                    // Most connections of a batch belong to one process: name it once.
                    auto known = namesInBatch.find(*answer.pid);
                    if (known == namesInBatch.end()) {
                        known = namesInBatch.emplace(*answer.pid, displayAppName(*answer.pid, {})).first;
                    }
                    if (auto named = known->second) {
                        result.appName = std::move(named->appName);
                        result.executableName = std::move(named->executableName);
                        result.diagnostics = "libproc=matched,pid=" + std::to_string(*answer.pid) +
                                             ",clientPort=" + std::to_string(clientPort) +
                                             ",proxyPort=" + portText(proxyPort);
                    }
                }
                if (!result.appName) {
                    std::string loose;
                    for (const auto& item : answer.loose) loose += (loose.empty() ? "" : "|") + item;
                    const auto& counters = answer.counters;
                    firstDiagnostics[j] = "libproc=miss,pids=" + std::to_string(counters.pids) +
                                          ",fds=" + std::to_string(counters.fds) +
                                          ",sockets=" + std::to_string(counters.sockets) +
                                          ",tcp=" + std::to_string(counters.tcp) + ",loose=" + loose +
                                          ",clientPort=" + std::to_string(clientPort) +
                                          ",proxyPort=" + portText(proxyPort);
                }
            }
            if (result.appName) continue;
            // A client that has closed its end is gone from the socket
            // table; `lsof` would find nothing either.
            if (settings.firstStageEnabled && !answers[j].clientSocketFound) {
                result.diagnostics = *firstDiagnostics[j] + ",lsof=skipped,closed";
                continue;
            }
            forLsof.push_back(j);
            lsofConnections.push_back({clientPort, proxyPort});
        }

        const auto findings = LsofOutput::run(lsofProgram, settings.lsofTimeout, lsofConnections);
        for (std::size_t n = 0; n < forLsof.size(); ++n) {
            const std::size_t j = forLsof[n];
            auto second = fromLsof(findings[n]);
            auto& result = results[j];
            result.appName = std::move(second.appName);
            result.executableName = std::move(second.executableName);
            std::string diagnostics = firstDiagnostics[j].value_or("");
            if (second.diagnostics) diagnostics += (diagnostics.empty() ? "" : ",") + *second.diagnostics;
            result.diagnostics = std::move(diagnostics);
        }

        for (std::size_t j = 0; j < keys.size(); ++j) {
            const auto& result = results[j];
            for (std::size_t index : byKey[keys[j]]) {
                auto& request = batch[index];
                cache.store(result.appName, result.executableName, request.key, request.now);
                cache.storeDiagnostics(result.diagnostics, request.key, request.now);
                complete(request, result);
            }
        }
    }

    SourceAppResolverSettings settings;
    SourceAppCache cache;
    ConnectionOwnerLookup lookup;  // used on the queue only
    std::shared_ptr<InstalledApplicationIndex> applications;
    fs::path lsofProgram;
    std::atomic<std::size_t> queued{0};
    std::atomic<std::size_t> batches{0};
};

// The serial queue: one thread that takes every waiting request at once.
class SourceAppResolver::Queue {
public:
    explicit Queue(std::weak_ptr<Core> core) : core_(std::move(core)) {
        thread_ = std::thread([this] { run(); });
    }
    ~Queue() {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // False when `limit` misses wait already.
    bool submit(Request& request, std::size_t limit) {
        {
            std::lock_guard guard(lock_);
            if (pending_.size() >= limit) return false;
            pending_.push_back(std::move(request));
        }
        changed_.notify_one();
        return true;
    }

private:
    void run() {
        ::pthread_setname_np(::pthread_self(), "source-app-res");
        for (;;) {
            std::vector<Request> batch;
            {
                std::unique_lock guard(lock_);
                changed_.wait(guard, [this] { return stopping_ || !pending_.empty(); });
                if (pending_.empty()) return;
                batch.swap(pending_);
            }
            // Requests nobody waits for any more (their wait ended, their
            // loop is gone) are not resolved.
            std::erase_if(batch, [](const Request& request) { return !isAwaited(request); });
            if (batch.empty()) continue;
            if (auto core = core_.lock()) {
                ++core->batches;
                core->resolveBatch(batch);
            } else {
                for (auto& request : batch)
                    complete(request, {std::nullopt, "resolver=deallocated", std::nullopt});
            }
        }
    }

    std::weak_ptr<Core> core_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Request> pending_;
    bool stopping_ = false;
    std::thread thread_;
};

SourceAppResolver::SourceAppResolver(SourceAppResolverSettings settings)
    : core_(std::make_shared<Core>(std::move(settings))) {
    // The installed applications are read now, before the first request
    // needs them (the shared index only once per process).
    core_->applications->refreshIfChanged();
    queue_ = std::make_unique<Queue>(core_);
}

SourceAppResolver::~SourceAppResolver() {
    // Work still waiting finds the resolver gone; the queue then ends.
    core_.reset();
    queue_.reset();
}

std::shared_ptr<SourceAppResolver> SourceAppResolver::shared() {
    static const auto* resolver =
        new std::shared_ptr<SourceAppResolver>(std::make_shared<SourceAppResolver>());
    return *resolver;
}

void SourceAppResolver::resolveAsync(std::optional<tcp::endpoint> peerAddress,
                                     std::optional<tcp::endpoint> proxyAddress,
                                     boost::asio::any_io_executor eventLoop, Completion completion) {
    if (!peerAddress) {
        completeNow(eventLoop, std::move(completion), {std::nullopt, "clientPort=missing", std::nullopt});
        return;
    }
    Request request{{}, {}, *peerAddress, std::move(proxyAddress), std::move(eventLoop), nullptr, 0, {}};
    request.key = SourceAppCache::cacheKey(
        request.peer.port(), request.proxy ? std::optional(request.proxy->port()) : std::nullopt);
    request.now = core_->now();
    if (auto hit = core_->cache.cachedAppName(request.key, request.now)) {
        completeNow(request.eventLoop, std::move(completion),
                    {std::move(hit->appName), core_->cache.cachedDiagnostics(request.key, request.now),
                     std::move(hit->executableName)});
        return;
    }
    auto& context = boost::asio::query(request.eventLoop, boost::asio::execution::context);
    request.loop = boost::asio::use_service<LoopCompletionService>(context).completions();
    {
        std::lock_guard guard(request.loop->lock);
        if (request.loop->shutDown) return;  // the loop is going away: nobody waits
        request.id = ++request.loop->nextId;
        request.loop->waiting.emplace(request.id, std::move(completion));
    }
    // Past its wait the request goes on unresolved; the queue's answer, if
    // it comes later, finds nobody waiting.
    const auto deadline =
        std::make_shared<boost::asio::steady_timer>(request.eventLoop, core_->settings.answerWait);
    request.deadline = deadline;
    deadline->async_wait(
        [loop = request.loop, id = request.id, deadline](const boost::system::error_code& ec) {
            if (ec) return;
            decltype(loop->waiting)::node_type waiting;
            {
                std::lock_guard guard(loop->lock);
                waiting = loop->waiting.extract(id);
            }
            if (waiting.empty()) return;
            std::move(waiting.mapped())(SourceAppResolution{std::nullopt, "resolver=timeout", std::nullopt});
        });
    auto loop = request.loop;
    const auto id = request.id;
    ++core_->queued;
    if (!queue_->submit(request, core_->settings.queueLimit)) {
        --core_->queued;
        decltype(loop->waiting)::node_type node;
        {
            std::lock_guard guard(loop->lock);
            node = loop->waiting.extract(id);
        }
        if (node.empty()) return;
        boost::asio::post(deadline->get_executor(), [waiting = std::move(node.mapped()), deadline]() mutable {
            deadline->cancel();
            std::move(waiting)(SourceAppResolution{std::nullopt, "resolver=busy", std::nullopt});
        });
    }
}

boost::asio::awaitable<SourceAppResolution> SourceAppResolver::resolve(
    std::optional<tcp::endpoint> peerAddress, std::optional<tcp::endpoint> proxyAddress) {
    auto executor = co_await boost::asio::this_coro::executor;
    // A cache hit needs no hop through the loop.
    if (peerAddress) {
        const auto key = SourceAppCache::cacheKey(
            peerAddress->port(), proxyAddress ? std::optional(proxyAddress->port()) : std::nullopt);
        const auto now = core_->now();
        if (auto hit = core_->cache.cachedAppName(key, now)) {
            co_return SourceAppResolution{std::move(hit->appName), core_->cache.cachedDiagnostics(key, now),
                                          std::move(hit->executableName)};
        }
    }
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                   void(SourceAppResolution)>(
        [this, executor, peerAddress, proxyAddress](auto handler) {
            resolveAsync(peerAddress, proxyAddress, executor, std::move(handler));
        },
        boost::asio::use_awaitable);
}

std::size_t SourceAppResolver::queuedResolutions() const {
    return core_->queued;
}

std::size_t SourceAppResolver::queueBatches() const {
    return core_->batches;
}

}  // namespace orlinth
