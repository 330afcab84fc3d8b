// Values of outside databases: what a back end reads (Value), what a statement takes
// (Param), the column classes, and the conversions between them and JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "internal/core/clock.hpp"
#include "internal/core/err.hpp"
#include "internal/core/json.hpp"

namespace kel::sqlconn {

// One value read from an outside database. Text and bytes share s.
struct Value {
  enum class Kind { Null, Bool, Int16, Int32, Int64, Float32, Float64, Text, Time, Bytes };
  Kind kind = Kind::Null;
  bool b = false;
  int64_t i = 0;
  double f = 0;
  std::string s;
  core::WallTime t{};  // the instant (UTC)
  int offsetMin = 0;   // the zone it was read in, minutes east of UTC

  static Value Null() { return {}; }
  static Value OfBool(bool v) {
    Value x;
    x.kind = Kind::Bool;
    x.b = v;
    return x;
  }
  static Value OfInt(Kind k, int64_t v) {
    Value x;
    x.kind = k;
    x.i = v;
    return x;
  }
  static Value OfFloat(Kind k, double v) {
    Value x;
    x.kind = k;
    x.f = v;
    return x;
  }
  static Value OfText(std::string v) {
    Value x;
    x.kind = Kind::Text;
    x.s = std::move(v);
    return x;
  }
  static Value OfBytes(std::string v) {
    Value x;
    x.kind = Kind::Bytes;
    x.s = std::move(v);
    return x;
  }
  static Value OfTime(core::WallTime t, int offsetMin) {
    Value x;
    x.kind = Kind::Time;
    x.t = t;
    x.offsetMin = offsetMin;
    return x;
  }
};

// One statement parameter. A number travels as text; the database converts it.
struct Param {
  enum class Kind { Null, Text, Bool, Time };
  Kind kind = Kind::Null;
  std::string text;
  bool b = false;
  core::WallTime t{};
  int offsetMin = 0;  // the zone the time was entered in

  static Param Null() { return {}; }
  static Param Text(std::string s) {
    Param p;
    p.kind = Kind::Text;
    p.text = std::move(s);
    return p;
  }
  static Param Bool(bool v) {
    Param p;
    p.kind = Kind::Bool;
    p.b = v;
    return p;
  }
  static Param Time(core::WallTime t, int off) {
    Param p;
    p.kind = Kind::Time;
    p.t = t;
    p.offsetMin = off;
    return p;
  }
};

// RFC 3339 with nanoseconds (trailing zeros dropped) and the zone as "Z" or an offset.
std::string TimeText(core::WallTime t, int offsetMin);

struct Column {
  std::string Name;
  std::string Type;
  std::string Class;
  bool Nullable = false;
  bool Key = false;
};
void WriteJSON(core::JsonWriter& j, const Column& c);

std::string classOf(std::string_view engine, std::string_view type);

// The parameter for a JSON value other than null, or a VALIDATION_FAILED Error at field.
Result<Param> coerce(const Column& c, const boost::json::value& v, const std::string& field);

// Writes v as it is shown (texts cut at 4000 bytes, binary as its length).
void display(core::JsonWriter& j, const Value& v, const Column& c);
// The same as JSON text.
std::string displayJSON(const Value& v, const Column& c);
// v in full for the row version: texts uncut, binary as the SHA-256 of its bytes.
std::string versionJSON(const Value& v);
// A text cut at 4000 bytes on a character start, "…" appended.
std::string cutText(std::string_view s);

std::string likeEscape(std::string_view engine, std::string_view s);

}  // namespace kel::sqlconn
