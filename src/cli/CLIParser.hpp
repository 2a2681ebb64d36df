#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orlinth {

// The command line split into positionals, options with a value and flags.
struct ParsedArguments {
    std::vector<std::string> positionals;
    std::map<std::string, std::string> options;  // a later occurrence replaces an earlier one
    std::set<std::string> flags;
    // The name of every option and flag in the order given, repeats included.
    std::vector<std::string> names;

    bool hasFlag(const std::string& name) const { return flags.contains(name); }
    std::optional<std::string> option(const std::string& name) const;
    // The option's value; a missing or empty value is `invalidArgument`
    // "缺少参数 --<name>。" (a value of only spaces counts as given).
    std::string require(const std::string& name) const;
};

namespace CLIParser {

// Left to right: a word not starting with "--" is a positional; "--name=value"
// is an option (the value may be empty); "--name" followed by a word that does
// not start with "--" takes that word as its value; otherwise it is a flag. A
// bare "--" is `invalidArgument` "参数格式无效：--。".
ParsedArguments parse(const std::vector<std::string>& arguments);

}  // namespace CLIParser

}  // namespace orlinth
