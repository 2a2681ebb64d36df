#include "cli/CLIUsage.hpp"

#include <algorithm>
#include <cctype>

namespace orlinth::CLIUsage {

// The manifest's bytes, generated from the resource file at configure time.
std::string_view builtInManifestText();

namespace {

std::string lowered(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

// Edits (insert, delete, replace, swap of two neighbours) from `a` to `b`.
std::size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

bool isBoolean(const JSON& argument) {
    return argument.value("type", "") == "boolean";
}

// "<string>", "<request|response>".
std::string placeholder(const JSON& argument) {
    if (auto values = argument.find("values"); values != argument.end() && values->is_array()) {
        std::string joined;
        for (const auto& value : *values) {
            if (!joined.empty()) joined += "|";
            joined += value.is_string() ? value.get<std::string>() : value.dump();
        }
        return "<" + joined + ">";
    }
    return "<" + argument.value("type", "value") + ">";
}

std::string optionWithValue(const JSON& argument) {
    std::string flag = argument.value("flag", "");
    return isBoolean(argument) ? flag : flag + " " + placeholder(argument);
}

// What the option takes, in one line.
std::string optionDetails(const JSON& argument) {
    std::vector<std::string> parts;
    if (argument.value("required", false)) parts.push_back("必需");
    if (auto validation = argument.find("validation");
        validation != argument.end() && validation->is_string())
        parts.push_back(validation->get<std::string>());
    bool hasMin = argument.contains("min"), hasMax = argument.contains("max");
    if (hasMin || hasMax)
        parts.push_back("范围：" + (hasMin ? argument["min"].dump() : std::string()) + "–" +
                        (hasMax ? argument["max"].dump() : std::string()));
    if (auto fallback = argument.find("default"); fallback != argument.end() && !fallback->is_null())
        parts.push_back("默认：" + fallback->dump());
    std::string text;
    for (const auto& part : parts) text += (text.empty() ? "" : "；") + part;
    return text;
}

std::string commandWords(const JSON& command) {
    std::string words;
    for (const auto& word : command.value("argv", JSON::array())) {
        if (!words.empty()) words += " ";
        words += word.get<std::string>();
    }
    return words;
}

void appendOptions(std::string& text, const JSON& arguments) {
    for (const auto& argument : arguments) {
        text += "\n  " + optionWithValue(argument);
        if (argument.value("name", "") == "help") text += ", -h";
        if (auto details = optionDetails(argument); !details.empty()) text += "\n      " + details;
    }
}

const JSON& globalArguments(const JSON& manifest) {
    static const JSON none = JSON::array();
    auto found = manifest.find("globalArguments");
    return found != manifest.end() && found->is_array() ? *found : none;
}

std::string globalOptionList(const JSON& manifest) {
    std::string text;
    for (const auto& argument : globalArguments(manifest)) {
        if (!text.empty()) text += "、";
        text += argument.value("flag", "");
        if (argument.value("name", "") == "help") text += "（-h）";
    }
    return text;
}

}  // namespace

const JSON& builtInManifest() {
    static const JSON manifest = JSON::parse(builtInManifestText(), nullptr, /*allow_exceptions=*/false);
    return manifest;
}

const JSON* findCommand(const JSON& manifest, const std::vector<std::string>& words) {
    auto commands = manifest.find("commands");
    if (commands == manifest.end() || !commands->is_array()) return nullptr;
    for (const auto& command : *commands) {
        auto argv = command.find("argv");
        if (argv == command.end() || !argv->is_array() || argv->size() != words.size() + 1) continue;
        bool same = true;
        for (std::size_t i = 0; i < words.size() && same; ++i)
            same = (*argv)[i + 1].is_string() && (*argv)[i + 1].get<std::string>() == words[i];
        if (same) return &command;
    }
    return nullptr;
}

std::vector<std::string> acceptedOptions(const JSON& manifest, const JSON& command) {
    std::vector<std::string> names;
    for (const auto& argument : command.value("arguments", JSON::array()))
        names.push_back(argument.value("name", ""));
    for (const auto& argument : globalArguments(manifest)) names.push_back(argument.value("name", ""));
    return names;
}

std::optional<std::string> closestOption(std::string_view name, const std::vector<std::string>& candidates) {
    std::string typed = lowered(name);
    const std::size_t allowed = typed.size() >= 5 ? 2 : 1;
    std::optional<std::string> best;
    std::size_t bestScore = allowed + 2;  // above every acceptable score
    for (const auto& candidate : candidates) {
        std::string known = lowered(candidate);
        std::size_t score = editDistance(typed, known);
        if (score > allowed) {
            bool prefix = typed.size() >= 2 && (known.starts_with(typed) || typed.starts_with(known));
            if (!prefix) continue;
            score = allowed + 1;
        }
        if (score < bestScore) {
            bestScore = score;
            best = candidate;
        }
    }
    return best;
}

std::string synopsis(const JSON& command) {
    std::string text = commandWords(command);
    for (const auto& argument : command.value("arguments", JSON::array())) {
        std::string option = optionWithValue(argument);
        text += " " + (argument.value("required", false) ? option : "[" + option + "]");
    }
    return text;
}

std::string commandHelp(const JSON& manifest, const JSON& command) {
    std::string text = "用法：" + synopsis(command) + "\n\n" + command.value("description", "");
    const JSON arguments = command.value("arguments", JSON::array());
    if (!arguments.empty()) {
        text += "\n\n选项：";
        appendOptions(text, arguments);
    }
    text += "\n\n通用选项：";
    appendOptions(text, globalArguments(manifest));
    const JSON examples = command.value("examples", JSON::array());
    if (!examples.empty()) {
        text += "\n\n示例：";
        for (const auto& example : examples) text += "\n  " + example.get<std::string>();
    }
    return text;
}

std::string groupHelp(const JSON& manifest, std::string_view commandWord) {
    std::string word(commandWord);
    std::string text = "用法：orlinthctl " + word + " <子命令> [选项]\n\n子命令：";
    for (const auto& command : manifest.value("commands", JSON::array())) {
        const JSON argv = command.value("argv", JSON::array());
        if (argv.size() != 3 || argv[1] != word) continue;
        text += "\n  " + synopsis(command) + "\n      " + command.value("description", "");
    }
    text += "\n\n通用选项：" + globalOptionList(manifest) + "\n运行 orlinthctl " + word +
            " <子命令> --help 查看一个子命令的选项和示例。";
    return text;
}

std::string overview(const JSON& manifest) {
    std::string text = "用法：orlinthctl <命令> [<子命令>] [选项]\n\n命令：";
    for (const auto& command : manifest.value("commands", JSON::array())) text += "\n  " + synopsis(command);
    text += "\n\n通用选项：" + globalOptionList(manifest) +
            "\n运行 orlinthctl <命令> [<子命令>] --help 查看一个命令的说明、选项和示例；"
            "orlinthctl ai manifest 打印完整的机器可读命令清单。";
    return text;
}

}  // namespace orlinth::CLIUsage
