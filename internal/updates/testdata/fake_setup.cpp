// A stand-in for an update's setup program: appends its arguments (after the program
// name) as one line to "setup-calls" beside it, writes the file named by /LOG= and ends
// with the code in "setup-exit" beside it (0 when there is none).
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  std::string self = argv[0];
  const size_t slash = self.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : self.substr(0, slash);
  std::string line = self.substr(slash == std::string::npos ? 0 : slash + 1);
  for (int i = 1; i < argc; ++i) {
    line += ' ';
    line += argv[i];
    if (std::strncmp(argv[i], "/LOG=", 5) == 0) std::ofstream(argv[i] + 5) << "setup ran\n";
  }
  std::ofstream(dir + "/setup-calls", std::ios::app) << line << "\n";
  int code = 0;
  if (std::ifstream in(dir + "/setup-exit"); in) in >> code;
  return code;
}
