// Build-time tool: writes a .cpp that holds files as byte arrays (see kel_embed).
// usage: embedgen OUT NAMESPACE BASEDIR FILE...
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: embedgen OUT NAMESPACE BASEDIR FILE...\n");
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path base = fs::weakly_canonical(argv[3]);
  std::ostringstream out;
  out << "// Generated at build time; do not edit.\n#include \"internal/core/embed.hpp\"\n\n";
  out << "namespace " << argv[2] << " {\nnamespace {\n";
  std::vector<std::pair<std::string, size_t>> table;
  for (int i = 4; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "embedgen: cannot read %s\n", argv[i]);
      return 1;
    }
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out << "const unsigned char f" << table.size() << "[] = {";
    static const char* hex = "0123456789abcdef";
    for (size_t j = 0; j < data.size(); ++j) {
      auto c = static_cast<unsigned char>(data[j]);
      out << "0x" << hex[c >> 4] << hex[c & 15] << ',';
      if (j % 32 == 31) out << '\n';
    }
    out << "0x00};\n";  // trailing NUL, not counted
    std::string rel = fs::weakly_canonical(argv[i]).lexically_relative(base).generic_string();
    table.emplace_back(rel, data.size());
  }
  out << "}  // namespace\n\nconst std::vector<kel::core::EmbeddedFile>& EmbeddedFiles() {\n";
  out << "  static const std::vector<kel::core::EmbeddedFile> files = {\n";
  for (size_t i = 0; i < table.size(); ++i) {
    std::string name;
    for (char c : table[i].first) {
      if (c == '"' || c == '\\') name += '\\';
      name += c;
    }
    out << "      {\"" << name << "\", {reinterpret_cast<const char*>(f" << i << "), "
        << table[i].second << "}},\n";
  }
  out << "  };\n  return files;\n}\n\n}  // namespace " << argv[2] << "\n";
  std::string text = out.str();
  {
    std::ifstream old(argv[1], std::ios::binary);
    std::string prev((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    if (prev == text) return 0;
  }
  std::ofstream f(argv[1], std::ios::binary | std::ios::trunc);
  f << text;
  return f ? 0 : 1;
}
