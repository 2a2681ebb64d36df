#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/Result.hpp"

namespace orlinth {

// Why a script cannot be loaded or gave no answer.
struct PacScriptError {
    std::string description;
};

// A proxy auto-configuration script, run on an embedded JavaScript engine
// with the standard helper functions (isPlainHostName, dnsDomainIs,
// localHostOrDomainIs, isResolvable, isInNet, dnsResolve, myIpAddress,
// dnsDomainLevels, shExpMatch, weekdayRange, dateRange, timeRange).
//
// Loading and each call of FindProxyForURL are bounded in time: a script that
// runs longer is cut off (the engine checks a deadline while it runs) and the
// call fails. A script that was cut off is loaded afresh before the next call,
// so nothing it left half-done carries over. Name lookups inside the helpers
// (dnsResolve, isResolvable, isInNet with a name) go to the system resolver
// and are not covered by the bound.
//
// Safe to call from several threads; calls run one at a time.
class PacScript {
public:
    struct Options {
        // How long loading the script, or one FindProxyForURL call, may run.
        std::chrono::milliseconds timeLimit{1000};
        // The clock the date and time helpers read (milliseconds since the
        // epoch); absent: the real time.
        std::function<std::int64_t()> now;
        // What dnsResolve answers for a name (an IPv4 address text, nothing
        // when unknown); absent: the system resolver. IP literals are always
        // answered without a lookup.
        std::function<std::optional<std::string>(const std::string&)> resolve;
        // What myIpAddress answers; absent: the first IPv4 address of an
        // interface that is up and not loopback, else "127.0.0.1".
        std::function<std::string()> ownAddress;
    };

    // Compiles and runs the script's top level. Error: why it cannot be used.
    static Result<std::unique_ptr<PacScript>, PacScriptError> load(std::string source, Options options);
    static Result<std::unique_ptr<PacScript>, PacScriptError> load(std::string source) {
        return load(std::move(source), Options{});
    }

    ~PacScript();
    PacScript(const PacScript&) = delete;
    PacScript& operator=(const PacScript&) = delete;

    // FindProxyForURL(url, host): the text it returned, or why there is none
    // (an exception, the time limit, not a string).
    Result<std::string, PacScriptError> findProxy(std::string_view url, std::string_view host);

    // Evaluates an expression in the script's environment (tests of the
    // helper functions): its value as a string.
    Result<std::string, PacScriptError> evaluate(std::string_view expression);

    // The helper functions' JavaScript source.
    static std::string_view helperSource();

    // The engine's view of time and names, reached from its callbacks.
    struct Environment;

private:
    PacScript(std::string source, Options options);
    std::optional<std::string> start();
    void stop();

    std::string source_;
    std::unique_ptr<Environment> environment_;
    std::mutex mutex_;
    void* context_ = nullptr;
    bool restartNeeded_ = false;
};

}  // namespace orlinth
