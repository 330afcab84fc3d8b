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

// tshark's full decode (-V) of each segment, in order, from one run of tshark: every
// segment is a packet of its own between addresses of its own, so no segment is taken
// for part of another's stream. decodeAs adds "-d" rules ("tcp.port==9600,omron"), prefs
// "-o" settings ("mqtt.default_version:MQTT v5.0"). Empty when a tool failed or is missing.
inline std::vector<std::string> TsharkFrames(const std::vector<Segment>& segs,
                                             const std::vector<std::string>& decodeAs = {},
                                             const std::vector<std::string>& prefs = {}) {
  if (segs.empty() || segs.size() > 60000) return {};
  char tmpl[] = "/tmp/kel-tshark-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return {};
  const std::filesystem::path dir = tmpl;
  std::vector<std::string> frames;
  auto fail = [&] {
    std::filesystem::remove_all(dir);
    return std::vector<std::string>{};
  };
  const auto all = dir / "all.pcap";
  std::vector<std::string> merge = {"mergecap", "-a", "-w", all.string()};
  for (size_t i = 0; i < segs.size(); ++i) {
    const auto txt = dir / ("seg" + std::to_string(i) + ".txt");
    const auto pcap = dir / ("seg" + std::to_string(i) + ".pcap");
    {
      std::ofstream f(txt);
      char line[32];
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
    // Loopback addresses, written into the file only.
    const std::string host = std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    Program t2p({"text2pcap", "-q", "-4", "127.1." + host + ",127.2." + host, "-T",
                 std::to_string(segs[i].src) + "," + std::to_string(segs[i].dst), txt.string(),
                 pcap.string()});
    if (!t2p.Started() || t2p.Wait(std::chrono::seconds(30)) != 0) return fail();
    merge.push_back(pcap.string());
  }
  Program mc(merge);
  if (!mc.Started() || mc.Wait(std::chrono::seconds(30)) != 0) return fail();
  std::vector<std::string> argv = {"tshark", "-n", "-V", "-r", all.string()};
  for (const std::string& d : decodeAs) {
    argv.push_back("-d");
    argv.push_back(d);
  }
  for (const std::string& o : prefs) {
    argv.push_back("-o");
    argv.push_back(o);
  }
  Program ts(argv);
  if (!ts.Started()) return fail();
  while (auto l = ts.ReadLine(std::chrono::seconds(60))) {
    if (l->starts_with("Frame ") || frames.empty()) frames.emplace_back();
    frames.back() += *l + "\n";
  }
  if (ts.Wait(std::chrono::seconds(30)) != 0 || frames.size() != segs.size()) return fail();
  std::filesystem::remove_all(dir);
  return frames;
}

// The decodes of TsharkFrames as one text.
inline std::string Tshark(const std::vector<Segment>& segs,
                          const std::vector<std::string>& decodeAs = {},
                          const std::vector<std::string>& prefs = {}) {
  std::string out;
  for (const std::string& f : TsharkFrames(segs, decodeAs, prefs)) out += f;
  return out;
}

// Whether a decode shows tshark's marks of a frame it could not read.
inline bool TsharkFlagged(const std::string& decode) {
  return decode.find("Malformed") != std::string::npos ||
         decode.find("[Expert Info (Error") != std::string::npos;
}

}  // namespace kel::testing
