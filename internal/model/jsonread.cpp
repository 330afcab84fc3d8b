// JSON readers of the model's records. One Reader walks a document, fills a record
// and collects a FieldError for every field it cannot take.
#include "internal/model/jsonread.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "internal/core/clock.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/model/errors.hpp"

namespace kel::model {

namespace json = boost::json;

namespace {

// More failures than this say nothing new; the list stays small for the answer.
constexpr size_t kMaxErrors = 100;

// The base is empty at the top of a document, so the key stands alone there; without this case the
// path would be ".name" instead of "name".
std::string join(std::string_view base, std::string_view key) {
  if (base.empty()) return std::string(key);
  return fmt::format("{}.{}", base, key);
}

// Works with an empty base too: a top-level list read without a path gives "[0]".
std::string index(std::string_view base, size_t i) { return fmt::format("{}[{}]", base, i); }

// Range is kept apart from Bad so that a well-formed date outside the clock's range, such as
// 9999-12-31T23:59:59Z, gets a message about the range and not about the form.
enum class TimeRead { Ok, Bad, Range };

// RFC 3339: 2006-01-02T15:04:05[.999999999](Z|+07:00). The shared parser reads the
// instant and knows the clock's range; stored files keep the capital T and Z and have
// no leap second.
TimeRead parseTime(std::string_view s, core::WallTime& out) {
  // The year 1 text stands for "not set" and lies outside the range accepted below, so it has to
  // be taken before the shared parser sees it.
  if (s == "0001-01-01T00:00:00Z") {
    out = core::WallTime{};
    return TimeRead::Ok;
  }
  // The shortest form, with a Z and no fraction, has 20 characters. The length test comes first
  // because s[10] and substr(17, 2) rely on it. A seconds field of 60 is turned away here as a
  // leap second.
  if (s.size() < 20 || s[10] != 'T' || s.find('z') != std::string_view::npos ||
      s.substr(17, 2) == "60")
    return TimeRead::Bad;
  Result<core::WallTime> t = core::ParseTime(s);
  if (!t) return Is(t.err(), core::ErrTimeOutOfRange()) ? TimeRead::Range : TimeRead::Bad;
  out = *t;
  return TimeRead::Ok;
}

// Readers of whole records, the read overloads, go through field for each key and hand the value
// to a reader of one kind, such as text or integer. Those readers write to the target only when
// the value fits and otherwise call fail, so reading goes on and one pass reports several fields.
// A null leaves a plain target as it is and clears an optional one. A record may be partly filled
// after a failure; FromJSON then drops it.
class Reader {
 public:
  // Filled through fail, which keeps the limit. Some readers compare its size before and after a
  // call to learn whether that call failed.
  Errors errs;

  // Once the list is full further failures are dropped, but the list is not empty, so the document
  // is still refused.
  void fail(std::string path, std::string message) {
    if (errs.size() < kMaxErrors) errs.add(std::move(path), std::move(message));
  }

  // The object at path; null when v is null (nothing to read) or of another kind.
  const json::object* object(const json::value& v, const std::string& path) {
    // Null and a wrong kind both end in nullptr, but only the wrong kind leaves an error. Callers
    // simply stop and keep their defaults.
    if (v.is_null()) return nullptr;
    if (!v.is_object()) {
      fail(path, "Must be an object");
      return nullptr;
    }
    return &v.get_object();
  }

  // Follows the same rule as object: nullptr without an error means null. The pointer refers into
  // v and is valid as long as v is.
  const json::array* array(const json::value& v, const std::string& path) {
    if (v.is_null()) return nullptr;
    if (!v.is_array()) {
      fail(path, "Must be a list");
      return nullptr;
    }
    return &v.get_array();
  }

  void text(const json::value& v, const std::string& path, std::string& out) {
    if (v.is_null()) return;
    if (!v.is_string()) return fail(path, "Must be text");
    const std::string_view s = v.get_string();
    // Values can also be built in code and never pass the parser, so the bytes are checked here
    // again.
    if (!core::ValidUTF8(s)) return fail(path, "Must be valid UTF-8 text");
    out.assign(s);
  }

  // The parser may deliver a number as int64, uint64 or double, so each kind is brought into the
  // int64 range on its own. For example, 502 arrives as int64, 9223372036854775808 as uint64 and
  // 5.02e2 as a double.
  void integer(const json::value& v, const std::string& path, int64_t& out) {
    switch (v.kind()) {
      case json::kind::null:
        return;
      case json::kind::int64:
        out = v.get_int64();
        return;
      case json::kind::uint64:
        // The comparison is done unsigned, before the cast; a larger value would turn negative in
        // the cast.
        if (v.get_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
          return fail(path, "The number is too large");
        out = static_cast<int64_t>(v.get_uint64());
        return;
      case json::kind::double_: {
        // 5.0 and 1e3 are whole numbers too; 2^63 and beyond do not fit.
        const double d = v.get_double();
        // NaN and the infinities skip this test and fall to the range test, so 1e400 read as
        // infinity is called too large and not "not whole".
        if (std::isfinite(d) && std::trunc(d) != d) return fail(path, "Must be a whole number");
        // The upper bound is exclusive because 2^63 is the first double beyond int64; its maximum,
        // 2^63 - 1, has no exact double. The negated form also catches NaN, for which both
        // comparisons are false. Casting a value outside the range would be undefined.
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
          return fail(path, "The number is too large");
        out = static_cast<int64_t>(d);
        return;
      }
      default:
        return fail(path, "Must be a whole number");
    }
  }

  // For nullable fields null is a value of its own: it clears what was there, where the plain
  // overload would keep it. The field's declared type picks the overload.
  void integer(const json::value& v, const std::string& path, std::optional<int64_t>& out) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    int64_t n = 0;
    const size_t before = errs.size();
    integer(v, path, n);
    // The plain overload returns nothing, so an unchanged error count is the sign of success. With
    // the list already full a refused value leaves the count as it is and 0 is stored, but the
    // record is dropped in any case.
    if (errs.size() == before) out = n;
  }

  // Whole numbers are taken as well. Above 2^53 they can lose their last digits in a double:
  // 9007199254740993 becomes 9007199254740992.
  void number(const json::value& v, const std::string& path, double& out) {
    switch (v.kind()) {
      case json::kind::null:
        return;
      case json::kind::int64:
        out = static_cast<double>(v.get_int64());
        return;
      case json::kind::uint64:
        out = static_cast<double>(v.get_uint64());
        return;
      case json::kind::double_:
        // A number too big for a double, such as 1e999, arrives as infinity and must not get into
        // a record.
        if (!std::isfinite(v.get_double())) return fail(path, "The number is too large");
        out = v.get_double();
        return;
      default:
        return fail(path, "Must be a number");
    }
  }

  // Works like the optional integer: null clears, and a refused value leaves the old content.
  void number(const json::value& v, const std::string& path, std::optional<double>& out) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    double d = 0;
    const size_t before = errs.size();
    number(v, path, d);
    if (errs.size() == before) out = d;
  }

  // There is no conversion: 0, 1 and "true" are refused.
  void boolean(const json::value& v, const std::string& path, bool& out) {
    if (v.is_null()) return;
    if (!v.is_bool()) return fail(path, "Must be true or false");
    out = v.get_bool();
  }

  void time(const json::value& v, const std::string& path, core::WallTime& out) {
    if (v.is_null()) return;
    if (!v.is_string()) return fail(path, "Must be a time such as 2026-01-02T15:04:05Z");
    // The result goes into a local first, so out changes only when the time was read completely.
    core::WallTime t;
    switch (parseTime(v.get_string(), t)) {
      case TimeRead::Ok:
        out = t;
        return;
      case TimeRead::Bad:
        return fail(path, "Must be a time such as 2026-01-02T15:04:05Z");
      case TimeRead::Range:
        // "Must be a date from ... to ...": the range every layer holds.
        return fail(path, "M" + std::string(core::kTimeRangeMessage.substr(1)));
    }
  }

  // Any JSON value, kept as its JSON text; null reads as absent.
  void raw(const json::value& v, std::string& out) {
    // Null leaves out untouched, which is the empty text in a new record. Other values keep their
    // JSON form, so the text a is stored with its quotes and can be told from a number.
    if (v.is_null()) return;
    out = core::ToJSON(v);
  }

  template <class T>
  void list(const json::value& v, const std::string& path, std::vector<T>& out) {
    // Null keeps the list as it was; an empty array empties it.
    const json::array* a = array(v, path);
    if (!a) return;
    out.clear();
    out.reserve(a->size());
    for (size_t i = 0; i < a->size(); ++i) {
      // The element is added before it is read, so it starts from the defaults of its type and
      // keeps its place even when it is null or refused. Positions in out therefore match the
      // indexes in the error paths.
      out.emplace_back();
      read((*a)[i], index(path, i), out.back());
    }
  }

  // One field of o, when present.
  template <class F>
  void field(const json::object& o, std::string_view key, const std::string& base, F&& f) {
    // The path is built only for keys that are present. Keys no reader asks for are passed over
    // without an error.
    if (const json::value* v = o.if_contains(key)) f(*v, join(base, key));
  }

  // Lets list handle plain numbers, as in scheduleDays. A null element stays 0: [1,null] is read
  // as 1, 0.
  void read(const json::value& v, const std::string& path, int64_t& out) { integer(v, path, out); }

  void read(const json::value& v, const std::string& path, Simulation& s) {
    const json::object* o = object(v, path);
    if (!o) return;
    field(*o, "pattern", path, [&](auto& x, auto p) { text(x, p, s.Pattern); });
    field(*o, "min", path, [&](auto& x, auto p) { number(x, p, s.Min); });
    field(*o, "max", path, [&](auto& x, auto p) { number(x, p, s.Max); });
    field(*o, "periodS", path, [&](auto& x, auto p) { number(x, p, s.PeriodS); });
    // Any kind of value is accepted, so nothing can fail and the path is not used.
    field(*o, "initial", path, [&](auto& x, auto) { raw(x, s.Initial); });
    field(*o, "noise", path, [&](auto& x, auto p) { number(x, p, s.Noise); });
    field(*o, "values", path, [&](auto& x, auto p) {
      const json::array* a = array(x, p);
      if (!a) return;
      s.Values.clear();
      // Elements are not passed through raw, because null counts here: [1,null] gives the entries
      // "1" and "null".
      for (const auto& e : *a) s.Values.push_back(core::ToJSON(e));
    });
    field(*o, "source", path, [&](auto& x, auto p) { text(x, p, s.Source); });
    field(*o, "lagS", path, [&](auto& x, auto p) { number(x, p, s.LagS); });
    field(*o, "retentive", path, [&](auto& x, auto p) { boolean(x, p, s.Retentive); });
    field(*o, "expr", path, [&](auto& x, auto p) { text(x, p, s.Expr); });
  }

  void read(const json::value& v, const std::string& path, SimControl& c) {
    const json::object* o = object(v, path);
    if (!o) return;
    field(*o, "running", path, [&](auto& x, auto p) { boolean(x, p, c.Running); });
    field(*o, "speed", path, [&](auto& x, auto p) { number(x, p, c.Speed); });
    field(*o, "offline", path, [&](auto& x, auto p) { boolean(x, p, c.Offline); });
  }

  // Fields are read in a fixed order, which is also the order of the errors. The coded fields,
  // such as dataType, are first read as text and then turned into their own types.
  void read(const json::value& v, const std::string& path, Tag& t) {
    const json::object* o = object(v, path);
    if (!o) return;
    std::string s;
    // Reads x into the shared buffer s and returns true only when a text was taken. For null it
    // returns false, so a byte order keeps its default and is not built from an empty name. The
    // buffer is cleared first so that nothing is left from the field before.
    const auto str = [&](const json::value& x, const std::string& p) {
      s.clear();
      const size_t before = errs.size();
      text(x, p, s);
      return errs.size() == before && !x.is_null();
    };
    field(*o, "id", path, [&](auto& x, auto p) { integer(x, p, t.ID); });
    field(*o, "groupId", path, [&](auto& x, auto p) { integer(x, p, t.GroupID); });
    field(*o, "machineId", path, [&](auto& x, auto p) { integer(x, p, t.MachineID); });
    field(*o, "name", path, [&](auto& x, auto p) { text(x, p, t.Name); });
    field(*o, "address", path, [&](auto& x, auto p) { integer(x, p, t.Address); });
    field(*o, "item", path, [&](auto& x, auto p) { text(x, p, t.Item); });
    field(*o, "dataType", path, [&](auto& x, auto p) {
      if (str(x, p)) t.DataType = decode::DataType(s);
    });
    field(*o, "bitIndex", path, [&](auto& x, auto p) { integer(x, p, t.BitIndex); });
    field(*o, "byteOrder", path, [&](auto& x, auto p) {
      if (str(x, p)) t.ByteOrder = decode::ByteOrder(s);
    });
    field(*o, "stringLength", path, [&](auto& x, auto p) { integer(x, p, t.StringLength); });
    field(*o, "scale", path, [&](auto& x, auto p) { number(x, p, t.Scale); });
    field(*o, "offset", path, [&](auto& x, auto p) { number(x, p, t.Offset); });
    field(*o, "unit", path, [&](auto& x, auto p) { text(x, p, t.Unit); });
    field(*o, "description", path, [&](auto& x, auto p) { text(x, p, t.Description); });
    field(*o, "deadband", path, [&](auto& x, auto p) { number(x, p, t.Deadband); });
    field(*o, "writable", path, [&](auto& x, auto p) {
      boolean(x, p, t.Writable);
      // Set only by a real true or false. Null leaves the mark off, so a later step can tell "not
      // given" from an explicit false.
      t.writableSet = x.is_bool();
    });
    field(*o, "writeMin", path, [&](auto& x, auto p) { number(x, p, t.WriteMin); });
    field(*o, "writeMax", path, [&](auto& x, auto p) { number(x, p, t.WriteMax); });
    field(*o, "writeStep", path, [&](auto& x, auto p) { number(x, p, t.WriteStep); });
    field(*o, "confirmRequired", path, [&](auto& x, auto p) { text(x, p, t.ConfirmRequired); });
    field(*o, "bitWriteMode", path, [&](auto& x, auto p) { text(x, p, t.BitWriteMode); });
    field(*o, "stringPadding", path, [&](auto& x, auto p) {
      if (str(x, p)) t.StringPadding = decode::StringPadding(s);
    });
    field(*o, "formula", path, [&](auto& x, auto p) { text(x, p, t.Formula); });
    field(*o, "simulation", path, [&](auto& x, auto p) {
      // A null object would leave the field alone in the reader below, so clearing the simulation
      // has to be done here.
      if (x.is_null()) {
        t.Simulation.reset();
        return;
      }
      // Reading into a fresh Simulation means an object replaces the former one whole and does not
      // mix with its fields.
      Simulation sim;
      read(x, p, sim);
      // read has already reported a value of the wrong kind; the test keeps such a value from
      // switching on an empty simulation. An empty object does switch it on.
      if (x.is_object()) t.Simulation = std::move(sim);
    });
    field(*o, "writeRole", path, [&](auto& x, auto p) { text(x, p, t.WriteRole); });
  }

  void read(const json::value& v, const std::string& path, Group& g) {
    const json::object* o = object(v, path);
    if (!o) return;
    field(*o, "id", path, [&](auto& x, auto p) { integer(x, p, g.ID); });
    field(*o, "key", path, [&](auto& x, auto p) { text(x, p, g.Key); });
    field(*o, "name", path, [&](auto& x, auto p) { text(x, p, g.Name); });
    field(*o, "registerType", path, [&](auto& x, auto p) {
      std::string s;
      const size_t before = errs.size();
      text(x, p, s);
      // The register type is replaced only by a text that was read without failure, so null or a
      // wrong kind keeps the default.
      if (errs.size() == before && !x.is_null()) g.RegisterType = RegisterType(std::move(s));
    });
    field(*o, "startAddress", path, [&](auto& x, auto p) { integer(x, p, g.Start); });
    field(*o, "endAddress", path, [&](auto& x, auto p) { integer(x, p, g.End); });
    field(*o, "sortOrder", path, [&](auto& x, auto p) { integer(x, p, g.SortOrder); });
    // The tags get paths such as groups[0].tags[1], built up from the group's own path.
    field(*o, "tags", path, [&](auto& x, auto p) { list(x, p, g.Tags); });
  }

  void read(const json::value& v, const std::string& path, Machine& m) {
    const json::object* o = object(v, path);
    if (!o) return;
    field(*o, "id", path, [&](auto& x, auto p) { integer(x, p, m.ID); });
    field(*o, "name", path, [&](auto& x, auto p) { text(x, p, m.Name); });
    field(*o, "lineId", path, [&](auto& x, auto p) { integer(x, p, m.LineID); });
    field(*o, "lineName", path, [&](auto& x, auto p) { text(x, p, m.LineName); });
    field(*o, "lineSlug", path, [&](auto& x, auto p) { text(x, p, m.LineSlug); });
    field(*o, "protocol", path, [&](auto& x, auto p) { text(x, p, m.Protocol); });
    field(*o, "ip", path, [&](auto& x, auto p) { text(x, p, m.IP); });
    // The keys here are free names, so the object is walked whole instead of being asked for known
    // keys. Values must be text: {"baud":9600} fails at settings.baud.
    field(*o, "settings", path, [&](auto& x, auto p) {
      const json::object* so = object(x, p);
      if (!so) return;
      // A given object replaces the settings as a whole; null has returned above and keeps them.
      m.Settings.clear();
      for (const auto& kv : *so) {
        const std::string_view key = kv.key();
        const std::string kp = join(p, key);
        if (!core::ValidUTF8(key)) {
          // Reported at the settings object itself, since a path with the bad name in it would
          // carry the invalid bytes into the answer.
          fail(p, "Setting names must be valid UTF-8 text");
          continue;
        }
        // A null value reads as the empty text.
        text(kv.value(), kp, m.Settings[std::string(key)]);
      }
    });
    field(*o, "backupIp", path, [&](auto& x, auto p) { text(x, p, m.BackupIP); });
    field(*o, "port", path, [&](auto& x, auto p) { integer(x, p, m.Port); });
    field(*o, "unitId", path, [&](auto& x, auto p) { integer(x, p, m.UnitID); });
    field(*o, "scanMs", path, [&](auto& x, auto p) { integer(x, p, m.ScanMs); });
    field(*o, "timeoutMs", path, [&](auto& x, auto p) { integer(x, p, m.TimeoutMs); });
    field(*o, "addressBase", path, [&](auto& x, auto p) { integer(x, p, m.AddressBase); });
    field(*o, "supportsMaskWrite", path,
          [&](auto& x, auto p) { boolean(x, p, m.SupportsMaskWrite); });
    field(*o, "enabled", path, [&](auto& x, auto p) { boolean(x, p, m.Enabled); });
    field(*o, "simulated", path, [&](auto& x, auto p) { boolean(x, p, m.Simulated); });
    field(*o, "internal", path, [&](auto& x, auto p) { boolean(x, p, m.Internal); });
    field(*o, "description", path, [&](auto& x, auto p) { text(x, p, m.Description); });
    field(*o, "createdAt", path, [&](auto& x, auto p) { time(x, p, m.CreatedAt); });
    field(*o, "updatedAt", path, [&](auto& x, auto p) { time(x, p, m.UpdatedAt); });
    field(*o, "groups", path, [&](auto& x, auto p) { list(x, p, m.Groups); });
  }

  void read(const json::value& v, const std::string& path, Line& l) {
    const json::object* o = object(v, path);
    if (!o) return;
    field(*o, "id", path, [&](auto& x, auto p) { integer(x, p, l.ID); });
    field(*o, "name", path, [&](auto& x, auto p) { text(x, p, l.Name); });
    field(*o, "slug", path, [&](auto& x, auto p) { text(x, p, l.Slug); });
    field(*o, "description", path, [&](auto& x, auto p) { text(x, p, l.Description); });
    field(*o, "sortOrder", path, [&](auto& x, auto p) { integer(x, p, l.SortOrder); });
    field(*o, "machineCount", path, [&](auto& x, auto p) { integer(x, p, l.MachineCount); });
    field(*o, "createdAt", path, [&](auto& x, auto p) { time(x, p, l.CreatedAt); });
  }

  // An empty object leaves the options at their defaults, which matches the {} written for a table
  // without any.
  void read(const json::value& v, const std::string& path, LogOptions& lo) {
    const json::object* o = object(v, path);
    if (!o) return;
    field(*o, "deadbandAbs", path, [&](auto& x, auto p) { number(x, p, lo.DeadbandAbs); });
    field(*o, "deadbandPct", path, [&](auto& x, auto p) { number(x, p, lo.DeadbandPct); });
    field(*o, "heartbeatMs", path, [&](auto& x, auto p) { integer(x, p, lo.HeartbeatMs); });
    field(*o, "fastTagId", path, [&](auto& x, auto p) { integer(x, p, lo.FastTagID); });
    field(*o, "fastIntervalMs", path, [&](auto& x, auto p) { integer(x, p, lo.FastIntervalMs); });
    field(*o, "triggerTagId", path, [&](auto& x, auto p) { integer(x, p, lo.TriggerTagID); });
    field(*o, "triggerOp", path, [&](auto& x, auto p) { text(x, p, lo.TriggerOp); });
    field(*o, "triggerValue", path, [&](auto& x, auto p) { text(x, p, lo.TriggerValue); });
    field(*o, "triggerValue2", path, [&](auto& x, auto p) { text(x, p, lo.TriggerValue2); });
    field(*o, "triggerOnBatch", path, [&](auto& x, auto p) { boolean(x, p, lo.TriggerOnBatch); });
    field(*o, "triggerOnShift", path, [&](auto& x, auto p) { boolean(x, p, lo.TriggerOnShift); });
    // Each day is read as a whole number, and a bad one is named by its index, such as
    // options.scheduleDays[1].
    field(*o, "scheduleDays", path, [&](auto& x, auto p) { list(x, p, lo.ScheduleDays); });
    field(*o, "scheduleFrom", path, [&](auto& x, auto p) { text(x, p, lo.ScheduleFrom); });
    field(*o, "scheduleTo", path, [&](auto& x, auto p) { text(x, p, lo.ScheduleTo); });
    field(*o, "interlockTagId", path, [&](auto& x, auto p) { integer(x, p, lo.InterlockTagID); });
  }

  void read(const json::value& v, const std::string& path, Column& c) {
    const json::object* o = object(v, path);
    if (!o) return;
    field(*o, "id", path, [&](auto& x, auto p) { integer(x, p, c.ID); });
    field(*o, "tagId", path, [&](auto& x, auto p) { integer(x, p, c.TagID); });
    field(*o, "columnName", path, [&](auto& x, auto p) { text(x, p, c.ColumnName); });
    field(*o, "columnType", path, [&](auto& x, auto p) { text(x, p, c.ColumnType); });
    field(*o, "active", path, [&](auto& x, auto p) { boolean(x, p, c.Active); });
    field(*o, "sortOrder", path, [&](auto& x, auto p) { integer(x, p, c.SortOrder); });
    field(*o, "intervalMs", path, [&](auto& x, auto p) { integer(x, p, c.IntervalMs); });
    field(*o, "tagName", path, [&](auto& x, auto p) { text(x, p, c.TagName); });
    field(*o, "machineId", path, [&](auto& x, auto p) { integer(x, p, c.MachineID); });
    field(*o, "machineName", path, [&](auto& x, auto p) { text(x, p, c.MachineName); });
    field(*o, "dataType", path, [&](auto& x, auto p) {
      std::string s;
      const size_t before = errs.size();
      text(x, p, s);
      // Unlike in Tag, the text is local to this field, so it can be moved on.
      if (errs.size() == before && !x.is_null()) c.DataType = decode::DataType(std::move(s));
    });
    field(*o, "unit", path, [&](auto& x, auto p) { text(x, p, c.Unit); });
  }

  void read(const json::value& v, const std::string& path, DataTable& t) {
    const json::object* o = object(v, path);
    if (!o) return;
    field(*o, "id", path, [&](auto& x, auto p) { integer(x, p, t.ID); });
    field(*o, "name", path, [&](auto& x, auto p) { text(x, p, t.Name); });
    field(*o, "description", path, [&](auto& x, auto p) { text(x, p, t.Description); });
    field(*o, "logMode", path, [&](auto& x, auto p) { text(x, p, t.LogMode); });
    field(*o, "intervalMs", path, [&](auto& x, auto p) { integer(x, p, t.IntervalMs); });
    field(*o, "retentionDays", path, [&](auto& x, auto p) { integer(x, p, t.RetentionDays); });
    field(*o, "rollupRetentionDays", path,
          [&](auto& x, auto p) { integer(x, p, t.RollupRetentionDays); });
    // The options are read in place: keys that are missing keep the values already in t, and null
    // changes nothing.
    field(*o, "options", path, [&](auto& x, auto p) { read(x, p, t.Options); });
    field(*o, "enabled", path, [&](auto& x, auto p) { boolean(x, p, t.Enabled); });
    field(*o, "createdAt", path, [&](auto& x, auto p) { time(x, p, t.CreatedAt); });
    field(*o, "updatedAt", path, [&](auto& x, auto p) { time(x, p, t.UpdatedAt); });
    field(*o, "columns", path, [&](auto& x, auto p) { list(x, p, t.Columns); });
  }

  // Makes a list readable as a whole document, which the vector types at the end of the file need.
  template <class T>
  void read(const json::value& v, const std::string& path, std::vector<T>& out) {
    list(v, path, out);
  }
};

}  // namespace

// path is the place of v in a larger document and goes in front of the field names in the errors;
// empty means v is the document itself.
template <class T>
Result<T> FromJSON(const json::value& v, std::string_view path) {
  Reader r;
  // The defaults come from the record type: whatever the document leaves out keeps the value set
  // here.
  T out{};
  r.read(v, std::string(path), out);
  // One failure is enough to drop the record, so a caller never gets a half-read one. The whole
  // list goes out as a single error, from which As<Errors> can take it again.
  if (!r.errs.empty()) return AsError(std::move(r.errs));
  return out;
}

template <class T>
Result<T> FromJSONText(std::string_view text) {
  auto v = core::ParseJSON(text);
  // A parse failure goes out unchanged, without a field list. Callers looking for Errors must
  // expect this other kind.
  if (!v) return v.err();
  return FromJSON<T>(*v);
}

// The two templates are defined in this source file, so other files can link only against the
// types instantiated below. A new record type needs a read overload in Reader and a line here.
#define KEL_MODEL_READER(T)                                                    \
  template Result<T> FromJSON<T>(const json::value& v, std::string_view path); \
  template Result<T> FromJSONText<T>(std::string_view text);

KEL_MODEL_READER(Machine)
KEL_MODEL_READER(Group)
KEL_MODEL_READER(Tag)
KEL_MODEL_READER(Simulation)
KEL_MODEL_READER(SimControl)
KEL_MODEL_READER(Line)
KEL_MODEL_READER(DataTable)
KEL_MODEL_READER(Column)
KEL_MODEL_READER(LogOptions)
KEL_MODEL_READER(std::vector<Group>)
KEL_MODEL_READER(std::vector<Tag>)
KEL_MODEL_READER(std::vector<Column>)

#undef KEL_MODEL_READER

}  // namespace kel::model
