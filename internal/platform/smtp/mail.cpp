// RFC 5322 addresses, RFC 2047 Q words, the mail date and the dot rule.
#include "internal/platform/smtp/mail.hpp"
#include "internal/core/gofmt.hpp"

#include <fmt/format.h>

#include <ctime>

namespace kel::platform::smtp {
namespace {

// Turns untrusted or free text into forms that fit a mail header or the SMTP data phase, and back
// for addresses. ParseAddress splits off a display name and leaves the address itself to addrSpec,
// which checks both sides of the @ with dotAtom. FormatAddress goes the other way and passes the
// name through EncodeHeader, which also serves other header texts. DotStuff prepares a whole
// message for sending. The functions share no state, and parse failures come back as errors that
// quote the input.
constexpr size_t kMaxAddress = 998;  // RFC 5322 line limit bounds one address

bool isCtl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool isAtext(unsigned char c) {
  if (c >= 0x80) return true;  // RFC 6532: UTF-8 in addresses
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// dot-atom: atext runs separated by single dots.
bool dotAtom(std::string_view s) {
  // Dots at either end are ruled out here, so the loop only has to catch two in a row: "a.b"
  // passes, "a..b" fails at its second dot.
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char ch : s) {
    if (ch == '.') {
      if (prev == '.') return false;
    } else if (!isAtext(static_cast<unsigned char>(ch))) {
      return false;
    }
    prev = ch;
  }
  return true;
}

Err notAddress(std::string_view text, std::string_view why) {
  return Err::Newf("mail: {} is not an address: {}", core::Quote(text), why);
}

// local@domain with a quoted or dot-atom local part and a dot-atom or literal domain.
Result<std::string> addrSpec(std::string_view s, std::string_view whole) {
  // The last @ is the separator, because a quoted local part may hold one itself: "a@b"@c.d has
  // the domain c.d.
  size_t at = s.rfind('@');
  if (at == std::string_view::npos) return notAddress(whole, "missing @");
  std::string_view local = s.substr(0, at), domain = s.substr(at + 1);
  // Both emptiness tests must precede the front() and back() calls below, which are undefined on
  // an empty view.
  if (domain.empty()) return notAddress(whole, "no domain");
  if (local.empty()) return notAddress(whole, "no local part");
  if (local.front() == '"') {
    if (local.size() < 2 || local.back() != '"') return notAddress(whole, "bad quoted local part");
    for (size_t i = 1; i + 1 < local.size(); ++i) {
      if (local[i] == '\\')
        ++i;
      else if (local[i] == '"')
        return notAddress(whole, "bad quoted local part");
    }
  } else if (!dotAtom(local)) {
    return notAddress(whole, "bad local part");
  }
  if (domain.front() == '[') {
    if (domain.back() != ']') return notAddress(whole, "bad domain literal");
  } else if (!dotAtom(domain)) {
    return notAddress(whole, "bad domain");
  }
  return std::string(s);
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

Result<Address> ParseAddress(std::string_view text) {
  // Only the first 64 bytes go into the error, so an oversized input does not produce an oversized
  // message.
  if (text.size() > kMaxAddress) return notAddress(text.substr(0, 64), "too long");
  for (unsigned char c : text)
    if (isCtl(c) && c != '\t') return notAddress(text, "control character");
  std::string t = trim(text);
  if (t.empty()) return notAddress(text, "empty");
  Address a;
  // The last bracket opens the address, so a quoted display name may contain '<' as well.
  size_t lt = t.rfind('<');
  if (lt == std::string::npos) {
    auto spec = addrSpec(t, text);
    if (!spec) return spec.err();
    a.addr = std::move(*spec);
    return a;
  }
  if (t.back() != '>') return notAddress(text, "no closing angle bracket");
  std::string name = trim(std::string_view(t).substr(0, lt));
  auto spec = addrSpec(std::string_view(t).substr(lt + 1, t.size() - lt - 2), text);
  if (!spec) return spec.err();
  a.addr = std::move(*spec);
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
    std::string out;
    // Walks between the outer quotes and removes the escapes, so "A \"B\"" is stored as A "B";
    // FormatAddress puts them back.
    for (size_t i = 1; i + 1 < name.size(); ++i) {
      if (name[i] == '\\' && i + 2 < name.size())
        ++i;
      else if (name[i] == '"')
        return notAddress(text, "bad quoted display name");
      out += name[i];
    }
    a.name = std::move(out);
  } else {
    for (char ch : name)
      if (ch == '<' || ch == '>' || ch == '"' || ch == '@' || ch == ',' || ch == ';' || ch == ':')
        return notAddress(text, "bad display name");
    a.name = std::move(name);
  }
  return a;
}

std::string EncodeHeader(std::string_view text) {
  std::string clean(text);
  bool ascii = true;
  for (char& ch : clean) {
    auto c = static_cast<unsigned char>(ch);
    if (isCtl(c))
      ch = ' ';
    else if (c >= 0x80)
      ascii = false;
  }
  if (ascii) return clean;
  // Each word: "=?utf-8?q?" (10) + payload + "?=" (2) <= 75; a UTF-8 sequence is never
  // split across words.
  constexpr size_t kPayload = 75 - 12;
  std::string out, word;
  // Starts a new word on a folded line. Decoders drop the white space between neighbouring encoded
  // words, so the fold adds nothing to the text.
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += "\r\n ";
    out += "=?utf-8?q?" + word + "?=";
    word.clear();
  };
  size_t i = 0;
  while (i < clean.size()) {
    auto c = static_cast<unsigned char>(clean[i]);
    // The lead byte gives the length of the UTF-8 sequence; a stray continuation byte counts as
    // one.
    size_t n = 1;
    if (c >= 0xF0)
      n = 4;
    else if (c >= 0xE0)
      n = 3;
    else if (c >= 0xC0)
      n = 2;
    // A sequence cut off at the end of the text is encoded as far as it goes, without reading past
    // the end.
    if (i + n > clean.size()) n = clean.size() - i;
    std::string enc;
    for (size_t k = 0; k < n; ++k) {
      // '=', '?' and '_' have a meaning of their own in a Q word, so they are written in hex:
      // "a_é" becomes "a=5F=C3=A9".
      auto b = static_cast<unsigned char>(clean[i + k]);
      if (b == ' ')
        enc += '_';
      else if (b >= 0x21 && b <= 0x7e && b != '=' && b != '?' && b != '_')
        enc += static_cast<char>(b);
      else
        enc += fmt::format("={:02X}", b);
    }
    // One sequence takes at most 12 characters and so fits an empty word. Ten "é" at 6 characters
    // each make 60; an eleventh would make 66, over 63, and opens the next word.
    if (word.size() + enc.size() > kPayload) flush();
    word += enc;
    i += n;
  }
  flush();
  return out;
}

std::string FormatAddress(const Address& a) {
  if (a.name.empty()) return a.addr;
  std::string name = EncodeHeader(a.name);
  // An encoded word is not decoded inside a quoted string, so it has to stand without quotes.
  if (name.find("=?") == 0) return name + " <" + a.addr + ">";
  std::string q = "\"";
  for (char ch : name) {
    if (ch == '"' || ch == '\\') q += '\\';
    q += ch;
  }
  return q + "\" <" + a.addr + ">";
}

std::string FormatDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  // Day and month names follow the process's LC_TIME locale; the default "C" locale gives the
  // English ones that mail requires.
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %z", &tm);
  return buf;
}

std::string DotStuff(std::string_view data) {
  std::string out;
  out.reserve(data.size() + data.size() / 40 + 8);
  bool lineStart = true;
  for (size_t i = 0; i < data.size(); ++i) {
    char ch = data[i];
    // The LF that follows writes both characters, so keeping this CR would double it. A CR without
    // an LF passes through.
    if (ch == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;  // CRLF once
    if (lineStart && ch == '.') out += '.';
    if (ch == '\n') {
      out += "\r\n";
      lineStart = true;
      continue;
    }
    out += ch;
    lineStart = false;
  }
  // Closes an unfinished last line, so that the final dot stands on a line of its own: "a\n.b"
  // becomes "a\r\n..b\r\n.\r\n", and empty input just ".\r\n".
  if (!lineStart) out += "\r\n";
  out += ".\r\n";
  return out;
}

}  // namespace kel::platform::smtp
