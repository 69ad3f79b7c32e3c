#pragma once
// The service executable's command line: install | uninstall | debug.
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::service {

inline constexpr std::string_view usageLine = "tarn-service: install | uninstall | debug";

// The argument in double quotes with backslash escapes, as the error line names a bad command.
std::string quoteArgument(std::string_view text);

// Runs the command named by args[0] (the program name excluded) and returns the exit code.
int runCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tarn::service
