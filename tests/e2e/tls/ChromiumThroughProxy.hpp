#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>
#include <nlohmann/json.hpp>

// Headless Chromium through `orlinth --headless`: the support code of the
// end-to-end interception tests.
namespace orlinth::test {

// `orlinth --headless --port 0` with this process's environment; its event
// lines are collected as they come. Stopped with SIGTERM at the end.
class HeadlessProxy {
public:
    HeadlessProxy();
    ~HeadlessProxy();
    HeadlessProxy(const HeadlessProxy&) = delete;
    HeadlessProxy& operator=(const HeadlessProxy&) = delete;

    // The next event line, as JSON; null when none came within `limit`.
    nlohmann::json nextEvent(std::chrono::seconds limit = std::chrono::seconds(60));
    // Events until one of `name` arrives (included); empty when none did.
    std::vector<nlohmann::json> eventsUntil(const std::string& name);

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string buffer_;
};

// The arguments of a headless Chromium that loads `url` through the proxy at
// `proxyPort` with its own profile folder and prints the page's DOM; nothing
// of its own goes out (no QUIC, no background networking, no updates).
std::vector<std::string> headlessChromiumArguments(const std::filesystem::path& userDataDirectory,
                                                   int proxyPort, const std::string& url);

}  // namespace orlinth::test
