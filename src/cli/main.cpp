#include <memory>
#include <string>
#include <vector>

#include "cli/CLICommand.hpp"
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
    CLICommand command(repository, argc > 0 && argv[0] ? argv[0] : "");
    return CLIPrinter::runPrintingErrors(arguments, [&] { command.run(arguments); });
}
