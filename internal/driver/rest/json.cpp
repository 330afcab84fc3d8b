// A small JSON reader that keeps every number as its text, so integers beyond 2^53 reach
// the value codec with all their digits.
#include <cstdint>

#include "internal/core/gofmt.hpp"
#include "internal/driver/rest/rest.hpp"

namespace kel::driver::rest {
namespace {

// Bounds the recursion through value(), array() and object(), so a deeply nested reply cannot
// exhaust the stack. The outermost value is depth 1: 128 nested empty arrays pass, but a number
// inside the innermost would be depth 129 and fails.
constexpr int kMaxDepth = 128;

// A single cursor moves over the text, and each parsing step returns false at the first error.
// After a failure neither the position nor the partly filled output is meaningful, so callers give
// up at once.
class reader {
 public:
  explicit reader(std::string_view s) : s_(s) {}

  // The first character after blanks decides the kind. out must be a fresh JSON: arrays and
  // objects append to it, and the "false" case does not set b.
  bool value(JSON& out, int depth) {
    if (depth > kMaxDepth) return false;
    blanks();
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    switch (c) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"':
        out.kind = JSON::Kind::String;
        return string(out.text);
      case 't':
        out.kind = JSON::Kind::Bool;
        out.b = true;
        return word("true");
      case 'f':
        out.kind = JSON::Kind::Bool;
        return word("false");
      case 'n':
        out.kind = JSON::Kind::Null;
        return word("null");
      default:
        out.kind = JSON::Kind::Number;
        return number(out.text);
    }
  }

  void blanks() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  size_t pos() const { return pos_; }
  std::string_view rest() const { return s_.substr(pos_); }

 private:
  // Does not look at what follows the word: in "truex" it stops before the x, which the caller
  // then refuses.
  bool word(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  bool digits() {
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  // Checks the grammar but converts nothing: "-12.5e+3" is kept exactly so. "1." and "-" fail for
  // want of digits.
  bool number(std::string& out) {
    size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    // A leading zero ends the integer part. For "01" the number is "0", and the leftover 1 is
    // refused by the caller.
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return false;
    }
    out.assign(s_.substr(start, pos_ - start));
    return true;
  }

  static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The position moves only when all four digits are valid. "00e9" gives 14 * 16 + 9 = 233.
  bool hex4(uint32_t& v) {
    if (s_.size() - pos_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hexval(s_[pos_ + i]);
      if (h < 0) return false;
      v = v * 16 + static_cast<uint32_t>(h);
    }
    pos_ += 4;
    return true;
  }

  bool string(std::string& out) {
    ++pos_;  // opening quote
    out.clear();
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return true;
      // Raw control characters must be escaped in JSON. The cast matters where char is signed:
      // UTF-8 bytes from 0x80 up would be negative and refused here.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) return false;
      char e = s_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
            size_t save = pos_;
            pos_ += 2;
            uint32_t lo;
            if (hex4(lo) && lo >= 0xDC00 && lo < 0xE000)
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            else
              pos_ = save;
          }
          // A surrogate left without its partner has no valid UTF-8 form, so the replacement
          // character takes its place.
          if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
          core::AppendUTF8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  bool array(JSON& out, int depth) {
    out.kind = JSON::Kind::Array;
    ++pos_;
    blanks();
    // The empty array is accepted only here. After a comma value() must succeed, so "[1,]" fails
    // on the bracket.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      JSON item;
      if (!value(item, depth + 1)) return false;
      out.items.push_back(std::move(item));
      blanks();
      if (pos_ >= s_.size()) return false;
      char c = s_[pos_++];
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  bool object(JSON& out, int depth) {
    out.kind = JSON::Kind::Object;
    ++pos_;
    blanks();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      blanks();
      // Also refuses a trailing comma: in {"a":1,} the closing brace stands where a key must
      // start.
      if (pos_ >= s_.size() || s_[pos_] != '"') return false;
      std::string key;
      if (!string(key)) return false;
      blanks();
      if (pos_ >= s_.size() || s_[pos_++] != ':') return false;
      JSON v;
      if (!value(v, depth + 1)) return false;
      // Repeated keys are all kept, in the order of the text; Member() decides which one counts.
      out.members.emplace_back(std::move(key), std::move(v));
      blanks();
      if (pos_ >= s_.size()) return false;
      char c = s_[pos_++];
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

JSON::JSON() = default;
JSON::JSON(const JSON&) = default;
JSON::JSON(JSON&&) noexcept = default;
JSON& JSON::operator=(const JSON&) = default;
JSON& JSON::operator=(JSON&&) noexcept = default;
JSON::~JSON() = default;

// Searches from the back, so the last of several equal keys wins: "a" in {"a":1,"a":2} gives 2.
// The pointer leads into this object and is valid only while its members stay unchanged.
const JSON* JSON::Member(std::string_view name) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->first == name) return &it->second;
  return nullptr;
}

// An empty or blank body gives nullopt, because value() finds no first character. {"a":1}} is
// accepted, while {"a":1} x is not.
std::optional<JSON> DecodeJSON(std::string_view body) {
  reader r(body);
  JSON v;
  if (!r.value(v, 1)) return std::nullopt;
  r.blanks();
  // After the value only a closing bracket may follow (a stream decoder's leftovers).
  if (!r.rest().empty() && r.rest()[0] != '}' && r.rest()[0] != ']') return std::nullopt;
  return v;
}

}  // namespace kel::driver::rest
