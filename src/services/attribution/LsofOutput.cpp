/*
 * Finds the owner of a connection by running lsof and reading its field output. Each run() builds
 * the arguments, starts the program with a timeout, parses the text into pairs of process and
 * connection name, and picks the pair that fits the ports. A batch shares one lsof run, after
 * which the records are sorted out per connection. A finding holds either an owner or a short text
 * saying why there is none.
 */
#include "services/attribution/LsofOutput.hpp"

#include <charconv>

#include <unistd.h>

#include <cstdlib>

#include "core/model/Text.hpp"
#include "core/platform/ChildProcess.hpp"

namespace orlinth::LsofOutput {

// Host and port names are switched off because the matching below compares port digits, and the
// command name is asked for in full. The last argument selects the line types that
// connectionOwners() reads.
std::vector<std::string> arguments(std::uint16_t clientPort) {
    return {"-nP", "+c", "0", "-iTCP:" + std::to_string(clientPort), "-sTCP:ESTABLISHED", "-Fpcn"};
}

// Joins the ports with commas, so 50000 and 50001 become "-iTCP:50000,50001" and one run serves
// both.
std::vector<std::string> arguments(const std::vector<std::uint16_t>& clientPorts) {
    std::string ports;
    for (auto port : clientPorts) ports += (ports.empty() ? "" : ",") + std::to_string(port);
    return {"-nP", "+c", "0", "-iTCP:" + ports, "-sTCP:ESTABLISHED", "-Fpcn"};
}

namespace {

std::optional<std::int32_t> parsePid(std::string_view value) {
    // from_chars() refuses a plus sign, so one is removed by hand: "+12" gives 12, "++12" gives
    // none.
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty() || value.front() == '+') return std::nullopt;
    std::int32_t pid = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), pid);
    if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return pid;
}

}  // namespace

// Each line starts with a letter for its type. A 'p' line opens a process, and the 'c' and 'n'
// lines after it belong to that process until the next 'p'. So "p412", "cfirefox" and two 'n'
// lines give two records, both for 412.
std::vector<Record> connectionOwners(std::string_view output) {
    std::vector<Record> records;
    std::optional<ConnectionOwner> current;
    for (const auto& line : text::splitLinesDroppingEmpty(output)) {
        if (line.empty()) continue;
        std::string_view value = std::string_view(line).substr(1);
        switch (line.front()) {
            case 'p':
                if (auto pid = parsePid(value)) {
                    current = ConnectionOwner{*pid, {}};
                } else {
                    // Forgetting the previous process keeps the lines after an unreadable ID from
                    // being credited to it.
                    current.reset();
                }
                break;
            case 'c':
                if (current) current->command = std::string(value);
                break;
            case 'n':
                if (current) records.emplace_back(*current, std::string(value));
                break;
            default:
                break;
        }
    }
    return records;
}

bool endpoint(std::string_view text, std::uint16_t port) {
    std::string trimmedText = text::trimmed(text);
    std::string digits = std::to_string(port);
    return trimmedText.ends_with(":" + digits) || trimmedText.ends_with("." + digits);
}

std::optional<ConnectionOwner> matchingOwner(const std::vector<Record>& records, std::uint16_t clientPort,
                                             std::optional<std::uint16_t> proxyPort) {
    for (const auto& [owner, name] : records) {
        auto arrow = name.find("->");
        if (arrow == std::string::npos || name.find("->", arrow + 2) != std::string::npos) continue;
        if (!endpoint(std::string_view(name).substr(0, arrow), clientPort)) continue;
        if (!proxyPort || endpoint(std::string_view(name).substr(arrow + 2), *proxyPort)) return owner;
    }
    const std::string client = std::to_string(clientPort);
    const std::string proxy = proxyPort ? std::to_string(*proxyPort) : std::string();
    // The second pass accepts the port digits anywhere in the name and in either direction. Since
    // that also fits the proxy's end, commands containing "orlinth" are left out here.
    for (const auto& [owner, name] : records) {
        if (text::asciiLowercased(owner.command).find("orlinth") != std::string::npos) continue;
        if (name.find(client) == std::string::npos) continue;
        if (proxyPort && name.find(proxy) == std::string::npos) continue;
        return owner;
    }
    return std::nullopt;
}

std::filesystem::path defaultProgram() {
    if (const char* path = std::getenv("PATH")) {
        std::string_view rest = path;
        while (!rest.empty()) {
            auto colon = rest.find(':');
            std::string_view directory = rest.substr(0, colon);
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
            // Empty and relative entries would depend on the current folder, so they are passed
            // over.
            if (directory.empty() || directory.front() != '/') continue;
            auto candidate = std::filesystem::path(directory) / "lsof";
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
    }
    // Returned without a check; if nothing is there, the launch itself has to report it.
    return "/usr/bin/lsof";
}

Finding run(const std::filesystem::path& program, std::chrono::milliseconds timeout, std::uint16_t clientPort,
            std::optional<std::uint16_t> proxyPort) {
    ProcessOptions options;
    options.timeout = timeout;
    auto result = runProcess(program.string(), arguments(clientPort), options);
    if (!result.launched) return {std::nullopt, "lsof=runFailed"};
    // A run cut off by the timeout must not pass for a success, so status 0 becomes 128 + 9 = 137
    // and is reported as "lsof=exit137".
    if (result.timedOut && result.exitStatus == 0) result.exitStatus = 128 + 9;
    if (result.exitStatus != 0) return {std::nullopt, "lsof=exit" + std::to_string(result.exitStatus)};
    std::string_view output = result.standardOutput;
    // Output that is not valid UTF-8 is dropped as a whole, which ends as a miss with records=0.
    if (text::validUTF8(output) != output) output = {};
    auto records = connectionOwners(output);
    if (auto owner = matchingOwner(records, clientPort, proxyPort)) return {std::move(owner), {}};
    return {std::nullopt, "lsof=miss,records=" + std::to_string(records.size())};
}

// Gives one finding per connection, in the same order. A single connection takes the simpler path
// above, where any status other than 0 is a failure.
std::vector<Finding> run(const std::filesystem::path& program, std::chrono::milliseconds timeout,
                         const std::vector<Connection>& connections) {
    if (connections.empty()) return {};
    if (connections.size() == 1)
        return {run(program, timeout, connections.front().clientPort, connections.front().proxyPort)};
    std::vector<std::uint16_t> ports;
    for (const auto& connection : connections) ports.push_back(connection.clientPort);
    ProcessOptions options;
    options.timeout = timeout;
    auto result = runProcess(program.string(), arguments(ports), options);
    if (!result.launched) return std::vector<Finding>(connections.size(), {std::nullopt, "lsof=runFailed"});
    if (result.timedOut && result.exitStatus == 0) result.exitStatus = 128 + 9;
    const auto failed = "lsof=exit" + std::to_string(result.exitStatus);
    // Status 1 also says that some of the ports had no connection; the
    // output still answers the others. Any other failure answers none.
    std::string_view output = result.standardOutput;
    if ((result.exitStatus != 0 && result.exitStatus != 1) || text::validUTF8(output) != output) output = {};
    const auto records = connectionOwners(output);
    std::vector<Finding> findings;
    for (const auto& connection : connections) {
        // Each connection sees only the records with its port at one end. The loose pass of
        // matchingOwner() searches for bare digits, so without this filter a record of port 50001
        // could answer a query for port 5000.
        std::vector<Record> own;
        for (const auto& record : records) {
            const std::string_view name = record.second;
            const auto arrow = name.find("->");
            if (endpoint(name.substr(0, arrow), connection.clientPort) ||
                (arrow != std::string_view::npos && endpoint(name.substr(arrow + 2), connection.clientPort)))
                own.push_back(record);
        }
        // With no record of its own, a connection reports the exit status if there was a failure,
        // and a miss only after status 0.
        if (own.empty() && result.exitStatus != 0) {
            findings.push_back({std::nullopt, failed});
        } else if (auto owner = matchingOwner(own, connection.clientPort, connection.proxyPort)) {
            findings.push_back({std::move(owner), {}});
        } else {
            findings.push_back({std::nullopt, "lsof=miss,records=" + std::to_string(own.size())});
        }
    }
    return findings;
}

}  // namespace orlinth::LsofOutput
