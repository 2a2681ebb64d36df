#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "core/configuration/OrlinthJSONOutput.hpp"
#include "core/model/JSON.hpp"

namespace orlinth::CLIPrinter {

// With `human` and a message: the message and a line feed on stdout.
// Otherwise the success envelope of `data` and `message`, and a line feed. An
// encoding failure is thrown as `CLIPassedOnError`.
void printSuccess(const JSON& data, const std::optional<std::string>& message, bool pretty, bool human);

template <class T>
requires(!std::is_same_v<T, JSON>) void printSuccess(const T& data, const std::optional<std::string>& message,
                                                     bool pretty, bool human) {
    printSuccess(toJSONValue(data), message, pretty, human);
}

// With `human`: the message and a line feed on stderr. Otherwise the error
// envelope (code from the error's kind, empty details) and a line feed; the
// literal fallback text if even that cannot be encoded.
void printError(const std::exception& error, bool pretty, bool human);

// The bytes as UTF-8 (invalid sequences replaced by U+FFFD) and a line feed on
// stdout.
void printRawData(std::string_view bytes);

}  // namespace orlinth::CLIPrinter
