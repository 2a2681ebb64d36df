/*
 * Runs a proxy configuration script inside a Duktape heap and returns what its FindProxyForURL
 * answers. start builds the heap, registers the native functions, evaluates the helpers and then
 * the script; findProxy and evaluate reuse that heap under the mutex and call start again when it
 * is absent or a run was cut off. The Environment travels as the heap's user data, which is how
 * the native callbacks and the deadline check reach the options and the time limit. Each run sets
 * the deadline just before entering the engine and clears it right after, so the check acts only
 * during that run.
 */
#include "services/upstream/PacScript.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>

#include <cstring>

#include "duktape.h"

namespace orlinth {

// The heap holds a raw pointer to this object, so it must stay at the same address and outlive the
// heap. PacScript owns it through a unique_ptr and destroys the heap first.
struct PacScript::Environment {
    Options options;
    // While set, the engine gives up once the time is past.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Also tells a timeout from an ordinary script error after the engine returns, so it has to be
    // cleared before each run.
    bool deadlinePassed = false;
};

}  // namespace orlinth

// Called by the engine while a script runs (compiled in with
// DUK_USE_EXEC_TIMEOUT_CHECK): true ends the running code with an error
// that the script cannot catch for good (every later check is true too).
extern "C" duk_bool_t orlinth_pac_deadline_passed(void* udata) {
    auto* environment = static_cast<orlinth::PacScript::Environment*>(udata);
    // With no deadline set nothing is cut off, as while start evaluates the helper source.
    if (!environment || !environment->deadline) return 0;
    if (environment->deadlinePassed || std::chrono::steady_clock::now() >= *environment->deadline) {
        environment->deadlinePassed = true;
        return 1;
    }
    return 0;
}

namespace orlinth {
namespace {

// Duktape hands back the user data given to duk_create_heap together with the allocator functions,
// so no global variable is needed to find the options.
PacScript::Environment* environmentOf(duk_context* context) {
    duk_memory_functions functions;
    duk_get_memory_functions(context, &functions);
    return static_cast<PacScript::Environment*>(functions.udata);
}

// Takes the first IPv4 result. A name that has only IPv6 addresses counts as unknown, since the
// helpers compute with dotted IPv4 text.
std::optional<std::string> systemResolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
    char text[INET_ADDRSTRLEN] = {};
    auto* address = reinterpret_cast<sockaddr_in*>(found->ai_addr);
    // address points into the list that getaddrinfo allocated, so it is converted to text before
    // the list is freed.
    bool ok = ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr;
    ::freeaddrinfo(found);
    if (!ok) return std::nullopt;
    return std::string(text);
}

std::string systemOwnAddress() {
    ifaddrs* interfaces = nullptr;
    std::string result = "127.0.0.1";
    if (::getifaddrs(&interfaces) != 0) return result;
    for (auto* entry = interfaces; entry; entry = entry->ifa_next) {
        // An interface may have no address at all, so the pointer is tested before its family is
        // read.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text,
                        sizeof text)) {
            result = text;
            break;
        }
    }
    ::freeifaddrs(interfaces);
    return result;
}

// dnsResolve(host): the IPv4 address as text, or null.
duk_ret_t dnsResolve(duk_context* context) {
    // The function is registered with one argument, so a call without any sees undefined, which
    // becomes the text "undefined" and is looked up like a name.
    std::string host = duk_safe_to_string(context, 0);
    in_addr literal{};
    std::optional<std::string> address;
    // An IPv4 literal is its own answer and skips even the resolver from the options. An empty
    // host leaves address unset and gives null.
    if (::inet_pton(AF_INET, host.c_str(), &literal) == 1) {
        address = host;
    } else if (!host.empty()) {
        auto* environment = environmentOf(context);
        address = environment && environment->options.resolve ? environment->options.resolve(host)
                                                              : systemResolve(host);
    }
    if (address) {
        duk_push_string(context, address->c_str());
    } else {
        duk_push_null(context);
    }
    return 1;
}

// Asked anew on each call, so a change of network shows without reloading the script.
duk_ret_t myIpAddress(duk_context* context) {
    auto* environment = environmentOf(context);
    std::string address = environment && environment->options.ownAddress ? environment->options.ownAddress()
                                                                         : systemOwnAddress();
    duk_push_string(context, address.c_str());
    return 1;
}

// __pacNow(): a Date of the current time (or of the clock the options give).
duk_ret_t pacNow(duk_context* context) {
    auto* environment = environmentOf(context);
    double milliseconds = environment && environment->options.now
                              ? static_cast<double>(environment->options.now())
                              : static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        std::chrono::system_clock::now().time_since_epoch())
                                                        .count());
    // duk_new expects the constructor below its arguments; it replaces both with the new Date,
    // which is the value returned.
    duk_get_global_string(context, "Date");
    duk_push_number(context, milliseconds);
    duk_new(context, 1);
    return 1;
}

// The error on top of the stack as text (without its stack trace).
std::string errorText(duk_context* context) {
    // Each property is pushed above the error and popped again, so the error is back on top for
    // the next read and is left for the caller to remove. A script can throw any value: a thrown
    // string comes back as it is, an Error as "name: message".
    if (duk_is_error(context, -1)) {
        duk_get_prop_string(context, -1, "message");
        std::string message = duk_safe_to_string(context, -1);
        duk_pop(context);
        duk_get_prop_string(context, -1, "name");
        std::string name = duk_safe_to_string(context, -1);
        duk_pop(context);
        return name + ": " + message;
    }
    return duk_safe_to_string(context, -1);
}

}  // namespace

PacScript::PacScript(std::string source, Options options)
    : source_(std::move(source)), environment_(std::make_unique<Environment>()) {
    environment_->options = std::move(options);
}

// Destroying the heap can run script finalizers that call back into the Environment, so it happens
// here, before the members are destroyed.
PacScript::~PacScript() {
    stop();
}

Result<std::unique_ptr<PacScript>, PacScriptError> PacScript::load(std::string source, Options options) {
    // The constructor is private, so std::make_unique cannot be used. If start fails, the
    // unique_ptr destroys the half-made object.
    std::unique_ptr<PacScript> script(new PacScript(std::move(source), std::move(options)));
    if (auto error = script->start()) return PacScriptError{*error};
    return script;
}

// Can be called repeatedly: the null context_ prevents a second destroy and tells findProxy and
// evaluate to start afresh.
void PacScript::stop() {
    if (context_) duk_destroy_heap(static_cast<duk_context*>(context_));
    context_ = nullptr;
}

// Gives nothing on success, else the error text with the heap already destroyed. Callers hold the
// mutex, except load, whose object no other thread can know yet.
std::optional<std::string> PacScript::start() {
    stop();
    environment_->deadline.reset();
    environment_->deadlinePassed = false;
    auto* context = duk_create_heap(nullptr, nullptr, nullptr, environment_.get(), nullptr);
    if (!context) return std::string("无法创建脚本引擎");
    context_ = context;
    duk_push_c_function(context, dnsResolve, 1);
    duk_put_global_string(context, "dnsResolve");
    duk_push_c_function(context, myIpAddress, 0);
    duk_put_global_string(context, "myIpAddress");
    duk_push_c_function(context, pacNow, 0);
    duk_put_global_string(context, "__pacNow");
    auto helpers = helperSource();
    // The protected call leaves exactly one value, a result or an error. The error text is copied
    // out before stop, because its string lives in the heap.
    if (duk_peval_lstring(context, helpers.data(), helpers.size()) != 0) {
        std::string error = "辅助函数无法加载：" + errorText(context);
        stop();
        return error;
    }
    duk_pop(context);
    // One deadline spans compiling and running the top level, so the two share the time limit
    // instead of getting it twice.
    environment_->deadline = std::chrono::steady_clock::now() + environment_->options.timeLimit;
    // The script as a program: a syntax error or a top level that throws or
    // runs too long makes it unusable.
    duk_push_string(context, "pac");
    // Compiling consumes the file name and leaves a function or an error; the call replaces the
    // function with its result or an error. Either way one value remains, and a failed compile
    // skips the call.
    bool failed = duk_pcompile_lstring_filename(context, 0, source_.data(), source_.size()) != 0 ||
                  duk_pcall(context, 0) != 0;
    bool timedOut = environment_->deadlinePassed;
    environment_->deadline.reset();
    if (failed) {
        std::string error = timedOut ? "脚本运行超时" : errorText(context);
        stop();
        return error;
    }
    duk_pop(context);
    // A name the script never defined is read as undefined, so the one test covers both a missing
    // function and a global of another type.
    duk_get_global_string(context, "FindProxyForURL");
    bool isFunction = duk_is_function(context, -1);
    duk_pop(context);
    if (!isFunction) {
        stop();
        return std::string("脚本没有定义 FindProxyForURL 函数");
    }
    // Reached only on success. After a failure context_ is null, so the next call tries again
    // whatever this flag says.
    restartNeeded_ = false;
    return std::nullopt;
}

Result<std::string, PacScriptError> PacScript::findProxy(std::string_view url, std::string_view host) {
    std::lock_guard lock(mutex_);
    // Normally the heap from the last call is reused, so global variables the script has set
    // persist from call to call.
    if (restartNeeded_ || !context_)
        if (auto error = start()) return PacScriptError{*error};
    auto* context = static_cast<duk_context*>(context_);
    duk_get_global_string(context, "FindProxyForURL");
    // Lengths are passed along because a string_view need not end in a zero byte.
    duk_push_lstring(context, url.data(), url.size());
    duk_push_lstring(context, host.data(), host.size());
    environment_->deadlinePassed = false;
    environment_->deadline = std::chrono::steady_clock::now() + environment_->options.timeLimit;
    // The call consumes the function and both arguments and leaves one value, which the single pop
    // below removes on every path.
    bool failed = duk_pcall(context, 2) != 0;
    bool timedOut = environment_->deadlinePassed;
    environment_->deadline.reset();
    std::optional<std::string> error;
    std::string answer;
    // Tested before failed, so a script that caught the timeout error and still returned something
    // is reported as timed out.
    if (timedOut) {
        error =
            "FindProxyForURL 运行超时（" + std::to_string(environment_->options.timeLimit.count()) + " ms）";
    } else if (failed) {
        error = "FindProxyForURL 出错：" + errorText(context);
    } else if (!duk_is_string(context, -1)) {
        error = "FindProxyForURL 没有返回字符串";
    } else {
        // The characters belong to the engine, so they are copied before the value is popped.
        answer = duk_get_string(context, -1);
    }
    duk_pop(context);
    // Code that was cut off may have left the script's state half-changed.
    if (timedOut) restartNeeded_ = true;
    if (error) return PacScriptError{*error};
    return answer;
}

// Unlike findProxy it accepts a result of any type and converts it, so "1 + 1" gives "2". It runs
// in the same heap, so an expression that assigns a global affects later findProxy calls.
Result<std::string, PacScriptError> PacScript::evaluate(std::string_view expression) {
    std::lock_guard lock(mutex_);
    if (restartNeeded_ || !context_)
        if (auto error = start()) return PacScriptError{*error};
    auto* context = static_cast<duk_context*>(context_);
    environment_->deadlinePassed = false;
    environment_->deadline = std::chrono::steady_clock::now() + environment_->options.timeLimit;
    bool failed = duk_peval_lstring(context, expression.data(), expression.size()) != 0;
    bool timedOut = environment_->deadlinePassed;
    environment_->deadline.reset();
    std::string text = failed ? (timedOut ? std::string("超时") : errorText(context))
                              : std::string(duk_safe_to_string(context, -1));
    duk_pop(context);
    if (timedOut) restartNeeded_ = true;
    if (failed) return PacScriptError{text};
    return text;
}

}  // namespace orlinth
