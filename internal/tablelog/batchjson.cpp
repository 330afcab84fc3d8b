// The JSON text of a buffered batch: a writer with the keys in their fixed order, and a
// small reader of exactly this format that keeps numbers as their decimal text (a
// double would round 64-bit integers).
#include <charconv>
#include <cmath>

#include "internal/core/json.hpp"
#include "internal/tablelog/buffer.hpp"
#include "internal/tablelog/convert.hpp"

namespace kel::tablelog {
namespace {

using Kind = decode::Value::Kind;

void appendInt(std::string& out, int64_t v) {
  // The longest 64-bit integer takes 20 characters with its sign, so to_chars cannot run out of
  // room and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendValue(std::string& out, const Value& v) {
  switch (v.V.kind()) {
    case Kind::None:
      out += "null";
      return;
    case Kind::Bool:
      out += v.V.Bool() ? "true" : "false";
      return;
    case Kind::Int:
      appendInt(out, v.V.Int());
      return;
    // Has its own branch because values above the int64_t maximum would turn negative in
    // appendInt.
    case Kind::Uint: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.V.Uint());
      out.append(buf, r.ptr);
      return;
    }
    case Kind::Float: {
      double d = v.V.Float();
      // JSON has no number for NaN and the infinities, so they go out as quoted text, which
      // Reader::value turns back into floats.
      if (std::isfinite(d)) {
        AppendFloatText(out, d);
      } else {
        out += '"';
        AppendFloatText(out, d);
        out += '"';
      }
      return;
    }
    case Kind::String:
      // Decimal text is written without quotes; with them it would come back as a string instead
      // of a number.
      if (v.Decimal)
        out += v.V.String();  // a number this reader took from JSON
      else
        core::AppendJSONString(out, v.V.String());
      return;
  }
}

// Reads one batch. Each parse step returns false on malformed input; err_ says why.
class Reader {
 public:
  // Keeps only a view, so the text must outlive the reader.
  explicit Reader(std::string_view s) : s_(s) {}

  // With rowsOnly set, rowCount must not be null and out stays untouched. Otherwise rowCount is
  // not used and may be null. Unknown keys are checked for syntax and skipped, and a key that is
  // absent leaves its field as it was.
  kel::Err Batch(batch& out, bool rowsOnly, int64_t* rowCount) {
    bool ok = object([&](std::string_view key) {
      if (key == "r") return rowsOnly ? countArray(rowCount) : rows(out.Rows);
      if (rowsOnly) return skip(0);
      if (key == "t") return integer(out.TableID);
      if (key == "c") return integers(out.ColumnIDs);
      return skip(0);
    });
    if (ok) {
      ws();
      // Without this check a complete batch followed by other text would be accepted.
      if (p_ != s_.size()) ok = fail("text after the batch");
    }
    if (!ok) return Err::Newf("decode buffered batch: {} at offset {}", err_, p_);
    return {};
  }

 private:
  static constexpr int kMaxDepth = 32;

  // Keeps the first reason, which is the most exact one: a bad escape inside a key makes object()
  // call fail again with "expected a key", and that must not replace it.
  bool fail(const char* why) {
    if (err_.empty()) err_ = why;
    return false;
  }
  void ws() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\n' || s_[p_] == '\t' || s_[p_] == '\r'))
      ++p_;
  }
  // A missing character is not an error here, since callers also use this to choose between a
  // comma and a closing bracket. They call fail themselves.
  bool eat(char c) {
    ws();
    if (p_ < s_.size() && s_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool peek(char c) {
    ws();
    return p_ < s_.size() && s_[p_] == c;
  }
  // Does not skip blanks, so the caller must already stand on the first letter.
  bool literal(std::string_view w) {
    if (s_.substr(p_, w.size()) != w) return fail("bad literal");
    p_ += w.size();
    return true;
  }

  template <class F>
  bool object(F&& member) {
    if (!eat('{')) return fail("expected an object");
    // The empty object is accepted only here. After a comma the loop insists on another key, so a
    // trailing comma fails.
    if (eat('}')) return true;
    for (;;) {
      std::string key;
      if (!peek('"') || !string(key)) return fail("expected a key");
      if (!eat(':')) return fail("expected ':'");
      // The callback must read exactly the value, leaving the position before the comma or brace.
      // The key it receives lives only until it returns.
      if (!member(std::string_view(key))) return false;
      if (eat(',')) continue;
      if (eat('}')) return true;
      return fail("expected ',' or '}'");
    }
  }
  template <class F>
  bool array(F&& element) {
    if (!eat('[')) return fail("expected an array");
    if (eat(']')) return true;
    for (;;) {
      // As in object(), the callback reads one element and nothing after it.
      if (!element()) return false;
      if (eat(',')) continue;
      if (eat(']')) return true;
      return fail("expected ',' or ']'");
    }
  }

  // A JSON number's text, checked against the grammar.
  bool number(std::string_view& out) {
    ws();
    size_t start = p_;
    auto digits = [&] {
      size_t d = p_;
      while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
      return p_ > d;
    };
    if (p_ < s_.size() && s_[p_] == '-') ++p_;
    // A leading zero stands alone. For "01" the number ends after the 0, and the caller then fails
    // on the 1 where it expects a comma or bracket.
    if (p_ < s_.size() && s_[p_] == '0')
      ++p_;
    else if (!digits())
      return fail("bad number");
    if (p_ < s_.size() && s_[p_] == '.') {
      ++p_;
      if (!digits()) return fail("bad number");
    }
    if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      ++p_;
      if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
      if (!digits()) return fail("bad number");
    }
    // A view into the input, without a copy.
    out = s_.substr(start, p_ - start);
    return true;
  }
  bool integer(int64_t& out) {
    std::string_view t;
    if (!number(t)) return false;
    auto [q, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    // number() also lets "1.5" and "1e3" through. from_chars stops at the point or the e, so the
    // end check rejects them, and ec catches values outside 64 bits.
    if (ec != std::errc() || q != t.data() + t.size()) return fail("expected a 64-bit integer");
    return true;
  }
  bool integers(std::vector<int64_t>& out) {
    // Clearing first means a repeated key replaces the earlier list instead of adding to it.
    out.clear();
    return array([&] {
      int64_t v = 0;
      if (!integer(v)) return false;
      out.push_back(v);
      return true;
    });
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool hex4(uint32_t& out) {
    // Checked once up front, so the four reads below stay inside the text.
    if (p_ + 4 > s_.size()) return fail("bad escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex(s_[p_++]);
      if (h < 0) return fail("bad escape");
      out = out << 4 | static_cast<uint32_t>(h);
    }
    return true;
  }
  // Packs a code point into one to four bytes, six bits in each following byte: 0xE9 becomes C3
  // A9.
  static void utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  bool string(std::string& out) {
    if (!eat('"')) return fail("expected a string");
    out.clear();
    for (;;) {
      if (p_ >= s_.size()) return fail("unterminated string");
      char c = s_[p_++];
      if (c == '"') return true;
      // JSON requires these to be escaped. The cast matters where char is signed, as bytes of
      // UTF-8 text would otherwise be negative and be refused here.
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (p_ >= s_.size()) return fail("bad escape");
      char e = s_[p_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return false;
          // Code points above 0xFFFF come as two escapes. D83D followed by DE00 gives 0x10000 +
          // (0x3D << 10) + 0x200 = 0x1F600.
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(p_, 2) == "\\u") {
            // If the second escape is not a low half, the position goes back here, so that escape
            // is read again as a character of its own and only the first becomes U+FFFD.
            size_t save = p_;
            p_ += 2;
            uint32_t lo = 0;
            if (!hex4(lo)) return false;
            if (lo >= 0xDC00 && lo < 0xE000)
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            else
              p_ = save, cp = 0xFFFD;
          } else if (cp >= 0xD800 && cp < 0xE000) {
            // Half of a pair on its own has no valid UTF-8 form, so the replacement character
            // takes its place.
            cp = 0xFFFD;
          }
          utf8(out, cp);
          break;
        }
        default:
          return fail("bad escape");
      }
    }
  }

  // The first character decides the kind. Whatever is not null, a boolean or a string must be a
  // number, so a nested object or array fails with "bad number".
  bool value(Value& out) {
    ws();
    if (p_ >= s_.size()) return fail("expected a value");
    char c = s_[p_];
    if (c == 'n') {
      out = Value();
      return literal("null");
    }
    if (c == 't' || c == 'f') {
      out = Value(decode::Value(c == 't'));
      return literal(c == 't' ? "true" : "false");
    }
    if (c == '"') {
      std::string t;
      if (!string(t)) return false;
      // How the writer carries the floats JSON has no number for.
      if (t == "NaN")
        out = Value(decode::Value(std::nan("")));
      else if (t == "+Inf")
        out = Value(decode::Value(HUGE_VAL));
      else if (t == "-Inf")
        out = Value(decode::Value(-HUGE_VAL));
      else
        out = Value(decode::Value(std::move(t)));
      return true;
    }
    std::string_view num;
    if (!number(num)) return false;
    // Stored as text, 9007199254740993 stays exact; as a double it would become 9007199254740992.
    out = Value::Number(std::string(num));
    return true;
  }
  bool words(std::vector<std::string>& out) {
    out.clear();
    return array([&] {
      // The element is added first and filled in place, so after a failure the list ends with a
      // partly read entry.
      out.emplace_back();
      return string(out.back());
    });
  }
  bool oneRow(row& r) {
    return object([&](std::string_view key) {
      if (key == "ts") return integer(r.TS);
      if (key == "v")
        return array([&] {
          r.Values.emplace_back();
          return value(r.Values.back());
        });
      if (key == "q") return words(r.Q);
      if (key == "tt") return string(r.Trigger);
      if (key == "ts2") return string(r.Source);
      // Keys this reader does not know are passed over, so a row carrying extra ones still
      // decodes.
      return skip(0);
    });
  }
  bool rows(std::vector<row>& out) {
    out.clear();
    return array([&] {
      out.emplace_back();
      return oneRow(out.back());
    });
  }
  // Elements are only checked for syntax, so a row with a wrong type inside still counts.
  bool countArray(int64_t* n) {
    *n = 0;
    return array([&] {
      ++*n;
      return skip(0);
    });
  }
  // Any JSON value, nested at most kMaxDepth deep.
  bool skip(int depth) {
    // object(), array() and skip() call each other for every level, so without the limit deeply
    // nested input could exhaust the stack.
    if (depth > kMaxDepth) return fail("nested too deeply");
    ws();
    if (p_ >= s_.size()) return fail("expected a value");
    char c = s_[p_];
    if (c == '{') return object([&](std::string_view) { return skip(depth + 1); });
    if (c == '[') return array([&] { return skip(depth + 1); });
    if (c == '"') {
      // Decoded and thrown away, so that bad escapes fail here just as in a string that is kept.
      std::string t;
      return string(t);
    }
    if (c == 'n') return literal("null");
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    std::string_view num;
    return number(num);
  }

  std::string_view s_;
  // Never goes beyond s_.size(), which the substr calls rely on, as they throw for a start past
  // the end.
  size_t p_ = 0;
  std::string err_;
};

}  // namespace

// One row gives, for example, {"t":7,"c":[1,2],"r":[{"ts":5,"v":[10,null]}]}. Values are matched
// to columns by position alone.
std::string EncodeBatch(int64_t tableID, const std::vector<int64_t>& columnIDs,
                        const std::vector<row>& rows) {
  std::string out;
  // Only a rough estimate to save reallocations; the string still grows when the values are
  // longer.
  out.reserve(64 + rows.size() * (32 + columnIDs.size() * 8));
  out += "{\"t\":";
  appendInt(out, tableID);
  out += ",\"c\":[";
  for (size_t i = 0; i < columnIDs.size(); ++i) {
    if (i) out += ',';
    appendInt(out, columnIDs[i]);
  }
  out += "],\"r\":[";
  for (size_t i = 0; i < rows.size(); ++i) {
    const row& r = rows[i];
    if (i) out += ',';
    out += "{\"ts\":";
    appendInt(out, r.TS);
    out += ",\"v\":[";
    for (size_t j = 0; j < r.Values.size(); ++j) {
      if (j) out += ',';
      appendValue(out, r.Values[j]);
    }
    out += ']';
    // Empty fields are left out to keep the text short, and decoding then leaves them empty.
    if (!r.Q.empty()) {
      out += ",\"q\":[";
      for (size_t j = 0; j < r.Q.size(); ++j) {
        if (j) out += ',';
        core::AppendJSONString(out, r.Q[j]);
      }
      out += ']';
    }
    if (!r.Trigger.empty()) {
      out += ",\"tt\":";
      core::AppendJSONString(out, r.Trigger);
    }
    if (!r.Source.empty()) {
      out += ",\"ts2\":";
      core::AppendJSONString(out, r.Source);
    }
    out += '}';
  }
  out += "]}";
  return out;
}

Result<batch> DecodeBatch(std::string_view json) {
  batch b;
  if (kel::Err e = Reader(json).Batch(b, false, nullptr)) return e;
  return b;
}

// The number of rows of a stored batch, read from its "r" list alone; 0 when the value
// does not decode.
int64_t CountBatchRows(std::string_view json) {
  batch unused;
  int64_t n = 0;
  // The whole text is still parsed, so damage after some good rows gives 0 and not the count
  // reached so far.
  if (Reader(json).Batch(unused, true, &n)) return 0;
  return n;
}

}  // namespace kel::tablelog
