#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace orlinth {

// A failure of the tool itself. Every case carries its complete user-facing
// message; the code and the exit status follow from the case.
class CLIError : public std::exception {
public:
    enum class Kind { invalidArgument, validation, fileIO, installation, commandFailed };

    static CLIError invalidArgument(std::string message) {
        return {Kind::invalidArgument, std::move(message)};
    }
    static CLIError validation(std::string message) { return {Kind::validation, std::move(message)}; }
    static CLIError fileIO(std::string message) { return {Kind::fileIO, std::move(message)}; }
    static CLIError installation(std::string message) { return {Kind::installation, std::move(message)}; }
    static CLIError commandFailed(std::string message) { return {Kind::commandFailed, std::move(message)}; }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    // "invalid_argument", "validation_failed", "file_io_failed",
    // "installation_failed", "command_failed".
    std::string_view code() const;
    // 2, 3, 4, 5, 1.
    int exitStatus() const;

private:
    CLIError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

// Any other failure passed on from a lower layer (file and process services,
// JSON decoding, agent resources, the header parser), with that layer's
// description unchanged. It prints as "command_failed" with exit status 1.
class CLIPassedOnError : public std::exception {
public:
    explicit CLIPassedOnError(std::string description) : description_(std::move(description)) {}
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string description_;
};

// The code and exit status under which any failure prints.
std::string_view errorCode(const std::exception& error);
int exitStatus(const std::exception& error);

}  // namespace orlinth
