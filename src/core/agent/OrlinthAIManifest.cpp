#include "core/agent/OrlinthAIManifest.hpp"

#include <system_error>

#include "core/BuildInfo.hpp"
#include "core/agent/OrlinthCommandManifest.hpp"
#include "core/configuration/OrlinthJSONOutput.hpp"
#include "core/platform/FileAccess.hpp"
#include "core/platform/Paths.hpp"

namespace orlinth {

std::string OrlinthAIManifestError::description() const {
    switch (kind) {
        case Kind::resourceNotFound:
            return "未找到 Agent 资源：" + payload + "。";
        case Kind::commandNotFound:
            return "未找到命令 schema：" + payload + "。";
        case Kind::workspaceNotFound:
            return "workspace 不存在或不是目录：" + payload + "。";
        case Kind::skillExists:
            return "Skill 已存在：" + payload + "。使用 --force 覆盖。";
        case Kind::fileError:
            return payload;
        case Kind::decodingFailed:
            return "命令清单无法解析：" + payload + "。";
    }
    return payload;
}

namespace OrlinthAIManifest {
namespace fs = std::filesystem;

namespace {

OrlinthAIManifestError fileError(std::string description) {
    return {OrlinthAIManifestError::Kind::fileError, std::move(description)};
}

}  // namespace

std::vector<fs::path> candidateDirectories() {
    std::vector<fs::path> directories;
    std::error_code error;
    fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (!error && executable.is_absolute())
        directories.push_back(
            (executable.parent_path() / ".." / "share" / "orlinth" / "OrlinthAI").lexically_normal());
    directories.emplace_back(build::sourceResourceDirectory);
    directories.emplace_back("/usr/local/share/orlinth/OrlinthAI");
    directories.emplace_back("/usr/share/orlinth/OrlinthAI");
    if (auto dataHome = paths::dataHome(); !dataHome.empty())
        directories.push_back(dataHome / "orlinth" / "OrlinthAI");
    fs::path current = fs::current_path(error);
    if (!error) directories.push_back(current / "Resources" / "OrlinthAI");
    return directories;
}

fs::path resourcePath(std::string_view fileName, const std::vector<fs::path>& directories) {
    for (const auto& directory : directories) {
        fs::path candidate = directory / fileName;
        std::error_code error;
        if (fs::exists(candidate, error)) return candidate;
    }
    return {};
}

Result<std::string, OrlinthAIManifestError> resourceData(std::string_view fileName,
                                                         const std::vector<fs::path>& directories) {
    fs::path path = resourcePath(fileName, directories);
    if (path.empty()) return OrlinthAIManifestError::resourceNotFound(std::string(fileName));
    auto contents = files::readWholeFile(path);
    if (!contents) return fileError(contents.error().description);
    return std::move(contents.value());
}

Result<std::string, OrlinthAIManifestError> manifestData() {
    return resourceData(manifestFileName, candidateDirectories());
}

Result<std::string, OrlinthAIManifestError> schemaData() {
    return resourceData(schemaFileName, candidateDirectories());
}

Result<std::string, OrlinthAIManifestError> examplesData() {
    return resourceData(examplesFileName, candidateDirectories());
}

static Result<std::string, OrlinthAIManifestError> skillMarkdown(const std::vector<fs::path>& directories) {
    auto bytes = resourceData(skillFileName, directories);
    if (!bytes) return bytes.error();
    return OrlinthJSONOutput::replacingInvalidUTF8(bytes.value());
}

Result<std::string, OrlinthAIManifestError> skillMarkdown() {
    return skillMarkdown(candidateDirectories());
}

Result<std::string, OrlinthAIManifestError> commandSchemaData(std::string_view identifier) {
    return commandSchemaData(identifier, candidateDirectories());
}

Result<std::string, OrlinthAIManifestError> commandSchemaData(std::string_view identifier,
                                                              const std::vector<fs::path>& directories) {
    auto bytes = resourceData(manifestFileName, directories);
    if (!bytes) return bytes.error();
    auto manifest = OrlinthCommandManifest::decode(bytes.value());
    if (!manifest)
        return OrlinthAIManifestError{OrlinthAIManifestError::Kind::decodingFailed, manifest.error()};
    for (const auto& command : manifest->commands) {
        if (command.id != identifier) continue;
        auto encoded = OrlinthJSONOutput::encode(command.toJSON(), /*pretty=*/true);
        if (!encoded) return fileError(encoded.error().description);
        return std::move(encoded.value());
    }
    return OrlinthAIManifestError::commandNotFound(std::string(identifier));
}

Result<fs::path, OrlinthAIManifestError> installSkill(std::string_view workspacePath, bool force) {
    return installSkill(workspacePath, force, candidateDirectories());
}

Result<fs::path, OrlinthAIManifestError> installSkill(std::string_view workspacePath, bool force,
                                                      const std::vector<fs::path>& directories) {
    std::error_code error;
    fs::path workspace;
    if (!workspacePath.empty()) workspace = fs::absolute(fs::path(workspacePath), error).lexically_normal();
    if (workspace.empty() || error || !fs::is_directory(workspace, error))
        return OrlinthAIManifestError::workspaceNotFound(std::string(workspacePath));

    fs::path skillFile = (workspace / skillRelativePath).lexically_normal();
    if (fs::exists(skillFile, error) && !force)
        return OrlinthAIManifestError::skillExists(skillFile.string());

    fs::create_directories(skillFile.parent_path(), error);
    if (error)
        return fileError("无法创建目录：" + skillFile.parent_path().string() + "（" + error.message() + "）");

    auto markdown = skillMarkdown(directories);
    if (!markdown) return markdown.error();
    auto written = files::writeFileAtomically(skillFile, markdown.value());
    if (!written) return fileError(written.error().description);
    return skillFile;
}

}  // namespace OrlinthAIManifest
}  // namespace orlinth
