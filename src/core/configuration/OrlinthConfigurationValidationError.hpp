#pragma once

#include <cstdint>
#include <string>

#include "core/model/RequestForwardRule.hpp"

namespace orlinth {

// A configuration the validator rejects. Each case carries its complete
// user-facing message, and the description is exactly that message.
struct OrlinthConfigurationValidationError {
    enum class Kind {
        invalidHeader,
        invalidForwardRule,
        invalidMock,
        invalidSnapshot,
        invalidInterceptPorts,
        invalidUpstreamCAFile,
        invalidMapLocal,
        invalidThrottle
    };

    Kind kind;
    std::string message;

    const std::string& description() const { return message; }

    // Never raised by normalization; header-text errors are the header
    // parser's own.
    static OrlinthConfigurationValidationError invalidHeader(std::string message);
    // The forward-rule compiler's description.
    static OrlinthConfigurationValidationError invalidForwardRule(const RequestForwardRuleError& error);
    // "MOCK 响应状态码需要是 100-599。"
    static OrlinthConfigurationValidationError invalidMock();
    // "不支持的配置 schemaVersion：" + version + "。"
    static OrlinthConfigurationValidationError invalidSnapshot(std::int64_t schemaVersion);

    // The port list parser's text (`InterceptPorts::parse`).
    static OrlinthConfigurationValidationError invalidInterceptPorts(std::string message);
    // "上游 CA 文件需要是绝对路径：" + path + "。"
    static OrlinthConfigurationValidationError invalidUpstreamCAFile(const std::string& path);
    // "本地映射的路径需要是绝对路径：" + path + "。" (empty: "本地映射需要填写本地路径。")
    static OrlinthConfigurationValidationError invalidMapLocalPath(const std::string& path);
    // "限速规则的延迟需要是 0-60000 毫秒。" or "限速规则的速率需要是 0-10000000 KiB/s。"
    static OrlinthConfigurationValidationError invalidThrottleLatency();
    static OrlinthConfigurationValidationError invalidThrottleRate();

    friend bool operator==(const OrlinthConfigurationValidationError&,
                           const OrlinthConfigurationValidationError&) = default;
};

}  // namespace orlinth
