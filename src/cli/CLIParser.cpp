#include "cli/CLIParser.hpp"

#include "cli/CLIError.hpp"

namespace orlinth {

std::optional<std::string> ParsedArguments::option(const std::string& name) const {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second;
}

std::string ParsedArguments::require(const std::string& name) const {
    auto it = options.find(name);
    if (it == options.end() || it->second.empty())
        throw CLIError::invalidArgument("缺少参数 --" + name + "。");
    return it->second;
}

namespace CLIParser {

namespace {
bool startsWithDoubleDash(const std::string& text) {
    return text.size() >= 2 && text[0] == '-' && text[1] == '-';
}
}  // namespace

ParsedArguments parse(const std::vector<std::string>& arguments) {
    ParsedArguments parsed;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (!startsWithDoubleDash(argument)) {
            parsed.positionals.push_back(argument);
            continue;
        }
        std::string name = argument.substr(2);
        if (name.empty()) throw CLIError::invalidArgument("参数格式无效：" + argument + "。");
        if (auto equals = name.find('='); equals != std::string::npos) {
            parsed.names.push_back(name.substr(0, equals));
            parsed.options[parsed.names.back()] = name.substr(equals + 1);
        } else if (i + 1 >= arguments.size() || startsWithDoubleDash(arguments[i + 1])) {
            parsed.names.push_back(name);
            parsed.flags.insert(name);
        } else {
            parsed.names.push_back(name);
            parsed.options[name] = arguments[i + 1];
            ++i;
        }
    }
    return parsed;
}

}  // namespace CLIParser
}  // namespace orlinth
