/*
 * Builds JSON text by appending to a string the caller owns. Each value or key first passes
 * through sep, which decides from the state of the current level whether a comma is due; open and
 * the End methods keep that state in step with the nesting. Strings take one of two paths: a quick
 * scan finds those that need no escaping and copies them whole, and the rest go through a loop
 * that escapes byte by byte. IndentJSON stands apart and lays out finished text again without
 * parsing it into values.
 */
#include "internal/core/json.hpp"

#include <array>
#include <cassert>
#include <charconv>
#include <cstring>

#include "internal/core/gofmt.hpp"

namespace kel::core {

namespace {

// The bytes that go into a JSON string as they stand: printable ASCII but for the
// quote, the backslash and the three HTML characters.
constexpr auto kPlainByte = [] {
  // Must agree with the word test in plainJSON, or a byte's escaping would depend on where it
  // stands in the string. Both let 0x7F through.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c)
    t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

// Whether any byte of the word x is below n (n at most 0x80; bytes of 0x80 and up also
// count, which the callers want).
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;
// Subtracting n sets the high bit of a byte below it: 0x0A - 0x20 leaves 0xEA, while 0x41 - 0x20
// leaves 0x21. A borrow can spoil the next byte, but only after a true hit, so the answer for the
// whole word holds.
inline bool anyBelow(uint64_t x, uint8_t n) { return ((x - kOnes * n) | x) & kHighs; }
// The XOR turns a byte equal to c into zero, and only a zero byte starts a borrow that sets its
// high bit here.
inline bool anyEqual(uint64_t x, uint8_t c) {
  return ((x ^ (kOnes * c)) - kOnes) & ~(x ^ (kOnes * c)) & kHighs;
}

// Whether s goes into a JSON string as it stands (most keys and values do); eight bytes
// at a time, as every key and string of every answer passes here.
bool plainJSON(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t x;
    // Copied because s may start at any address. Byte order does not matter, as the tests only ask
    // whether some byte matches.
    std::memcpy(&x, s.data() + i, 8);
    if (anyBelow(x, 0x20) || anyEqual(x, '"') || anyEqual(x, '\\') || anyEqual(x, '<') ||
        anyEqual(x, '>') || anyEqual(x, '&'))
      return false;
  }
  for (; i < s.size(); ++i)
    if (!kPlainByte[static_cast<unsigned char>(s[i])]) return false;
  return true;
}

// n more bytes at the end of out, and where they start: one call into the string library
// for a whole piece instead of one per character.
char* grow(std::string& out, size_t n) {
  const size_t at = out.size();
  out.resize(at + n);
  // The pointer is good only until out next changes size.
  return out.data() + at;
}

// s in quotes, then tail (at most one character; 0 for none).
void appendPlain(std::string& out, std::string_view s, char tail) {
  char* p = grow(out, s.size() + 2 + (tail ? 1 : 0));
  *p++ = '"';
  std::memcpy(p, s.data(), s.size());
  p += s.size();
  *p++ = '"';
  if (tail) *p = tail;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  if (plainJSON(s)) return appendPlain(out, s, 0);
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Bytes from start up to i are seen but not yet copied. Each escape first flushes them, then
  // moves start past the character it replaced, so unescaped runs are copied in one piece.
  size_t start = 0;
  auto flush = [&](size_t i) {
    if (i > start) out.append(s.data() + start, i - start);
  };
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    // The length tells a malformed byte from a U+FFFD that really is in the text; the latter is
    // copied unchanged.
    if (r.r == kRuneError && r.len == 1) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r.r == 0x2028 || r.r == 0x2029) {
      flush(i);
      out += r.r == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.len;
      start = i;
      continue;
    }
    i += r.len;
  }
  flush(s.size());
  out += '"';
}

// Answers whether the current level already held an element and marks that it does now. Needs
// depth_ of at least 1: level 1 uses bit 0, level 64 bit 63, and level 65 the first entry of
// deep_.
bool JsonWriter::testAndSet() {
  if (depth_ <= 64) {
    const uint64_t bit = uint64_t{1} << (depth_ - 1);
    const bool had = hasElem_ & bit;
    hasElem_ |= bit;
    return had;
  }
  const bool had = deep_[depth_ - 65];
  deep_[depth_ - 65] = true;
  return had;
}

// A value right after a key takes no comma, since Key has already placed the one before the pair.
// In [1,2] the first number finds the level's mark clear and the second finds it set. At depth 0
// nothing is written.
void JsonWriter::sep() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (depth_ > 0 && testAndSet()) out_ += ',';
}

// The order matters: sep must see the parent's depth, as the new container is an element of the
// parent. The new level's bit is then cleared because an earlier sibling may have left it set, as
// in [[1],[2]].
void JsonWriter::open(char c) {
  sep();
  out_ += c;
  ++depth_;
  if (depth_ <= 64)
    hasElem_ &= ~(uint64_t{1} << (depth_ - 1));
  else
    deep_.push_back(false);
}

JsonWriter& JsonWriter::BeginObject() {
  open('{');
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  assert(depth_ > 0 && !afterKey_);
  // Tested before depth_ drops, so that leaving level 65 removes the entry that open added for it.
  if (depth_ > 64) deep_.pop_back();
  --depth_;
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  open('[');
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  assert(depth_ > 0 && !afterKey_);
  if (depth_ > 64) deep_.pop_back();
  --depth_;
  out_ += ']';
  return *this;
}
JsonWriter& JsonWriter::Key(std::string_view k) {
  sep();
  // Plain keys, the common case, get quotes and colon in a single growth of the string.
  if (plainJSON(k)) {
    appendPlain(out_, k, ':');
  } else {
    AppendJSONString(out_, k);
    out_ += ':';
  }
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  sep();
  AppendJSONString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  sep();
  // The longest int64 takes 20 characters with its sign, so the buffer always suffices and the
  // result needs no error check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t v) {
  sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::Double(double v) {
  sep();
  AppendJSONFloat(out_, v, 64);
  return *this;
}

JsonWriter& JsonWriter::Float(float v) {
  sep();
  AppendJSONFloat(out_, v, 32);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  sep();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  sep();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  sep();
  out_ += json;
  return *this;
}

// The brackets must balance: depth is cast to an unsigned size and must not go below zero.
std::string IndentJSON(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 4);
  int depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(2 * depth), ' ');
  };
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    switch (c) {
      case '"': {
        // Strings are copied whole so that braces and commas inside them do not affect the layout.
        // A backslash skips two bytes, so an escaped quote does not end the string.
        const size_t start = i++;
        while (i < in.size() && in[i] != '"') i += in[i] == '\\' ? 2 : 1;
        out.append(in.substr(start, i - start + 1));
        break;
      }
      case '{':
      case '[': {
        const char close = c == '{' ? '}' : ']';
        // Only adjacent brackets count as empty, which is why the input must be compact.
        if (i + 1 < in.size() && in[i + 1] == close) {
          out.push_back(c);
          out.push_back(close);
          ++i;
          break;
        }
        out.push_back(c);
        ++depth;
        newline();
        break;
      }
      case '}':
      case ']':
        // Lowered before the line break, so the closing bracket lines up with the line that opened
        // it.
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace kel::core
