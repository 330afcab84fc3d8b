// tolvane: the Kelvanor plant server. The first word selects the command; each
// command parses its own options (see cli.hpp).
#include <iostream>
#include <string>
#include <vector>

#include "cmd/tolvane/cli.hpp"

int main(int argc, char** argv) {
  using namespace kel::cli;
  if (argc < 2) {
    std::cerr << Usage();
    return 2;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  kel::Err e = RunCommand(argv[1], args, Streams{std::cout, std::cerr});
  std::cout.flush();
  return ExitStatus(e, std::cerr);
}
