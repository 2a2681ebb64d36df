// orlinthctl-cert: the `cert` commands of orlinthctl, which starts this program
// in its own place (same arguments, same output and exit status).
#include <memory>
#include <string>
#include <vector>

#include "cli/CLIPrinter.hpp"
#include "cli/certificates/CertificateCommands.hpp"
#include "core/configuration/OrlinthConfigurationRepository.hpp"
#include "core/configuration/OrlinthDefaults.hpp"
#include "core/platform/DBusNotificationCenter.hpp"

int main(int argc, char** argv) {
    using namespace orlinth;

    OrlinthConfigurationRepository repository(OrlinthDefaults::appDefaults(),
                                              std::make_shared<DBusNotificationCenter>());
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return CLIPrinter::runPrintingErrors(arguments, [&] { CertificateCommands(repository).run(arguments); });
}
