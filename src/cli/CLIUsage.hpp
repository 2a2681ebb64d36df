#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/JSON.hpp"

// The command manifest this program was built with, read for what a person
// or an agent is told about the commands: which options each one accepts,
// the closest known option to a mistyped one, and the plain-text usage that
// `--help` prints. The manifest is compiled in, so none of this depends on
// finding the resource files at run time.
namespace orlinth::CLIUsage {

// The built-in manifest, parsed once.
const JSON& builtInManifest();

// The manifest command whose argv after the tool's name equals `words`
// ({"forward", "add"}, {"version"}); null when there is none.
const JSON* findCommand(const JSON& manifest, const std::vector<std::string>& words);

// The option names (without "--") that `command` accepts: its own arguments,
// then the global ones, in manifest order.
std::vector<std::string> acceptedOptions(const JSON& manifest, const JSON& command);

// The candidate a mistyped `name` most likely meant: letter case ignored, at
// most one edit away (two for names of five or more letters; swapping two
// neighbours is one edit), else a candidate that begins with the name or that
// the name begins with. Ties go to the earlier candidate. None when no
// candidate is close.
std::optional<std::string> closestOption(std::string_view name, const std::vector<std::string>& candidates);

// The command's words and its arguments: "orlinthctl forward add --match
// <string> [--methods <string>] [--disabled]" (optional ones in brackets).
std::string synopsis(const JSON& command);

// The usage of one command: synopsis, description, every option with what it
// takes, the global options and the examples.
std::string commandHelp(const JSON& manifest, const JSON& command);
// The subcommands of a command word, each with its synopsis and description.
std::string groupHelp(const JSON& manifest, std::string_view commandWord);
// Every command's synopsis and the global options.
std::string overview(const JSON& manifest);

}  // namespace orlinth::CLIUsage
