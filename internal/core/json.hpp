// JSON output: a streaming writer that keeps keys in the order written, escapes as the
// system's hashes and clients expect (\u003c \u003e \u0026, U+2028/2029, invalid UTF-8
// as U+FFFD) and writes numbers in their shortest exact form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kel::core {

// Appends s as a JSON string literal, quotes included.
void AppendJSONString(std::string& out, std::string_view s);

// Compact JSON (as JsonWriter writes it) re-laid with two blanks per level, "key": value
// and [] or {} for empty ones: the indented form of Go's encoder.
std::string IndentJSON(std::string_view compact);

// Writes one JSON value into a string. Commas and colons are placed for the caller;
// nesting is checked only in debug builds. Not thread-safe; cheap to make.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view k);

  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  // Non-finite numbers are written as null.
  JsonWriter& Double(double v);
  JsonWriter& Float(float v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Already-encoded JSON, inserted as one value.
  JsonWriter& Raw(std::string_view json);

  // Key and value in one call.
  template <class V>
  JsonWriter& Field(std::string_view k, const V& v) {
    Key(k);
    return Value(v);
  }
  // Key and value, or null when v is empty.
  template <class V>
  JsonWriter& Field(std::string_view k, const std::optional<V>& v) {
    Key(k);
    return v ? Value(*v) : Null();
  }

  JsonWriter& Value(std::string_view s) { return String(s); }
  JsonWriter& Value(const std::string& s) { return String(s); }
  JsonWriter& Value(const char* s) { return String(s); }
  JsonWriter& Value(bool b) { return Bool(b); }
  JsonWriter& Value(double d) { return Double(d); }
  JsonWriter& Value(float f) { return Float(f); }
  JsonWriter& Value(int v) { return Int(v); }
  JsonWriter& Value(long v) { return Int(v); }
  JsonWriter& Value(long long v) { return Int(v); }
  JsonWriter& Value(unsigned v) { return Uint(v); }
  JsonWriter& Value(unsigned long v) { return Uint(v); }
  JsonWriter& Value(unsigned long long v) { return Uint(v); }

  std::string& Out() { return out_; }

 private:
  void sep();
  void open(char c);
  bool testAndSet();

  std::string& out_;
  // One bit per open level, set once the level holds an element; levels past 64 (only
  // re-encoded outside documents get there) use deep_.
  uint64_t hasElem_ = 0;
  std::vector<bool> deep_;
  int depth_ = 0;
  bool afterKey_ = false;
};

// The compact JSON text of v, written by the WriteJSON of its type (found with v's type).
template <class T>
std::string JSONText(const T& v) {
  std::string out;
  JsonWriter w(out);
  WriteJSON(w, v);
  return out;
}

}  // namespace kel::core
