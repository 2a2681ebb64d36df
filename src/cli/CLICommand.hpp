#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/CLIParser.hpp"
#include "cli/CLIPrinter.hpp"
#include "core/model/Uuid.hpp"

namespace orlinth {

class OrlinthConfigurationRepository;
struct OrlinthConfigurationSnapshot;

// The command dispatcher: one command per process, printed through
// `CLIPrinter`. Every failure is thrown (a `CLIError`, or a
// `CLIPassedOnError` carrying a lower layer's description) and printed once by
// the entry point.
class CLICommand {
public:
    // `invocationPath` is the program's first process argument.
    CLICommand(OrlinthConfigurationRepository& repository, std::string invocationPath);

    void run(const std::vector<std::string>& arguments);

    // The positional at `index`; "缺少<label>。" when there are fewer.
    std::string positional(std::size_t index, std::string_view label) const;

    // The invocation path made absolute and normalized, symbolic links not
    // resolved; a bare command name is looked up in PATH first.
    std::filesystem::path currentExecutableURL() const;

    // The helper program that carries out the `cert` commands: next to the
    // real executable (build tree), else in <prefix>/libexec/orlinth; empty
    // when neither exists.
    static std::filesystem::path certificateHelper();

private:
    // Refuses every option the command of the positionals does not accept
    // (its manifest arguments and the global ones), naming the closest
    // accepted one; nothing has been read or changed at that point. A
    // missing or unknown subcommand is left to the command to report.
    void refuseUnknownOptions() const;
    // Whether --help or -h asks for usage instead of running the command.
    bool wantsUsage() const;
    // The plain-text usage of the command the positionals name.
    void usage();
    void help();
    void config();
    void forward();
    void header();
    void cors();
    void mock();
    void mapLocal();
    void throttle();
    void sourceApps();
    void printVersion();
    void doctor();
    void ai();
    void app();
    void cli();
    void cert();
    void traffic();
    void explain();
    void upstream();
    void interceptPorts();
    void upstreamCA();
    void importRules();

    // Applies `change` to the configuration as stored at this moment and
    // saves the result with notification, as one transaction of the
    // repository (`change` may throw to abandon it: nothing is written).
    // Validation errors become `CLIError::validation`.
    void save(const std::function<void(OrlinthConfigurationSnapshot&)>& change);
    static Uuid uuid(const std::string& text);
    [[noreturn]] static void unknownSubcommand(std::string_view command, std::string_view subcommand);
    // `remove`, `enable` and `disable` of the rule given by --id in the list
    // `list` of the stored snapshot, saved and reported as
    // "<kind> 规则已删除/已更新"; false when the subcommand is none of them.
    template <class Rule>
    bool editByIdentifier(std::vector<Rule> OrlinthConfigurationSnapshot::*list,
                          const std::string& subcommand, const std::string& kind);
    template <class T>
    void printSuccess(const T& data, const std::optional<std::string>& message) const {
        CLIPrinter::printSuccess(data, message, pretty_, human_);
    }

    OrlinthConfigurationRepository& repository_;
    std::string invocationPath_;
    std::vector<std::string> rawArguments_;
    ParsedArguments arguments_;
    bool pretty_ = false;
    bool human_ = false;
};

}  // namespace orlinth
