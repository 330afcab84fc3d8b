// libFuzzer entry point for the recipe CSV reader: the input is an import file for a
// small template of a text key, a bounded number and a choice.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/recipes/csv.hpp"

namespace {

kel::recipes::Template fuzzTemplate() {
  using namespace kel::recipes;
  Template t;
  t.Name = "Mixer";
  Field code;
  code.Key = "code";
  code.Label = "Code";
  code.Kind = "text";
  code.IsKey = true;
  Field speed;
  speed.Key = "speed";
  speed.Label = "Speed";
  speed.Kind = "number";
  speed.Unit = "rpm";
  speed.Min = 0;
  speed.Max = 3000;
  Field level;
  level.Key = "level";
  level.Label = "Level";
  level.Kind = "choice";
  level.Options = {{"Low", Value(1.0)}, {"High", Value(2.0)}, {"On", Value(true)}};
  t.Fields = {code, speed, level};
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const kel::recipes::Template t = fuzzTemplate();
  std::string refused;
  auto rows = kel::recipes::readImport(
      t, std::string_view(reinterpret_cast<const char*>(data), size), refused);
  for (const auto& r : rows) (void)kel::recipes::unsafeCell(r.pub.Name);
  return 0;
}
