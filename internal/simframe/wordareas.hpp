// The word memory of a simulated PLC: one list of words per area or device code, all of
// one length, each made (zeroed) on first use. Not locked: the device holds its own lock
// around every use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace kel::simframe {

class WordAreas {
 public:
  explicit WordAreas(size_t words) : words_(words) {}

  std::vector<uint16_t>& At(uint8_t code) {
    auto& a = areas_[code];
    if (a.empty()) a.resize(words_);
    return a;
  }
  // Copies words into an area from start on (cut at the area's end).
  void Set(uint8_t code, size_t start, std::span<const uint16_t> words) {
    auto& a = At(code);
    for (size_t i = 0; i < words.size() && start + i < a.size(); ++i) a[start + i] = words[i];
  }
  // count words of an area from start (zeros past its end).
  std::vector<uint16_t> Get(uint8_t code, size_t start, size_t count) {
    auto& a = At(code);
    std::vector<uint16_t> out(count);
    for (size_t i = 0; i < count && start + i < a.size(); ++i) out[i] = a[start + i];
    return out;
  }

 private:
  size_t words_;
  std::map<uint8_t, std::vector<uint16_t>> areas_;
};

}  // namespace kel::simframe
