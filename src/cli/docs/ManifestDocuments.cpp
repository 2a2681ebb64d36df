// Writes the documents that are generated from the command manifest at build
// time, so that they list exactly the commands and options the tool accepts:
//   orlinthctl-docs man <manifest> <version> <output>         the orlinthctl(1) page
//   orlinthctl-docs completion <manifest> <output>            the bash completion
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/CLIUsage.hpp"
#include "core/model/JSON.hpp"

namespace {

using orlinth::JSON;

// Text safe inside a roff line: backslashes escaped, hyphens as minus signs
// (options are typed with them), a control character at the start defused.
std::string roff(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

std::vector<std::string> words(const JSON& command) {
    std::vector<std::string> result;
    for (std::size_t i = 1; i < command["argv"].size(); ++i) result.push_back(command["argv"][i]);
    return result;
}

std::string joinedWords(const JSON& command) {
    std::string text;
    for (const auto& word : words(command)) text += (text.empty() ? "" : " ") + word;
    return text;
}

void describeArgument(std::ostream& out, const JSON& argument) {
    out << ".TP\n\\fB" << roff(argument["flag"].get<std::string>()) << "\\fR";
    if (argument.value("type", "") != "boolean") {
        std::string placeholder = argument.value("type", "value");
        if (argument.contains("values")) {
            placeholder.clear();
            for (const auto& value : argument["values"])
                placeholder += (placeholder.empty() ? "" : "|") + value.get<std::string>();
        }
        out << " \\fI" << roff(placeholder) << "\\fR";
    }
    out << "\n";
    std::vector<std::string> parts;
    if (argument.value("required", false)) parts.push_back("Required.");
    if (argument.contains("validation")) parts.push_back(argument["validation"].get<std::string>() + ".");
    if (argument.contains("min") || argument.contains("max"))
        parts.push_back("Range " + (argument.contains("min") ? argument["min"].dump() : std::string()) +
                        " to " + (argument.contains("max") ? argument["max"].dump() : std::string()) + ".");
    if (argument.contains("default") && !argument["default"].is_null())
        parts.push_back("Default: " + argument["default"].dump() + ".");
    if (parts.empty()) parts.push_back("A switch.");
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : " ") + part;
    out << roff(text) << "\n";
}

std::string manPage(const JSON& manifest, const std::string& version) {
    std::ostringstream out;
    out << ".\\\" Generated from the command manifest; do not edit.\n"
        << ".TH ORLINTHCTL 1 \"\" \"orlinth " << roff(version) << "\" \"User Commands\"\n"
        << ".SH NAME\norlinthctl \\- read and change the rules of the Orlinth debugging proxy\n"
        << ".SH SYNOPSIS\n.B orlinthctl\n.I command\n.RI [ subcommand ]\n.RI [ options ]\n"
        << ".SH DESCRIPTION\n"
        << roff(
               "orlinthctl reads and changes the rule configuration of the Orlinth local HTTP/HTTPS "
               "debugging proxy (forwarding, headers, CORS, mock responses, source apps), trusts its "
               "local root certificate and reads its traffic log. A running orlinth applies every saved "
               "change at once.")
        << "\n.PP\n"
        << roff(
               "Every run prints one JSON document: {\"ok\":true,\"data\":...,\"message\":...} on standard "
               "output, or {\"ok\":false,\"error\":{\"code\":...,\"message\":...,\"details\":{}}} on "
               "standard "
               "error. Options are written as --name value or --name=value; a switch written before a word "
               "takes that word as its value, so write switches after the command words. An option the "
               "command does not accept fails with invalid_argument and changes nothing. "
               "orlinthctl ai manifest prints this list of commands as JSON.")
        << "\n.SH OPTIONS\nEvery command accepts these.\n";
    for (const auto& argument : manifest.value("globalArguments", JSON::array()))
        describeArgument(out, argument);
    out << ".SH COMMANDS\n";
    for (const auto& command : manifest["commands"]) {
        out << ".SS \"" << roff(joinedWords(command)) << "\"\n";
        out << ".B " << roff(orlinth::CLIUsage::synopsis(command)) << "\n.PP\n";
        out << roff(command["description"].get<std::string>()) << "\n";
        for (const auto& argument : command["arguments"]) describeArgument(out, argument);
        if (!command["examples"].empty()) {
            out << ".PP\nExamples:\n.RS\n.nf\n";
            for (const auto& example : command["examples"]) out << roff(example.get<std::string>()) << "\n";
            out << ".fi\n.RE\n";
        }
    }
    out << ".SH EXIT STATUS\n";
    std::vector<std::pair<int, std::string>> statuses;
    const JSON exitStatuses = manifest.value("exitStatuses", JSON::object());
    for (const auto& [code, status] : exitStatuses.items()) statuses.emplace_back(status.get<int>(), code);
    std::sort(statuses.begin(), statuses.end());
    for (const auto& [status, code] : statuses) out << ".TP\n.B " << status << "\n" << roff(code) << "\n";
    out << ".SH ENVIRONMENT\n.TP\n.B ORLINTH_CLI_LINK_DIR\n"
        << roff("An absolute directory that cli install and cli uninstall use instead of /usr/local/bin.")
        << "\n.SH FILES\n.TP\n.I ~/.config/com.tamblewick.orlinth/preferences.json\n"
        << roff("The rule configuration ($XDG_CONFIG_HOME).")
        << "\n.TP\n.I ~/.local/share/orlinth/Certificates/\n"
        << roff("The local root certificate authority and the issued leaves ($XDG_DATA_HOME).")
        << "\n.TP\n.I ~/.local/state/orlinth/traffic.jsonl\n"
        << roff("The traffic log ($XDG_STATE_HOME).") << "\n.TP\n.I /usr/share/orlinth/OrlinthAI/\n"
        << roff("The command manifest, its schema, examples and the agent skill.")
        << "\n.SH SEE ALSO\n.BR orlinth (1)\n";
    return out.str();
}

// The shell word list of a bash case pattern or a compgen word list.
std::string list(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : " ") + item;
    return text;
}

std::string completion(const JSON& manifest) {
    std::vector<std::string> commandWords;
    std::map<std::string, std::vector<std::string>> subcommands;
    std::ostringstream options, types;
    std::vector<std::string> globals;
    for (const auto& argument : manifest.value("globalArguments", JSON::array()))
        globals.push_back(argument["flag"]);
    for (const auto& command : manifest["commands"]) {
        auto commandWordsOf = words(command);
        if (std::find(commandWords.begin(), commandWords.end(), commandWordsOf[0]) == commandWords.end())
            commandWords.push_back(commandWordsOf[0]);
        if (commandWordsOf.size() > 1) subcommands[commandWordsOf[0]].push_back(commandWordsOf[1]);
        std::vector<std::string> flags;
        for (const auto& argument : command["arguments"]) {
            flags.push_back(argument["flag"]);
            std::string type = argument.value("type", "string");
            if (argument.contains("values")) {
                type = "enum";
                for (const auto& value : argument["values"]) type += " " + value.get<std::string>();
            }
            types << "        \"" << list(commandWordsOf) << " " << argument["flag"].get<std::string>()
                  << "\") echo \"" << type << "\" ;;\n";
        }
        if (!flags.empty())
            options << "        \"" << list(commandWordsOf) << "\") echo \"" << list(flags) << "\" ;;\n";
    }
    std::ostringstream out;
    out << "# bash completion for orlinthctl. Generated from the command manifest; do not edit.\n\n"
        << "_orlinthctl_subcommands()\n{\n    case $1 in\n";
    for (const auto& [command, names] : subcommands)
        out << "        " << command << ") echo \"" << list(names) << "\" ;;\n";
    out << "    esac\n}\n\n"
        << "# The options of one command (its words, space-separated).\n"
        << "_orlinthctl_options()\n{\n    case $1 in\n"
        << options.str() << "    esac\n}\n\n"
        << "# What an option takes: boolean, string, integer, path, uuid or \"enum <values>\".\n"
        << "_orlinthctl_type()\n{\n    case \"$1 $2\" in\n"
        << types.str() << "    esac\n}\n\n"
        << "_orlinthctl()\n{\n"
        << "    local cur=${COMP_WORDS[COMP_CWORD]} prev= command= subcommand= word type i\n"
        << "    local commands=\"" << list(commandWords) << "\"\n"
        << "    local globals=\"" << list(globals) << "\"\n"
        << "    COMPREPLY=()\n"
        << "    for (( i = 1; i < COMP_CWORD; i++ )); do\n"
        << "        word=${COMP_WORDS[i]}\n"
        << "        if [[ $word == --* ]]; then\n"
        << "            [[ $word == *=* ]] && continue\n"
        << "            type=$(_orlinthctl_type \"$command${subcommand:+ $subcommand}\" \"$word\")\n"
        << "            if [[ -n $type && $type != boolean ]]; then\n"
        << "                (( i + 1 == COMP_CWORD )) && prev=$word\n"
        << "                (( i++ ))\n"
        << "            fi\n"
        << "            continue\n"
        << "        fi\n"
        << "        if [[ -z $command ]]; then\n"
        << "            command=$word\n"
        << "        elif [[ -z $subcommand && -n $(_orlinthctl_subcommands \"$command\") ]]; then\n"
        << "            subcommand=$word\n"
        << "        fi\n"
        << "    done\n"
        << "    if [[ -n $prev ]]; then\n"
        << "        type=$(_orlinthctl_type \"$command${subcommand:+ $subcommand}\" \"$prev\")\n"
        << "        case $type in\n"
        << "            path) COMPREPLY=($(compgen -f -- \"$cur\")) ;;\n"
        << "            enum\\ *) COMPREPLY=($(compgen -W \"${type#enum }\" -- \"$cur\")) ;;\n"
        << "        esac\n"
        << "        return 0\n"
        << "    fi\n"
        << "    if [[ $cur == -* ]]; then\n"
        << "        COMPREPLY=($(compgen -W \"$(_orlinthctl_options \"$command${subcommand:+ $subcommand}\") "
           "$globals\" -- \"$cur\"))\n"
        << "    elif [[ -z $command ]]; then\n"
        << "        COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))\n"
        << "    elif [[ -z $subcommand ]]; then\n"
        << "        COMPREPLY=($(compgen -W \"$(_orlinthctl_subcommands \"$command\")\" -- \"$cur\"))\n"
        << "    fi\n"
        << "    return 0\n"
        << "}\n\n"
        << "complete -F _orlinthctl orlinthctl\n";
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    bool man = arguments.size() == 4 && arguments[0] == "man";
    bool bash = arguments.size() == 3 && arguments[0] == "completion";
    if (!man && !bash) {
        std::cerr << "usage: orlinthctl-docs man <manifest> <version> <output>\n"
                     "       orlinthctl-docs completion <manifest> <output>\n";
        return 2;
    }
    std::ifstream input(arguments[1]);
    JSON manifest = JSON::parse(input, nullptr, /*allow_exceptions=*/false);
    if (manifest.is_discarded() || !manifest.contains("commands")) {
        std::cerr << "orlinthctl-docs: cannot read the manifest " << arguments[1] << "\n";
        return 1;
    }
    std::string text = man ? manPage(manifest, arguments[2]) : completion(manifest);
    std::ofstream output(arguments.back(), std::ios::binary | std::ios::trunc);
    output << text;
    output.close();
    if (!output) {
        std::cerr << "orlinthctl-docs: cannot write " << arguments.back() << "\n";
        return 1;
    }
    return 0;
}
