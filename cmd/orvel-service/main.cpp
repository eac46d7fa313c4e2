// orvel-service: the privileged background service of Orvel VPN.
//   orvel-service        run under the system's service manager
//   orvel-service run    run in the foreground until Ctrl+C or a shutdown request
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "program.h"

namespace {

void PrintDefaults() { std::fprintf(stderr, "Usage of orvel-service:\n"); }

}  // namespace

int main(int argc, char** argv) {
  using namespace orvel::service_main;
  PrepareSignals();

  // Option parsing: no options are defined, so any argument that looks like one ends the program
  // (help: 0, anything else: 2), as a standard flag parser does. "--" ends the options.
  std::vector<std::string> rest;
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (const auto eq = name.find('='); eq != std::string_view::npos) name = name.substr(0, eq);
    if (name == "h" || name == "help") {
      PrintDefaults();
      return 0;
    }
    std::fprintf(stderr, "flag provided but not defined: -%.*s\n", static_cast<int>(name.size()),
                 name.data());
    PrintDefaults();
    return 2;
  }
  for (; i < argc; ++i) rest.emplace_back(argv[i]);

  if (rest.empty()) return RunServiceMode();
  if (rest[0] == "run") {
    const auto result = RunForeground();
    if (!result) std::fprintf(stderr, "Error: %s\n", result.error().message().c_str());
    std::fflush(stderr);
    FinishedStopping();
    return result ? 0 : 1;
  }
  std::fprintf(stderr, "Unknown command: %s\n", rest[0].c_str());
  std::fprintf(stderr, "Usage: orvel-service [run]\n");
  return 1;
}
