/*
 * Keeps the policy in force and the loaded script, and answers routing questions from them while
 * they may be replaced. A refresh gathers the inputs, chooses a policy, fetches and loads the
 * script if needed, and then puts the results in place; route takes the current policy and asks
 * the script only through decideRoute. One mutex guards the policy, the script, its error and the
 * cached answers. It is not held while fetching, while running the script or while calling
 * onFailure, so slow work does not block other requests.
 */
#include "services/upstream/UpstreamRouter.hpp"

#include "services/upstream/DesktopUpstreamSources.hpp"
#include "services/upstream/PacFetcher.hpp"

namespace orlinth {
namespace {

constexpr std::size_t maximumCachedAnswers = 1024;

// What the script is given: for https only scheme, host and port (the path is
// the user's business, and a tunnel has none).
std::string scriptURL(const RouteTarget& target) {
    if (target.scheme != "http") {
        bool ipv6 = target.host.find(':') != std::string::npos;
        std::string host = ipv6 ? "[" + target.host + "]" : target.host;
        return target.scheme + "://" + host + (target.port == 443 ? "" : ":" + std::to_string(target.port)) +
               "/";
    }
    return target.url;
}

}  // namespace

UpstreamRouter::UpstreamRouter(Options options, std::shared_ptr<PreferenceStore> defaults,
                               UpstreamSettingsStore store)
    : options_(std::move(options)), defaults_(std::move(defaults)), store_(std::move(store)) {}

UpstreamRouter::~UpstreamRouter() = default;

void UpstreamRouter::refresh(bool refetchScript) {
    std::string loadError;
    auto inputs = DesktopUpstreamSources::gather(store_, *defaults_, options_.listenPort,
                                                 options_.consultEnvironment, &loadError);
    // An unreadable explicit setting is reported, but the refresh goes on with whatever else was
    // gathered.
    if (!loadError.empty()) reportFailure(loadError);
    refresh(inputs, refetchScript);
}

void UpstreamRouter::refresh(const UpstreamInputs& inputs, bool refetchScript) {
    auto policy = choosePolicy(inputs);
    // A copy, because `policy` is moved away below before the address is stored.
    std::string url = policy.kind == UpstreamPolicy::Kind::desktopAutomatic ? policy.pacURL : std::string();
    bool fetch = false;
    {
        std::lock_guard lock(mutex_);
        // A script that failed counts as known too, since its address is recorded with the error.
        // It is tried again only when `refetchScript` is set or the address changes.
        fetch = !url.empty() && (refetchScript || url != scriptURL_);
        if (url.empty()) {
            script_.reset();
            scriptURL_.clear();
            scriptError_.clear();
        }
    }
    std::shared_ptr<PacScript> script;
    std::string error;
    if (fetch) {
        auto source = PacFetcher::fetch(url, options_.pacFetchTimeout);
        if (!source) {
            error = source.error().description;
        } else {
            auto loaded = PacScript::load(std::move(source.value()), [&] {
                auto scriptOptions = options_.scriptOptions;
                scriptOptions.timeLimit = options_.pacTimeLimit;
                return scriptOptions;
            }());
            if (loaded) {
                script = std::move(loaded.value());
            } else {
                error = "自动配置脚本无法加载：" + loaded.error().description;
            }
        }
    }
    {
        std::lock_guard lock(mutex_);
        // With an equal policy and no new script the cached answers are still good and are kept.
        if (!(policy == *policy_)) answers_.clear();
        // Replaces the object instead of changing it, so a route() call that holds the old policy
        // can finish with it.
        policy_ = std::make_shared<const UpstreamPolicy>(std::move(policy));
        if (!fetch) return;
        answers_.clear();
        // Null after a failed fetch or load: the former script is dropped, and requests go direct
        // with `scriptError_` as the explanation.
        script_ = std::move(script);
        scriptURL_ = url;
        scriptError_ = error;
        // A script that cannot be used is told at once; one that fails when
        // it runs, at its first failure.
        failureReported_ = !error.empty();
    }
    // Called without the lock, as the callback may well call policy(), which would deadlock on
    // this mutex.
    if (!error.empty()) reportFailure(error + "，请求将直接连接到目标服务器。");
}

bool UpstreamRouter::desktopSettingsChanged() {
    std::string loadError;
    auto inputs = DesktopUpstreamSources::gather(store_, *defaults_, options_.listenPort,
                                                 options_.consultEnvironment, &loadError);
    {
        std::lock_guard lock(mutex_);
        // The comparison covers the notes as well, so a change in what was passed over also counts
        // as a change.
        if (choosePolicy(inputs) == *policy_) return false;
    }
    if (!loadError.empty()) reportFailure(loadError);
    refresh(inputs, /*refetchScript=*/true);
    return true;
}

UpstreamPolicy UpstreamRouter::policy() const {
    std::lock_guard lock(mutex_);
    return *policy_;
}

void UpstreamRouter::reportFailure(const std::string& text) {
    if (options_.onFailure) options_.onFailure(text);
}

// Looks in the cache, runs the script on a miss and stores the outcome, taking the lock twice with
// the run in between. Two threads missing on the same key may therefore both run the script, and
// the later answer stays.
PacAnswer UpstreamRouter::answerFromScript(const RouteTarget& target) {
    // The script is asked with the whole URL, and its answer may depend on
    // the path: answers are kept per URL.
    std::string key =
        target.scheme + "://" + target.host + ":" + std::to_string(target.port) + " " + target.url;
    std::shared_ptr<PacScript> script;
    std::string failure;
    {
        std::lock_guard lock(mutex_);
        auto now = std::chrono::steady_clock::now();
        if (auto found = answers_.find(key); found != answers_.end() && found->second.expires > now)
            return found->second.answer;
        // The copied pointer keeps the script alive if a refresh replaces it during the run.
        script = script_;
        if (!script) failure = scriptError_.empty() ? std::string("自动配置脚本不可用") : scriptError_;
    }
    PacAnswer answer;
    if (script) {
        auto text = script->findProxy(scriptURL(target), target.host);
        if (text) {
            answer = PacAnswer::parse(text.value());
        } else {
            failure = "自动配置脚本运行失败：" + text.error().description;
        }
    }
    bool report = false;
    {
        std::lock_guard lock(mutex_);
        if (!failure.empty()) {
            // The failure is cached like an answer, so a broken script is not run again for this
            // URL until the entry expires.
            answer = PacAnswer{{RouteStep{}}, {failure + "，改为直接连接"}, true};
            // Read and set under the lock, so of several requests failing at once just one
            // reports.
            report = !failureReported_;
            failureReported_ = true;
        }
        // Expired entries are not removed one by one; at 1024 the whole map is emptied, which
        // costs no more than running the script again.
        if (answers_.size() >= maximumCachedAnswers) answers_.clear();
        answers_[key] = CachedAnswer{answer, std::chrono::steady_clock::now() + options_.pacAnswerLifetime};
    }
    if (report) reportFailure(failure + "，请求将直接连接到目标服务器。");
    return answer;
}

UpstreamRoute UpstreamRouter::route(const RouteTarget& target) {
    std::shared_ptr<const UpstreamPolicy> policy;
    {
        std::lock_guard lock(mutex_);
        policy = policy_;
    }
    // The lock must be released by now, because answerFromScript, called through the lambda, takes
    // the same non-recursive mutex.
    return decideRoute(target, *policy, options_.listenPort,
                       [this](const RouteTarget& target) { return answerFromScript(target); });
}

}  // namespace orlinth
