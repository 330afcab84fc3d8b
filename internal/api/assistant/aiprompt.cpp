// The system text of a turn: the fixed instructions, the person's line and the guide.
#include "internal/api/assistant/aitoolset.hpp"
#include "internal/core/embed.hpp"

namespace kel::api::aidata {
const std::vector<core::EmbeddedFile>& EmbeddedFiles();
}

namespace kel::api {

namespace {

// Matches the embedded path exactly. A name that is not embedded gives an empty view, so its text
// is simply left out of the prompt and nothing fails.
std::string_view dataFile(std::string_view name) {
  for (const core::EmbeddedFile& f : aidata::EmbeddedFiles())
    if (f.path == name) return f.data;
  return {};
}

}  // namespace

std::string_view aiInstructions() { return dataFile("instructions.txt"); }
std::string_view aiGuide() { return dataFile("guide.md"); }

std::string aiSystemPrompt(const aiStatus& st, const User& u) {
  // Trailing line breaks and spaces go first, because the line about the person brings its own
  // newline; a final one kept here would leave a blank line between them.
  std::string_view ins = aiInstructions();
  while (!ins.empty() && (ins.back() == '\n' || ins.back() == ' ')) ins.remove_suffix(1);
  std::string out(ins);
  out += fmt::format("\nThe person is {} (role: {}).", u.Username, u.Role);
  if (!st.CanBuild) out += " They cannot build screens through you.";
  if (!st.CanWrite) out += " Writes to machines are not available to them through you.";
  out += "\n\nThe Kelvanor guide follows.\n\n";
  out += aiGuide();
  return out;
}

}  // namespace kel::api
