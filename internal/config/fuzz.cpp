// libFuzzer entry point for config.yaml: the text decoded over the defaults and checked as
// the start-up checks it; what decodes is written out, and the written file reads back as
// the same configuration and writes out the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/config/yaml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace c = kel::config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  c::Config cfg;
  if (c::detail::Decode(text, cfg)) return 0;
  (void)cfg.Validate();
  auto out = c::detail::Encode(cfg);
  if (!out) return 0;  // a text field that is not UTF-8 (a YAML escape) is not written
  c::Config again;
  if (c::detail::Decode(*out, again) || !(again == cfg)) std::abort();
  auto twice = c::detail::Encode(again);
  if (!twice || *twice != *out) std::abort();
  return 0;
}
