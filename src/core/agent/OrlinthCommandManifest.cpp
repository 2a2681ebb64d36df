#include "core/agent/OrlinthCommandManifest.hpp"

#include <limits>

namespace orlinth {
namespace {

// A small strict reader: each accessor records the first problem with the path
// of the member it concerns.
class Reader {
public:
    explicit Reader(std::string path) : path_(std::move(path)) {}

    const JSON* member(const JSON& object, const char* key, bool required) {
        auto it = object.find(key);
        if (it == object.end() || (!required && it->is_null())) {
            if (required) fail(std::string("缺少字段 ") + key);
            return nullptr;
        }
        return &*it;
    }

    std::optional<std::string> string(const JSON& object, const char* key, bool required = true) {
        const JSON* value = member(object, key, required);
        if (!value) return std::nullopt;
        if (!value->is_string()) return fail(std::string("字段 ") + key + " 需要是字符串"), std::nullopt;
        return value->get<std::string>();
    }

    std::optional<std::int64_t> integer(const JSON& object, const char* key, bool required = true) {
        const JSON* value = member(object, key, required);
        if (!value) return std::nullopt;
        if (value->is_number_unsigned()) {
            auto number = value->get<std::uint64_t>();
            if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return static_cast<std::int64_t>(number);
        } else if (value->is_number_integer()) {
            return value->get<std::int64_t>();
        }
        fail(std::string("字段 ") + key + " 需要是整数");
        return std::nullopt;
    }

    std::optional<bool> boolean(const JSON& object, const char* key, bool required = true) {
        const JSON* value = member(object, key, required);
        if (!value) return std::nullopt;
        if (!value->is_boolean()) return fail(std::string("字段 ") + key + " 需要是布尔值"), std::nullopt;
        return value->get<bool>();
    }

    std::optional<std::vector<std::string>> strings(const JSON& object, const char* key,
                                                    bool required = true) {
        const JSON* value = member(object, key, required);
        if (!value) return std::nullopt;
        if (!value->is_array()) return fail(std::string("字段 ") + key + " 需要是数组"), std::nullopt;
        std::vector<std::string> result;
        for (const auto& element : *value) {
            if (!element.is_string())
                return fail(std::string("字段 ") + key + " 需要是字符串数组"), std::nullopt;
            result.push_back(element.get<std::string>());
        }
        return result;
    }

    const JSON* array(const JSON& object, const char* key) {
        const JSON* value = member(object, key, true);
        if (value && !value->is_array()) {
            fail(std::string("字段 ") + key + " 需要是数组");
            return nullptr;
        }
        return value;
    }

    void fail(std::string problem) {
        if (!error) error = path_.empty() ? problem : path_ + "：" + problem;
    }
    void adopt(const std::string& nested) {
        if (!error) error = nested;
    }

    std::optional<std::string> error;

private:
    std::string path_;
};

}  // namespace

JSON OrlinthCommandManifest::Argument::toJSON() const {
    JSON json = JSON::object();
    json["name"] = name;
    json["flag"] = flag;
    json["type"] = type;
    if (required) json["required"] = *required;
    if (values) json["values"] = *values;
    if (validation) json["validation"] = *validation;
    if (min) json["min"] = *min;
    if (max) json["max"] = *max;
    if (defaultValue) json["default"] = defaultValue->toJSON();
    return json;
}

Result<OrlinthCommandManifest::Argument, std::string> OrlinthCommandManifest::Argument::fromJSON(
    const JSON& json) {
    Reader reader("arguments");
    if (!json.is_object()) return std::string("arguments：元素需要是对象");
    Argument argument;
    auto name = reader.string(json, "name");
    auto flag = reader.string(json, "flag");
    auto type = reader.string(json, "type");
    argument.required = reader.boolean(json, "required", false);
    argument.values = reader.strings(json, "values", false);
    argument.validation = reader.string(json, "validation", false);
    argument.min = reader.integer(json, "min", false);
    argument.max = reader.integer(json, "max", false);
    if (auto it = json.find("default"); it != json.end() && !it->is_null())
        argument.defaultValue = JSONValue::fromJSON(*it);
    if (reader.error) return *reader.error;
    argument.name = std::move(*name);
    argument.flag = std::move(*flag);
    argument.type = std::move(*type);
    return argument;
}

JSON OrlinthCommandManifest::Command::toJSON() const {
    JSON json = JSON::object();
    json["id"] = id;
    json["argv"] = argv;
    json["description"] = description;
    JSON argumentsJSON = JSON::array();
    for (const auto& argument : arguments) argumentsJSON.push_back(argument.toJSON());
    json["arguments"] = std::move(argumentsJSON);
    json["examples"] = examples;
    return json;
}

Result<OrlinthCommandManifest::Command, std::string> OrlinthCommandManifest::Command::fromJSON(
    const JSON& json) {
    if (!json.is_object()) return std::string("commands：元素需要是对象");
    Reader reader("commands");
    Command command;
    auto id = reader.string(json, "id");
    auto argv = reader.strings(json, "argv");
    auto description = reader.string(json, "description");
    const JSON* arguments = reader.array(json, "arguments");
    auto examples = reader.strings(json, "examples");
    if (reader.error) return *reader.error;
    for (const auto& element : *arguments) {
        auto argument = Argument::fromJSON(element);
        if (!argument) return "commands[" + *id + "]." + argument.error();
        command.arguments.push_back(std::move(argument.value()));
    }
    command.id = std::move(*id);
    command.argv = std::move(*argv);
    command.description = std::move(*description);
    command.examples = std::move(*examples);
    return command;
}

JSON OrlinthCommandManifest::toJSON() const {
    JSON json = JSON::object();
    json["schemaVersion"] = schemaVersion;
    json["tool"] = tool;
    json["appBundleIdentifier"] = appBundleIdentifier;
    json["defaultOutput"] = defaultOutput;
    json["capabilities"] = capabilities;
    JSON commandsJSON = JSON::array();
    for (const auto& command : commands) commandsJSON.push_back(command.toJSON());
    json["commands"] = std::move(commandsJSON);
    return json;
}

Result<OrlinthCommandManifest, std::string> OrlinthCommandManifest::fromJSON(const JSON& json) {
    if (!json.is_object()) return std::string("命令清单需要是 JSON 对象");
    Reader reader("");
    OrlinthCommandManifest manifest;
    auto schemaVersion = reader.integer(json, "schemaVersion");
    auto tool = reader.string(json, "tool");
    auto appBundleIdentifier = reader.string(json, "appBundleIdentifier");
    auto defaultOutput = reader.string(json, "defaultOutput");
    auto capabilities = reader.strings(json, "capabilities");
    const JSON* commands = reader.array(json, "commands");
    if (reader.error) return *reader.error;
    for (const auto& element : *commands) {
        auto command = Command::fromJSON(element);
        if (!command) return command.error();
        manifest.commands.push_back(std::move(command.value()));
    }
    manifest.schemaVersion = *schemaVersion;
    manifest.tool = std::move(*tool);
    manifest.appBundleIdentifier = std::move(*appBundleIdentifier);
    manifest.defaultOutput = std::move(*defaultOutput);
    manifest.capabilities = std::move(*capabilities);
    return manifest;
}

Result<OrlinthCommandManifest, std::string> OrlinthCommandManifest::decode(std::string_view bytes) {
    JSON json = JSON::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) return std::string("不是有效的 JSON");
    return fromJSON(json);
}

}  // namespace orlinth
