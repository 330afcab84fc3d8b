// modelpeer <script.json>: the scripted model peer as a program for black-box and
// browser tests. Prints "port <n>" once listening and serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "internal/ai/testing/modelpeer.hpp"

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::vector<kel::ai::testing::Step> steps;
  if (argc > 1) {
    std::ifstream in(argv[1]);
    if (!in) {
      std::fprintf(stderr, "modelpeer: cannot read %s\n", argv[1]);
      return 2;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    auto s = kel::ai::testing::ParseScript(ss.str());
    if (!s) {
      std::fprintf(stderr, "modelpeer: %s\n", s.err().Text().c_str());
      return 2;
    }
    steps = std::move(*s);
  }
  auto peer = kel::ai::testing::ModelPeer::Start();
  if (!peer) {
    std::fprintf(stderr, "modelpeer: %s\n", peer.err().Text().c_str());
    return 1;
  }
  (*peer)->Push(std::move(steps));
  std::printf("port %d\n", (*peer)->Port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
