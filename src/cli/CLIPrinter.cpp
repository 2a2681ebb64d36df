#include "cli/CLIPrinter.hpp"

#include <cstdio>

#include "cli/CLIError.hpp"
#include "cli/CLIParser.hpp"
#include "core/configuration/OrlinthErrorResponse.hpp"
#include "core/configuration/OrlinthSuccessResponse.hpp"

namespace orlinth::CLIPrinter {
namespace {

void writeLine(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

}  // namespace

void printSuccess(const JSON& data, const std::optional<std::string>& message, bool pretty, bool human) {
    if (human && message) {
        writeLine(stdout, *message);
        return;
    }
    auto encoded = OrlinthJSONOutput::encode(OrlinthSuccessResponse<JSON>(data, message).toJSON(), pretty);
    if (!encoded) throw CLIPassedOnError(encoded.error().description);
    writeLine(stdout, encoded.value());
}

int runPrintingErrors(const std::vector<std::string>& arguments, const std::function<void()>& body) {
    bool pretty = false;
    bool human = false;
    try {
        auto parsed = CLIParser::parse(arguments);
        pretty = parsed.hasFlag("pretty");
        human = parsed.hasFlag("human");
    } catch (const std::exception&) {
    }
    try {
        body();
    } catch (const std::exception& error) {
        printError(error, pretty, human);
        return exitStatus(error);
    }
    return 0;
}

void printError(const std::exception& error, bool pretty, bool human) {
    std::string_view code = errorCode(error);
    std::string message = error.what();
    if (human) {
        writeLine(stderr, message);
        return;
    }
    auto encoded =
        OrlinthJSONOutput::encode(OrlinthErrorResponse(std::string(code), message).toJSON(), pretty);
    writeLine(stderr, encoded ? encoded.value() : OrlinthErrorResponse::fallbackText(code, message));
}

void printRawData(std::string_view bytes) {
    writeLine(stdout, OrlinthJSONOutput::replacingInvalidUTF8(bytes));
}

bool printJSONLine(const JSON& value) {
    auto encoded = OrlinthJSONOutput::encode(value, false);
    if (!encoded) throw CLIPassedOnError(encoded.error().description);
    writeLine(stdout, encoded.value());
    return !std::ferror(stdout);
}

}  // namespace orlinth::CLIPrinter
