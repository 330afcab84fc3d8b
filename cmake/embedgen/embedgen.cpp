// Build-time tool: writes a .cpp that holds files as byte arrays (see kel_embed).
// usage: embedgen [--compress] OUT NAMESPACE BASEDIR FILE...
// With --compress each file also gets a gzip and a Brotli form of the very bytes carried,
// each carried only where it is clearly smaller.
#include <brotli/encode.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A compressed form is carried when it saves at least a twentieth of the form it would
// replace (gzip the plain file, Brotli the gzip form where there is one): fonts and
// pictures, compressed already, would only add their size again.
constexpr size_t kWorthTwentieths = 19;

std::optional<std::string> gzipOf(const std::string& data) {
  z_stream z{};
  // 15 + 16: a gzip wrapper; zlib leaves its time stamp 0, so builds stay reproducible.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

std::optional<std::string> brotliOf(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  size_t n = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             data.size(), reinterpret_cast<const uint8_t*>(data.data()), &n,
                             reinterpret_cast<uint8_t*>(out.data())))
    return std::nullopt;
  out.resize(n);
  return out;
}

bool worth(size_t form, size_t replaced) { return form * 20 <= replaced * kWorthTwentieths; }

void array(std::ostringstream& out, const char* prefix, size_t index, const std::string& data) {
  static const char* hex = "0123456789abcdef";
  out << "const unsigned char " << prefix << index << "[] = {";
  for (size_t j = 0; j < data.size(); ++j) {
    auto c = static_cast<unsigned char>(data[j]);
    out << "0x" << hex[c >> 4] << hex[c & 15] << ',';
    if (j % 32 == 31) out << '\n';
  }
  out << "0x00};\n";  // trailing NUL, not counted
}

std::string view(const char* prefix, size_t index, const std::string& data) {
  return "{reinterpret_cast<const char*>(" + std::string(prefix) + std::to_string(index) + "), " +
         std::to_string(data.size()) + "}";
}

struct Entry {
  std::string path;
  std::string plain, gzip, br;  // gzip and br empty when not carried
};

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  const bool compress = argc > 1 && std::strcmp(argv[1], "--compress") == 0;
  if (compress) ++first;
  if (argc < first + 3) {
    std::fprintf(stderr, "usage: embedgen [--compress] OUT NAMESPACE BASEDIR FILE...\n");
    return 2;
  }
  const char* outPath = argv[first];
  const char* ns = argv[first + 1];
  namespace fs = std::filesystem;
  const fs::path base = fs::weakly_canonical(argv[first + 2]);
  std::ostringstream out;
  out << "// Generated at build time; do not edit.\n#include \"internal/core/embed.hpp\"\n\n";
  out << "namespace " << ns << " {\nnamespace {\n";
  std::vector<Entry> table;
  for (int i = first + 3; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "embedgen: cannot read %s\n", argv[i]);
      return 1;
    }
    Entry e;
    e.plain.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    e.path = fs::weakly_canonical(argv[i]).lexically_relative(base).generic_string();
    if (compress && !e.plain.empty()) {
      std::optional<std::string> gz = gzipOf(e.plain), br = brotliOf(e.plain);
      if (!gz || !br) {
        std::fprintf(stderr, "embedgen: cannot compress %s\n", argv[i]);
        return 1;
      }
      if (worth(gz->size(), e.plain.size())) e.gzip = std::move(*gz);
      if (worth(br->size(), e.gzip.empty() ? e.plain.size() : e.gzip.size())) e.br = std::move(*br);
    }
    const size_t n = table.size();
    array(out, "f", n, e.plain);
    if (!e.gzip.empty()) array(out, "g", n, e.gzip);
    if (!e.br.empty()) array(out, "b", n, e.br);
    table.push_back(std::move(e));
  }
  out << "}  // namespace\n\nconst std::vector<kel::core::EmbeddedFile>& EmbeddedFiles() {\n";
  out << "  static const std::vector<kel::core::EmbeddedFile> files = {\n";
  for (size_t i = 0; i < table.size(); ++i) {
    const Entry& e = table[i];
    std::string name;
    for (char c : e.path) {
      if (c == '"' || c == '\\') name += '\\';
      name += c;
    }
    out << "      {\"" << name << "\", " << view("f", i, e.plain);
    if (!e.gzip.empty() || !e.br.empty())
      out << ", " << (e.gzip.empty() ? "{}" : view("g", i, e.gzip)) << ", "
          << (e.br.empty() ? "{}" : view("b", i, e.br));
    out << "},\n";
  }
  out << "  };\n  return files;\n}\n\n}  // namespace " << ns << "\n";
  std::string text = out.str();
  {
    std::ifstream old(outPath, std::ios::binary);
    std::string prev((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    if (prev == text) return 0;
  }
  std::ofstream f(outPath, std::ios::binary | std::ios::trunc);
  f << text;
  return f ? 0 : 1;
}
