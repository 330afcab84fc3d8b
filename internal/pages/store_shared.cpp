// Small functions every page operation shares: slugs, public ids, JSON comparison, the
// component walk, audit entries and the slug conflict.
#include <openssl/evp.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <boost/json.hpp>

#include "internal/core/core.hpp"
#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/random.hpp"
#include "internal/pages/service.hpp"
#include "internal/pages/store_internal.hpp"
#include "internal/store/db.hpp"
#include "internal/store/errors.hpp"

namespace kel::pages {

namespace {

bool slugChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string trimDashes(std::string s) {
  size_t b = s.find_first_not_of('-');
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of('-');
  return s.substr(b, e - b + 1);
}

}  // namespace

// Builds the slug from the lower-cased name. "Mixer (copy)" gives "mixer-copy"; "Öl" leaves just
// "l", too short for a slug, and becomes "page-l".
std::string Slugify(std::string_view name) {
  std::string lower;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  // The root locale keeps the result the same whatever language the server runs in.
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(lower);

  // Every byte of a character outside a-z and 0-9 is outside them too, so a walk over
  // bytes turns each run of such characters into one dash.
  std::string out;
  bool dash = false;
  for (char c : lower) {
    if (slugChar(c)) {
      // A dash is written only once another slug character follows, so leading and trailing runs
      // leave nothing behind.
      if (dash && !out.empty()) out += '-';
      dash = false;
      out += c;
    } else {
      dash = true;
    }
  }
  out = trimDashes(std::move(out));
  // The cut at 63 characters can fall right after a dash, hence the second trim.
  if (out.size() >= 64) out = trimDashes(out.substr(0, 63));
  if (out.size() < 2) out = "page-" + out;
  return out;
}

// Returns the prefix, an underscore and ten random characters. The alphabet leaves out l, o, I, O,
// 0 and 1, which are easily misread.
std::string NewPublicID(std::string_view prefix) {
  static constexpr std::string_view kAlphabet =
      "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  static_assert(kAlphabet.size() == 56);
  // 224 = 4 × 56: bytes at or above it are drawn again, so every character is equally
  // likely.
  std::string out(prefix);
  out += '_';
  int have = 0;
  // A block of 16 bytes may hold fewer than ten usable ones, so blocks are drawn until ten
  // characters are there. Byte 223 gives 223 % 56 = 55, the last character; byte 224 is skipped.
  while (have < 10) {
    uint8_t buf[16];
    core::RandomBytes(buf, sizeof buf);
    for (uint8_t b : buf) {
      if (have == 10) break;
      if (b >= 224) continue;
      out += kAlphabet[b % 56];
      ++have;
    }
  }
  return out;
}

// Text that does not parse equals nothing, not even an identical text.
bool jsonEqual(std::string_view a, std::string_view b) {
  auto va = core::ParseJSON(a);
  if (!va) return false;
  auto vb = core::ParseJSON(b);
  if (!vb) return false;
  return core::CanonicalJSON(*va) == core::CanonicalJSON(*vb);
}

// Visits a parent before its children and siblings in order, skipping empty entries. readPages
// relies on this order when it takes the first instance of a symbol.
void walkComponents(const std::vector<std::optional<Component>>& comps,
                    const std::function<void(const Component&)>& visit) {
  for (const auto& c : comps) {
    if (!c) continue;
    visit(*c);
    walkComponents(c->Children, visit);
  }
}

// The entry is written through q, so passing a transaction ties it to the change it describes.
kel::Err audit(const core::Context& ctx, store::Q& q, const Actor& a, std::string_view action,
               std::string_view entity, std::string_view entityID, store::AuditDetails details,
               const core::Clock& clock) {
  store::AuditEvent ev{.UserID = a.ID,
                       .Username = a.Username,
                       .Action = std::string(action),
                       .Entity = std::string(entity),
                       .EntityID = std::string(entityID),
                       .Details = std::move(details)};
  return store::AppendAudit(ctx, q, ev, clock);
}

// Turns a violation of the unique slug, under either constraint name, into an error on the slug
// field. Other errors pass through unchanged.
kel::Err slugConflict(kel::Err err) {
  auto name = store::UniqueViolation(err);
  if (name && (*name == "pages_slug" || *name == "pages_slug_key"))
    return core::FieldErr("NAME_TAKEN", "slug", "Another page already uses this URL slug.");
  return err;
}

// --- file-local helpers shared across the page store files ---

std::string jsonText(std::string_view s) {
  std::string out;
  core::JsonWriter w(out);
  w.String(s);
  return out;
}

std::string jsonInt(int64_t v) { return std::to_string(v); }

std::string trimSpace(std::string_view s) {
  // Unicode white space at both ends, as a person types it around a name.
  auto isSpaceAt = [&](size_t i, size_t* len) {
    int32_t pos = static_cast<int32_t>(i);
    UChar32 c;
    // U8_NEXT moves pos past the character and sets c negative for malformed UTF-8. Such bytes are
    // not white space, so trimming stops there and keeps them.
    U8_NEXT(s.data(), pos, static_cast<int32_t>(s.size()), c);
    *len = static_cast<size_t>(pos) - i;
    return c >= 0 && u_isUWhiteSpace(c);
  };
  size_t b = 0;
  while (b < s.size()) {
    size_t len = 0;
    if (!isSpaceAt(b, &len)) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last character.
    size_t st = e - 1;
    while (st > b && (static_cast<uint8_t>(s[st]) & 0xC0) == 0x80) --st;
    size_t len = 0;
    // The character found by stepping back must end exactly at e; stray continuation bytes fail
    // this test and stay in the text.
    if (!isSpaceAt(st, &len) || st + len != e) break;
    e = st;
  }
  return std::string(s.substr(b, e - b));
}

// Counts the bytes that do not continue a character: "Öl" has three bytes and two characters.
size_t charCount(std::string_view s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) ++n;
  return n;
}

bool validSlug(std::string_view s) {
  // The length test also guards s[0] below against empty input.
  if (s.size() < 2 || s.size() > 63) return false;
  if (!slugChar(s[0])) return false;
  for (char c : s.substr(1))
    if (!slugChar(c) && c != '-') return false;
  return true;
}

// Empty text passes as a built-in name, which means no icon. An "as_" name cannot pass as built-in
// because of its underscore and is checked part by part: "as_Ab12@64x32" splits into "Ab12", "64"
// and "32".
bool validIcon(std::string_view s) {
  auto builtIn = [](std::string_view t) {
    if (t.size() > 64) return false;
    for (char c : t)
      if (!slugChar(c) && c != '-') return false;
    return true;
  };
  if (builtIn(s)) return true;
  if (s.substr(0, 3) != "as_") return false;
  std::string_view rest = s.substr(3);
  size_t at = rest.find('@');
  std::string_view id = rest.substr(0, at);
  if (id.size() < 2 || id.size() > 32) return false;
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  if (at == std::string_view::npos) return true;
  std::string_view size = rest.substr(at + 1);
  size_t x = size.find('x');
  if (x == std::string_view::npos) return false;
  auto digits = [](std::string_view d) {
    if (d.empty() || d.size() > 3) return false;
    for (char c : d)
      if (c < '0' || c > '9') return false;
    return true;
  };
  // Only the first x splits the size; "1x2x3" leaves "2x3" as the second part, and that is not all
  // digits.
  return digits(size.substr(0, x)) && digits(size.substr(x + 1));
}

Result<std::string> sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1)
    return kel::Err::New("sha-256 digest failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  // High half of each byte first, two digits a byte: the 32 bytes of SHA-256 give 64 characters.
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

}  // namespace kel::pages
