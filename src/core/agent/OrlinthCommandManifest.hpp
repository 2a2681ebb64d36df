#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/configuration/JSONValue.hpp"
#include "core/model/JSON.hpp"
#include "core/model/Result.hpp"

namespace orlinth {

// The content of "command-manifest.json": every command of orlinthctl with its
// arguments. Decoding is strict: every member is required (except the optional
// argument members) and must have the right type; unknown members are ignored.
struct OrlinthCommandManifest {
    struct Argument {
        std::string name;
        std::string flag;
        std::string type;
        std::optional<bool> required;
        std::optional<std::vector<std::string>> values;
        std::optional<std::string> validation;
        std::optional<std::int64_t> min;
        std::optional<std::int64_t> max;
        // Absent when the member is missing or JSON null; a non-scalar reads as
        // a present null.
        std::optional<JSONValue> defaultValue;

        // Absent optional members are left out.
        JSON toJSON() const;
        static Result<Argument, std::string> fromJSON(const JSON& json);
        friend bool operator==(const Argument&, const Argument&) = default;
    };

    struct Command {
        std::string id;
        std::vector<std::string> argv;
        std::string description;
        std::vector<Argument> arguments;
        std::vector<std::string> examples;

        JSON toJSON() const;
        static Result<Command, std::string> fromJSON(const JSON& json);
        friend bool operator==(const Command&, const Command&) = default;
    };

    std::int64_t schemaVersion = 1;
    std::string tool;
    std::string appBundleIdentifier;
    std::string defaultOutput;
    std::vector<std::string> capabilities;
    std::vector<Command> commands;

    JSON toJSON() const;
    // The error text names the member that is missing or of the wrong type.
    static Result<OrlinthCommandManifest, std::string> fromJSON(const JSON& json);
    static Result<OrlinthCommandManifest, std::string> decode(std::string_view bytes);

    friend bool operator==(const OrlinthCommandManifest&, const OrlinthCommandManifest&) = default;
};

}  // namespace orlinth
