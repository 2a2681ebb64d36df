#include "core/configuration/OrlinthConfigurationValidationError.hpp"

namespace orlinth {

OrlinthConfigurationValidationError OrlinthConfigurationValidationError::invalidHeader(std::string message) {
    return {Kind::invalidHeader, std::move(message)};
}

OrlinthConfigurationValidationError OrlinthConfigurationValidationError::invalidForwardRule(
    const RequestForwardRuleError& error) {
    return {Kind::invalidForwardRule, error.description()};
}

OrlinthConfigurationValidationError OrlinthConfigurationValidationError::invalidMock() {
    return {Kind::invalidMock, "MOCK 响应状态码需要是 100-599。"};
}

OrlinthConfigurationValidationError OrlinthConfigurationValidationError::invalidSnapshot(
    std::int64_t schemaVersion) {
    return {Kind::invalidSnapshot, "不支持的配置 schemaVersion：" + std::to_string(schemaVersion) + "。"};
}

OrlinthConfigurationValidationError OrlinthConfigurationValidationError::invalidInterceptPorts(
    std::string message) {
    return {Kind::invalidInterceptPorts, std::move(message)};
}

OrlinthConfigurationValidationError OrlinthConfigurationValidationError::invalidUpstreamCAFile(
    const std::string& path) {
    return {Kind::invalidUpstreamCAFile, "上游 CA 文件需要是绝对路径：" + path + "。"};
}

OrlinthConfigurationValidationError OrlinthConfigurationValidationError::invalidMapLocalPath(
    const std::string& path) {
    if (path.empty()) return {Kind::invalidMapLocal, "本地映射需要填写本地路径。"};
    return {Kind::invalidMapLocal, "本地映射的路径需要是绝对路径：" + path + "。"};
}

OrlinthConfigurationValidationError OrlinthConfigurationValidationError::invalidThrottleLatency() {
    return {Kind::invalidThrottle, "限速规则的延迟需要是 0-60000 毫秒。"};
}

OrlinthConfigurationValidationError OrlinthConfigurationValidationError::invalidThrottleRate() {
    return {Kind::invalidThrottle, "限速规则的速率需要是 0-10000000 KiB/s（0 表示不限速）。"};
}

}  // namespace orlinth
