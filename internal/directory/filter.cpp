// The text forms directory sign-in puts on the wire: search filters (RFC 4515) and
// distinguished names (RFC 4514). Every typed value goes into a filter escaped, so a
// user name can never add a filter component of its own.
#include <ldap.h>
#include <unicode/unistr.h>

#include "internal/directory/directory.hpp"

namespace kel::directory {

namespace {

// The outermost filter is depth 0, so 33 nested levels pass and the 34th fails. This bounds the
// recursion between filter() and comp() on long input.
constexpr int kMaxFilterDepth = 32;

// The ASCII ranges are written out, so the result does not depend on the locale and a negative
// char is simply false.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A recursive-descent check of RFC 4515 3, bounded in depth.
class FilterCheck {
 public:
  explicit FilterCheck(std::string_view s) : s_(s) {}
  // Good for one run per object, as i_ is not reset. Comparing it with the size refuses trailing
  // text: in (uid=x)(cn=y) the first filter ends at 7 of 13.
  bool Run() { return filter(0) && i_ == s_.size(); }

 private:
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  // Moves only on a match, so alternatives can be tried in turn from the same position.
  bool eat(char c) {
    if (!at(c)) return false;
    ++i_;
    return true;
  }

  bool filter(int depth) {
    if (depth > kMaxFilterDepth || !eat('(')) return false;
    if (!comp(depth)) return false;
    return eat(')');
  }

  bool comp(int depth) {
    if (eat('&') || eat('|')) {
      int n = 0;
      while (at('(')) {
        if (!filter(depth + 1)) return false;
        ++n;
      }
      return n > 0;
    }
    if (eat('!')) return filter(depth + 1);
    return item();
  }

  // descr (keystring) or numericoid, then options (RFC 4512 2.5).
  bool attr() {
    // keystring() fails without moving, so numericoid() starts at the same character.
    if (!keystring() && !numericoid()) return false;
    while (eat(';')) {
      size_t start = i_;
      while (i_ < s_.size() && (isAlpha(s_[i_]) || isDigit(s_[i_]) || s_[i_] == '-')) ++i_;
      if (i_ == start) return false;
    }
    return true;
  }
  bool keystring() {
    if (i_ >= s_.size() || !isAlpha(s_[i_])) return false;
    while (i_ < s_.size() && (isAlpha(s_[i_]) || isDigit(s_[i_]) || s_[i_] == '-')) ++i_;
    return true;
  }
  bool number() {
    if (i_ >= s_.size() || !isDigit(s_[i_])) return false;
    // No leading zeros: 2.0 passes, 2.05 does not.
    if (s_[i_] == '0' && i_ + 1 < s_.size() && isDigit(s_[i_ + 1])) return false;
    while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    return true;
  }
  bool numericoid() {
    if (!number()) return false;
    int parts = 1;
    while (at('.')) {
      ++i_;
      if (!number()) return false;
      ++parts;
    }
    return parts >= 2;
  }

  // Value characters up to the closing parenthesis; '*' only where stars is true (and
  // never two in a row).
  bool value(bool stars) {
    bool lastStar = false;
    while (i_ < s_.size() && s_[i_] != ')') {
      char c = s_[i_];
      if (c == '\0' || c == '(') return false;
      if (c == '*') {
        if (!stars || lastStar) return false;
        lastStar = true;
        ++i_;
        continue;
      }
      lastStar = false;
      if (c == '\\') {
        if (i_ + 2 >= s_.size() || !isHex(s_[i_ + 1]) || !isHex(s_[i_ + 2])) return false;
        i_ += 3;
        continue;
      }
      ++i_;
    }
    // Also reached with an empty value or at the end of the text; filter() then catches the
    // missing parenthesis.
    return true;
  }

  bool item() {
    bool hasAttr = false;
    if (!at(':')) {
      if (!attr()) return false;
      hasAttr = true;
    }
    if (at(':')) {  // extensible match (RFC 4515 3: extensible)
      ++i_;
      if (i_ + 1 < s_.size() && (s_[i_] == 'd' || s_[i_] == 'D') &&
          (s_[i_ + 1] == 'n' || s_[i_ + 1] == 'N') && i_ + 2 < s_.size() && s_[i_ + 2] == ':') {
        i_ += 3;
      }
      bool rule = false;
      if (!at('=')) {
        if (!keystring() && !numericoid()) return false;
        rule = true;
        if (!eat(':')) return false;
      }
      if (!hasAttr && !rule) return false;
      if (!eat('=')) return false;
      return value(false);
    }
    if (eat('~') || eat('>') || eat('<')) return eat('=') && value(false);
    // Only a plain = takes stars, which covers equality, presence and substrings, as in (cn=*) and
    // (cn=ab*cd*ef).
    return eat('=') && value(true);
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Owns the parsed name and frees it with the object; copying is deleted because two owners would
// free it twice.
struct ParsedDN {
  LDAPDN dn = nullptr;
  bool ok = false;
  explicit ParsedDN(std::string_view text) {
    std::string s(text);
    // A zero byte is refused before parsing, since the C parser would stop there and take the part
    // before it for the whole name.
    ok = s.find('\0') == std::string::npos &&
         ldap_str2dn(s.c_str(), &dn, LDAP_DN_FORMAT_LDAPV3) == LDAP_SUCCESS;
  }
  ~ParsedDN() {
    if (dn) ldap_dnfree(dn);
  }
  ParsedDN(const ParsedDN&) = delete;
  ParsedDN& operator=(const ParsedDN&) = delete;
};

bool foldEqual(const berval& a, const berval& b) {
  icu::UnicodeString x = icu::UnicodeString::fromUTF8(icu::StringPiece(a.bv_val, a.bv_len));
  icu::UnicodeString y = icu::UnicodeString::fromUTF8(icu::StringPiece(b.bv_val, b.bv_len));
  return x.foldCase() == y.foldCase();
}

// Both levels are arrays ended by a null pointer, and a null name counts as one without
// components. The loops stop at the shorter side, so the checks after them are needed: without
// them cn=Operators,dc=plant would equal cn=Operators,dc=plant,dc=local.
bool equalDN(LDAPDN a, LDAPDN b) {
  size_t i = 0;
  for (; a && b && a[i] && b[i]; ++i) {
    LDAPRDN ra = a[i], rb = b[i];
    size_t j = 0;
    for (; ra[j] && rb[j]; ++j) {
      if (!foldEqual(ra[j]->la_attr, rb[j]->la_attr) ||
          !foldEqual(ra[j]->la_value, rb[j]->la_value))
        return false;
    }
    if (ra[j] || rb[j]) return false;
  }
  bool endA = !a || !a[i], endB = !b || !b[i];
  return endA && endB;
}

}  // namespace

std::string EscapeFilterValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    // char may be signed; without the cast a byte such as 0xc3 would be negative, miss the >= 0x80
    // test and go out unescaped.
    auto c = static_cast<unsigned char>(ch);
    if (c == 0 || c == '(' || c == ')' || c == '*' || c == '\\' || c >= 0x80) {
      out += '\\';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

bool ValidFilter(std::string_view text) { return FilterCheck(text).Run(); }

bool ValidDN(std::string_view text) { return ParsedDN(text).ok; }

bool EqualDN(std::string_view a, std::string_view b) {
  ParsedDN x(a), y(b);
  return x.ok && y.ok && equalDN(x.dn, y.dn);
}

bool MemberOf(std::string_view listed, const std::vector<std::string>& userGroups) {
  ParsedDN want(listed);
  if (!want.ok) return false;
  for (const std::string& g : userGroups) {
    // A group that does not parse is passed over, so it cannot hide a match later in the list.
    ParsedDN have(g);
    if (have.ok && equalDN(want.dn, have.dn)) return true;
  }
  return false;
}

}  // namespace kel::directory
