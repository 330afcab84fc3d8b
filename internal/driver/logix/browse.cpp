// The controller's tag tree from the client's tag cache: tags at the root, structure
// members below them.
#include <algorithm>

#include "internal/driver/logix/logix.hpp"

namespace kel::driver::logix {

namespace cip = platform::cip;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equalFold(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// The template of a node's path, or none. Depth is bounded by the path's dots.
std::shared_ptr<cip::UDTDescriptor> findUDT(const cip::Client& c, std::string_view path) {
  if (auto it = c.KnownTags().find(lower(path)); it != c.KnownTags().end()) return it->second.UDT;
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return nullptr;
  auto parent = findUDT(c, path.substr(0, dot));
  if (!parent) return nullptr;
  const std::string_view member = path.substr(dot + 1);
  for (const auto& m : parent->Members)
    if (equalFold(m.Name, member)) return m.UDT;
  return nullptr;
}

// The characters a text tag holds as the controller declares them, or 0 when the node
// is no text. The controller's STRING structure (the one the reads decode as text) says
// it in its DATA member's element count; the simulator's own text code is that STRING.
int64_t stringChars(uint8_t code, const cip::UDTDescriptor* udt) {
  if (!udt) return code == cip::kTypeString ? static_cast<int64_t>(cip::kStringChars) : 0;
  if (udt->Info.Handle != cip::kStringHandle && udt->Instance_ID != cip::kStringHandle) return 0;
  for (const auto& m : udt->Members)
    if (equalFold(m.Name, "DATA") && (m.Info.Type & 0x8000) == 0 &&
        (m.Info.Type & 0xFF) == cip::kTypeSINT)
      return m.Info.Info > 0 ? m.Info.Info : static_cast<int64_t>(cip::kStringChars);
  return 0;
}

// A leaf of text: its type and declared length.
void markText(BrowseNode& n, int64_t chars) {
  n.Folder = false;
  n.DataType = "STRING";
  n.StringLength = chars;
}

}  // namespace

std::vector<BrowseNode> browseNodes(const cip::Client& c, std::string_view path) {
  std::vector<BrowseNode> out;
  if (path.empty()) {
    for (const auto& [key, t] : c.KnownTags()) {
      if (t.Name.rfind("__", 0) == 0) continue;
      if (!t.Array_Order.empty()) continue;
      BrowseNode n;
      n.Address = t.Name;
      n.Name = t.Name;
      n.Writable = true;
      const uint16_t word = static_cast<uint16_t>(t.Info.Type | (t.Info.TypeInfo << 8));
      if (const int64_t chars = stringChars(t.Info.Type, t.UDT.get())) {
        markText(n, chars);
      } else if (t.UDT) {
        n.Folder = true;
      } else if ((word & 0x8000) == 0 && (word & 0x1000) == 0) {
        n.DataType = std::string(browseType(t.Info.Type));
      }
      if (!n.Folder && n.DataType.empty()) continue;
      out.push_back(std::move(n));
    }
  } else {
    auto udt = findUDT(c, path);
    if (!udt) return out;
    for (const auto& m : udt->Members) {
      if (m.Name.rfind("ZZZZ", 0) == 0 || m.Name.rfind("__", 0) == 0) continue;
      BrowseNode n;
      n.Address = std::string(path) + "." + m.Name;
      n.Name = m.Name;
      n.Writable = true;
      if (const int64_t chars = stringChars(0, m.UDT.get())) {
        markText(n, chars);
      } else if (m.UDT) {
        n.Folder = true;
      } else {
        n.DataType = std::string(browseType(static_cast<uint8_t>(m.Info.Type)));
        if (n.DataType.empty()) continue;
      }
      out.push_back(std::move(n));
    }
  }
  std::sort(out.begin(), out.end(),
            [](const BrowseNode& a, const BrowseNode& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace kel::driver::logix
