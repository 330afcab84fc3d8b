// A file carried inside the program (SQL migrations, the browser client), made at
// build time by kel_embed. The bytes are followed by a NUL not counted in size.
#pragma once

#include <string_view>
#include <vector>

namespace kel::core {

struct EmbeddedFile {
  std::string_view path;  // relative to the embedded folder, '/'-separated
  std::string_view data;
  // The same bytes compressed (gzip, Brotli), where the embedding made them and they are
  // clearly smaller; empty otherwise. Each decompresses to data exactly.
  std::string_view gzip = {};
  std::string_view br = {};
};

}  // namespace kel::core
