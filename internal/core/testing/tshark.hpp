// An independent wire decoder for peer tests: frames our programs wrote are put into a
// capture file with text2pcap and decoded by tshark (both from Debian's tshark package).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/core/testing/program.hpp"

namespace kel::testing {

// One TCP segment of the capture, from port src to port dst.
struct Segment {
  int src = 0, dst = 0;
  std::vector<uint8_t> bytes;
};

// tshark's full decode (-V) of the segments, each in a packet of its own; decodeAs adds
// "-d" rules ("tcp.port==9600,omron"). Empty when either tool failed or is missing.
inline std::string Tshark(const std::vector<Segment>& segs,
                          const std::vector<std::string>& decodeAs = {}) {
  char tmpl[] = "/tmp/kel-tshark-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return {};
  const std::filesystem::path dir = tmpl;
  std::string out;
  std::vector<std::string> pcaps;
  for (size_t i = 0; i < segs.size(); ++i) {
    const auto txt = dir / ("seg" + std::to_string(i) + ".txt");
    const auto pcap = dir / ("seg" + std::to_string(i) + ".pcap");
    {
      std::ofstream f(txt);
      char line[16];
      for (size_t k = 0; k < segs[i].bytes.size(); ++k) {
        if (k % 16 == 0) {
          std::snprintf(line, sizeof line, "%s%06zx", k ? "\n" : "", k);
          f << line;
        }
        std::snprintf(line, sizeof line, " %02x", segs[i].bytes[k]);
        f << line;
      }
      f << "\n";
    }
    Program t2p({"text2pcap", "-q", "-T",
                 std::to_string(segs[i].src) + "," + std::to_string(segs[i].dst), txt.string(),
                 pcap.string()});
    if (!t2p.Started() || t2p.Wait(std::chrono::seconds(30)) != 0) {
      std::filesystem::remove_all(dir);
      return {};
    }
    pcaps.push_back(pcap.string());
  }
  for (const std::string& pcap : pcaps) {
    std::vector<std::string> argv = {"tshark", "-n", "-V", "-r", pcap};
    for (const std::string& d : decodeAs) {
      argv.push_back("-d");
      argv.push_back(d);
    }
    Program ts(argv);
    if (!ts.Started()) break;
    while (auto l = ts.ReadLine(std::chrono::seconds(30))) out += *l + "\n";
    if (ts.Wait(std::chrono::seconds(30)) != 0) {
      out.clear();
      break;
    }
  }
  std::filesystem::remove_all(dir);
  return out;
}

// Whether a decode shows tshark's marks of a frame it could not read.
inline bool TsharkFlagged(const std::string& decode) {
  return decode.find("Malformed") != std::string::npos ||
         decode.find("[Expert Info (Error") != std::string::npos;
}

}  // namespace kel::testing
