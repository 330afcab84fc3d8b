// libFuzzer entry point for the static table widget's settings as a stored dashboard holds
// them: the designer's checks (findings, formula work), then the settings read and the
// whole grid computed over a few logged rows, as the report and the screen do. A table
// that passes the checks is computed; its job is stopped after a while, as a report's
// deadline stops it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <date/tz.h>

#include "internal/reports/statictable.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kel::reports;
  const std::string_view props(reinterpret_cast<const char*>(data), size);
  (void)staticFinding(props);
  (void)readStaticLook(props);
  if (!staticWork(props).over.empty()) return 0;  // refused when it is stored
  const staticProps p = readStaticProps(props);
  static const staticRows rows{
      {"load", "name", "at"},
      {{Cell(4.5), Cell(std::string("press")), Cell(int64_t{1767225600000})},
       {Cell(int32_t{-2}), Cell(std::string("oven")), Cell(int64_t{1767225660000})},
       {Cell{}, Cell(true), Cell(int64_t{1767225720000})}}};
  static const date::time_zone* utc = date::locate_zone("UTC");
  int asked = 0;
  try {
    (void)computeStatic(p, size > 0 && data[0] % 2 ? &rows : nullptr, utc,
                        [&] { return ++asked > 64; });
  } catch (const fStop&) {
  }
  return 0;
}
