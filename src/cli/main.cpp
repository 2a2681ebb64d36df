#include <memory>
#include <string>
#include <vector>

#include "cli/CLICommand.hpp"
#include "cli/CLIError.hpp"
#include "cli/CLIParser.hpp"
#include "cli/CLIPrinter.hpp"
#include "core/configuration/OrlinthConfigurationRepository.hpp"
#include "core/configuration/OrlinthDefaults.hpp"
#include "core/platform/DBusNotificationCenter.hpp"

int main(int argc, char** argv) {
    using namespace orlinth;

    // The store of the application's preference domain and the session-bus
    // notification centre; neither touches the disk or the bus until used.
    OrlinthConfigurationRepository repository(OrlinthDefaults::appDefaults(),
                                              std::make_shared<DBusNotificationCenter>());
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);

    // The output switches, read once up front so that even a failing parse is
    // printed (then in the default form).
    bool pretty = false;
    bool human = false;
    try {
        auto parsed = CLIParser::parse(arguments);
        pretty = parsed.hasFlag("pretty");
        human = parsed.hasFlag("human");
    } catch (const std::exception&) {
    }

    CLICommand command(repository, argc > 0 && argv[0] ? argv[0] : "");
    try {
        command.run(arguments);
    } catch (const std::exception& error) {
        CLIPrinter::printError(error, pretty, human);
        return exitStatus(error);
    }
    return 0;
}
