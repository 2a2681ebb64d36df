#include "services/tls/PrivilegedCommandRunner.hpp"

#include <unistd.h>

namespace orlinth {

PkexecCommandRunner::PkexecCommandRunner(std::string pkexecPath) : pkexecPath_(std::move(pkexecPath)) {}

std::vector<std::string> PkexecCommandRunner::commandLine(const std::string& program,
                                                          const std::vector<std::string>& arguments) const {
    std::vector<std::string> line;
    if (::geteuid() != 0) line.push_back(pkexecPath_);
    line.push_back(program);
    line.insert(line.end(), arguments.begin(), arguments.end());
    return line;
}

ProcessResult PkexecCommandRunner::run(const std::string& program, const std::vector<std::string>& arguments,
                                       const std::string& standardInput) {
    auto line = commandLine(program, arguments);
    std::vector<std::string> rest(line.begin() + 1, line.end());
    // No timeout: the administrator prompt waits for the person. pkexec
    // hands its standard input on to the program.
    ProcessOptions options;
    options.standardInput = standardInput;
    return runProcess(line.front(), rest, options);
}

}  // namespace orlinth
