#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/Result.hpp"

namespace orlinth {

// Why an agent resource could not be handed out. The first four kinds carry
// the user-facing messages of the agent interface; `fileError` and
// `decodingFailed` pass on a platform or decoding failure.
struct OrlinthAIManifestError {
    enum class Kind {
        resourceNotFound,
        commandNotFound,
        workspaceNotFound,
        skillExists,
        fileError,
        decodingFailed
    };
    Kind kind;
    std::string payload;

    static OrlinthAIManifestError resourceNotFound(std::string fileName) {
        return {Kind::resourceNotFound, std::move(fileName)};
    }
    static OrlinthAIManifestError commandNotFound(std::string identifier) {
        return {Kind::commandNotFound, std::move(identifier)};
    }
    static OrlinthAIManifestError workspaceNotFound(std::string path) {
        return {Kind::workspaceNotFound, std::move(path)};
    }
    static OrlinthAIManifestError skillExists(std::string path) {
        return {Kind::skillExists, std::move(path)};
    }

    std::string description() const;
    friend bool operator==(const OrlinthAIManifestError&, const OrlinthAIManifestError&) = default;
};

// The agent resources ("OrlinthAI": the command manifest, its schema, the
// examples and the skill document), found at run time in the first candidate
// directory that has the file. Nothing is cached.
namespace OrlinthAIManifest {

inline constexpr std::string_view manifestFileName = "command-manifest.json";
inline constexpr std::string_view schemaFileName = "manifest.schema.json";
inline constexpr std::string_view examplesFileName = "examples.json";
inline constexpr std::string_view skillFileName = "SKILL.md";
// Relative to a workspace.
inline constexpr std::string_view skillRelativePath = ".trae/skills/orlinth-cli/SKILL.md";

// In order: <directory of the running executable>/../share/orlinth/OrlinthAI
// (the executable resolved through /proc/self/exe, so a symbolic link to the
// tool still finds its installation), the source tree's resource directory,
// /usr/local/share/orlinth/OrlinthAI, /usr/share/orlinth/OrlinthAI,
// $XDG_DATA_HOME/orlinth/OrlinthAI, <current directory>/Resources/OrlinthAI.
std::vector<std::filesystem::path> candidateDirectories();

// The bytes of the first file of that name in `directories`.
Result<std::string, OrlinthAIManifestError> resourceData(
    std::string_view fileName, const std::vector<std::filesystem::path>& directories);
// The path of the first file of that name in `directories`, empty when none.
std::filesystem::path resourcePath(std::string_view fileName,
                                   const std::vector<std::filesystem::path>& directories);

Result<std::string, OrlinthAIManifestError> manifestData();
Result<std::string, OrlinthAIManifestError> schemaData();
Result<std::string, OrlinthAIManifestError> examplesData();
// SKILL.md as UTF-8 text, invalid sequences replaced by U+FFFD.
Result<std::string, OrlinthAIManifestError> skillMarkdown();
// The manifest command whose id equals `identifier` exactly, as pretty JSON
// with sorted keys.
Result<std::string, OrlinthAIManifestError> commandSchemaData(std::string_view identifier);
Result<std::string, OrlinthAIManifestError> commandSchemaData(
    std::string_view identifier, const std::vector<std::filesystem::path>& directories);

// Writes SKILL.md to <workspace>/.trae/skills/orlinth-cli/SKILL.md atomically
// (temporary file, then rename) and returns that path. Refuses to replace an
// existing skill file unless `force` is set.
Result<std::filesystem::path, OrlinthAIManifestError> installSkill(std::string_view workspacePath,
                                                                   bool force);
Result<std::filesystem::path, OrlinthAIManifestError> installSkill(
    std::string_view workspacePath, bool force, const std::vector<std::filesystem::path>& directories);

}  // namespace OrlinthAIManifest

namespace OrlinthAISkillTemplate {
inline Result<std::string, OrlinthAIManifestError> markdown() {
    return OrlinthAIManifest::skillMarkdown();
}
}  // namespace OrlinthAISkillTemplate

namespace OrlinthCommandSchema {
inline Result<std::string, OrlinthAIManifestError> data(std::string_view identifier) {
    return OrlinthAIManifest::commandSchemaData(identifier);
}
}  // namespace OrlinthCommandSchema

}  // namespace orlinth
