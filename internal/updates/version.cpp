// Version parsing and order, and update file names.
#include "internal/updates/version.hpp"

#include <charconv>

#include "internal/core/gofmt.hpp"
#include "internal/updates/shared.hpp"

namespace kel::updates {
namespace {

using detail::trim;

// On failure out keeps its old value. "007" gives 7; 18446744073709551616, one above the largest
// value, fails.
bool decimal(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  // Leading zeros are allowed; a number too large for 64 bits is not a version.
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// An empty list is a release and ranks above any pre-release. Otherwise the first differing
// identifier decides, numbers by value: alpha.2 comes before alpha.10. If one list runs out first,
// the shorter is lower: rc before rc.1.
int comparePre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    uint64_t x = 0, y = 0;
    const bool nx = decimal(a[i], x), ny = decimal(b[i], y);
    if (nx && ny) {
      if (x != y) return x < y ? -1 : 1;
    } else if (nx != ny) {
      // A number ranks below a text, so 1.0.0-1 comes before 1.0.0-alpha. Digits too large for 64
      // bits count as text here.
      return nx ? -1 : 1;
    } else if (a[i] != b[i]) {
      return a[i] < b[i] ? -1 : 1;
    }
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

Result<Version> parseVersion(std::string_view text) {
  std::string_view s = trim(text);
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  // Build data must go before the search for "-", since it may hold one itself: in "1.2.3+a-b" the
  // dash starts no pre-release.
  if (size_t plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  const std::string_view shown = s;
  std::string_view core = s, pre;
  bool hasPre = false;
  // Only the first dash splits; "1.2.3-a-b" has the single identifier "a-b".
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    core = s.substr(0, dash);
    pre = s.substr(dash + 1);
    hasPre = true;
  }
  Version v;
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  size_t n = 0;
  for (size_t start = 0;;) {
    size_t dot = core.find('.', start);
    std::string_view piece =
        core.substr(start, dot == std::string_view::npos ? core.npos : dot - start);
    // The count is tested first, which keeps parts[n] in bounds when a fourth number follows. An
    // empty piece, as in "1..2", fails in decimal().
    if (n == 3 || !decimal(piece, *parts[n]))
      return kel::Err::Newf("{} is not a version", core::Quote(shown));
    ++n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (n != 3) return kel::Err::Newf("{} is not a version", core::Quote(shown));
  if (hasPre) {
    for (size_t start = 0;;) {
      size_t dot = pre.find('.', start);
      // Identifiers are copied out, so the Version does not depend on the caller's text. They are
      // not checked: "1.0.0-" gets one empty identifier and so still ranks below 1.0.0.
      v.pre.emplace_back(pre.substr(start, dot == std::string_view::npos ? pre.npos : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  return v;
}

Result<int> CompareVersions(std::string_view a, std::string_view b) {
  Result<Version> x = parseVersion(a);
  if (!x) return x.err();
  Result<Version> y = parseVersion(b);
  if (!y) return y.err();
  const uint64_t xs[] = {x->major, x->minor, x->patch};
  const uint64_t ys[] = {y->major, y->minor, y->patch};
  for (int i = 0; i < 3; ++i)
    if (xs[i] != ys[i]) return xs[i] < ys[i] ? -1 : 1;
  return comparePre(x->pre, y->pre);
}

// Different texts can give the same name: "1.0+5" and "1.0_5" both become "1.0_5".
std::string safeName(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '-') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    out.push_back('_');
    // One "_" for the whole character: skip its continuation bytes.
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 1;
    size_t j = i + 1;
    // Stops early at a byte that continues nothing, so a cut-off character does not swallow its
    // neighbour: 0xE2 followed by "a" gives "_a".
    while (j < text.size() && j < i + len && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80)
      ++j;
    i = j;
  }
  return out;
}

// Every platform other than "darwin" gets ".exe"; version "1.2.0+5" ends the name in
// "-1.2.0_5.exe".
std::string UpdateFileName(std::string_view version, std::string_view platform) {
  return "Kelvanor-Update-" + safeName(version) + (platform == "darwin" ? "-macOS.update" : ".exe");
}

bool isUpdateFile(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = name.substr(dot);
  if (ext.find_first_of("/\\") != std::string_view::npos) return false;
  // Compared in lower case, so "SETUP.EXE" counts too.
  std::string lower(ext);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == ".exe" || lower == ".update";
}

}  // namespace kel::updates
