#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Runs a program's `body`: an error it throws is printed as `printError`
// prints it (in the form the "--pretty" and "--human" switches of `arguments`
// ask for, read up front so that even a failing parse is printed) and gives
// the exit status; 0 otherwise.
int runPrintingErrors(const std::vector<std::string>& arguments, const std::function<void()>& body);

// The bytes as UTF-8 (invalid sequences replaced by U+FFFD) and a line feed on
// stdout.
void printRawData(std::string_view bytes);

// One compact JSON value (no envelope) and a line feed on stdout, flushed: a
// line of a stream of records. False when stdout is gone.
bool printJSONLine(const JSON& value);

}  // namespace orlinth::CLIPrinter
