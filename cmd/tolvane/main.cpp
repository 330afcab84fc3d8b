// tolvane: the Kelvanor plant server. Only `version` and `help` work so far; the
// server's other commands arrive with the packages they drive.
#include <cstdio>
#include <string_view>

#include "version.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: tolvane <command>\n"
    "\n"
    "commands:\n"
    "  version   print the version\n"
    "  help      print this text\n";

}  // namespace

int main(int argc, char** argv) {
  const std::string_view cmd = argc > 1 ? argv[1] : "help";
  if (cmd == "version") {
    std::printf("tolvane %s\n", TOLVANE_VERSION);
    return 0;
  }
  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    std::fputs(kUsage.data(), stdout);
    return 0;
  }
  std::fprintf(stderr, "tolvane: unknown command %.*s\n\n%s", static_cast<int>(cmd.size()),
               cmd.data(), kUsage.data());
  return 2;
}
