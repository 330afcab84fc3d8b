/*
 * Cleans and checks single account fields and builds the error that refuses one. An address is
 * trimmed and then split at its at sign, with both sides held to the same dot rules; a hint is
 * squeezed once for storing and again, lower-cased and without spaces, for the comparison with the
 * password. No state is kept between calls, so they can come in any order.
 */
#include "internal/accounts/rules.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "internal/core/core.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/json.hpp"

namespace kel::accounts {

namespace {

// Works on bytes: each byte of a multi-byte character is 0x80 or above and passes, so whether the
// UTF-8 is well formed must be checked beforehand, as PlainEmail does.
bool isAtext(unsigned char c) {
  if (c >= 0x80) return true;  // RFC 6532: UTF-8 in addresses
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// atext runs separated by single dots, none empty.
bool dotAtom(std::string_view s) {
  if (s.empty()) return false;
  // Starts true so that a leading dot is refused like a doubled one: "a..b" fails at its second
  // dot, "a." at the final return.
  bool afterDot = true;
  for (char ch : s) {
    if (ch == '.') {
      if (afterDot) return false;
      afterDot = true;
      continue;
    }
    if (!isAtext(static_cast<unsigned char>(ch))) return false;
    afterDot = false;
  }
  return !afterDot;
}

// s with every white-space run replaced by sep (nothing when sep is 0), ends trimmed.
std::string squeeze(std::string_view s, char sep) {
  std::string out;
  bool pending = false;
  for (size_t i = 0; i < s.size();) {
    core::Rune r = core::DecodeRune(s, i);
    // An invalid byte decodes as kRuneError with length 1; it is not taken for a space and is
    // copied unchanged.
    bool space = !(r.r == core::kRuneError && r.len == 1) && core::IsSpaceRune(r.r);
    if (space) {
      pending = true;
    } else {
      // The separator is written only when a visible character follows, so trailing space leaves
      // nothing: " my  cat " becomes "my cat", or "mycat" with sep 0.
      if (pending && !out.empty() && sep) out += sep;
      pending = false;
      out.append(s.substr(i, static_cast<size_t>(r.len)));
    }
    i += static_cast<size_t>(r.len);
  }
  return out;
}

// The root locale keeps the result the same on every server; Turkish rules, for one, would turn
// "I" into a dotless i.
std::string lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace

const std::string_view kEmailMessage = "Enter one email address, such as name@example.com";

bool PlainEmail(std::string_view text) {
  if (text.size() >= 255 || !core::ValidUTF8(text)) return false;
  size_t at = text.find('@');
  if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos)
    return false;
  return dotAtom(text.substr(0, at)) && dotAtom(text.substr(at + 1));
}

Result<std::optional<std::string>> CleanEmail(const std::optional<std::string>& address) {
  if (!address) return std::optional<std::string>();
  std::string a(core::TrimSpace(*address));
  // An empty address comes back as a present, empty value, which callers can tell from an absent
  // one.
  if (a.empty()) return std::optional<std::string>(a);
  // Without an at sign this is npos, but PlainEmail then refuses before the dot search uses it.
  // The search starts at the at sign, so the dot in "a.b@host" does not count and the address is
  // refused.
  size_t at = a.rfind('@');
  if (!PlainEmail(a) || a.size() > 254 || a.find('.', at) == std::string::npos)
    return Invalid("email", kEmailMessage);
  return std::optional<std::string>(std::move(a));
}

CleanedHint CleanHint(std::string_view hint, std::string_view password) {
  CleanedHint out;
  out.hint = squeeze(hint, ' ');
  if (RuneCount(out.hint) > 100) {
    out.message = "Keep the hint under 100 characters";
    return out;
  }
  if (!out.hint.empty() && !password.empty()) {
    std::string h = lower(squeeze(out.hint, 0));
    std::string p = lower(squeeze(password, 0));
    // A password of nothing but white space squeezes to an empty text, which find would see in
    // every hint.
    if (!p.empty() && h.find(p) != std::string::npos)
      out.message = "The hint must not contain the password";
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += static_cast<size_t>(core::DecodeRune(s, i).len);
  return n;
}

// The field and message go into the error itself and, as a JSON array of one object, into its
// details.
kel::Err Invalid(std::string_view field, std::string_view message) {
  std::string details;
  core::JsonWriter j(details);
  j.BeginArray().BeginObject().Field("field", field).Field("message", message).EndObject();
  j.EndArray();
  return kel::Err::Of(core::Error("VALIDATION_FAILED", std::string(message), std::string(field),
                                  std::move(details)));
}

}  // namespace kel::accounts
