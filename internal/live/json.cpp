// JSON writers of the live records.
#include "internal/live/json.hpp"

#include <cmath>

#include "internal/core/gofmt.hpp"

namespace kel::live {
namespace {

// Looks only at floats; integers, booleans, text and null pass untouched. It takes no writer, so
// callers can run it before they emit anything and fail with their output unchanged.
Err checkValue(const Value& v) {
  if (v.V.IsFloat() && !std::isfinite(v.V.Float()))
    return Err::Newf("json: unsupported value: {}", core::FormatFloatV(v.V.Float()));
  return {};
}

// A NaN or an infinity keeps the float text form.
void writeV(core::JsonWriter& w, const decode::Value& v) {
  if (!decode::WriteJSON(w, v)) w.Double(v.Float());
}

// Writes members into an object the caller has already opened, so a bare value, a feed message and
// a snapshot element share one layout. It reports no error: callers must run checkValue first.
void valueFields(core::JsonWriter& w, const Value& v) {
  w.Field("tagId", v.TagID).Field("machine", v.Machine).Field("tag", v.Tag).Field("ts", v.TS);
  w.Key("v");
  writeV(w, v.V);
  w.Field("q", v.Q);
  if (!v.U.empty()) w.Field("u", v.U);
}

void statusFields(core::JsonWriter& w, const Status& s) {
  w.Field("machineId", s.MachineID).Field("machine", s.Machine).Key("lineId");
  // The key is already out at this point, so one of the two branches has to supply a value; a
  // machine without a line gets null.
  if (s.LineID)
    w.Int(*s.LineID);
  else
    w.Null();
  w.Field("ts", s.TS)
      .Field("status", s.Status)
      .Field("lastSeen", s.LastSeen)
      .Field("latencyMs", s.LatencyMs)
      .Field("errorCode", s.ErrorCode);
  if (!s.ErrorMessage.empty()) w.Field("errorMessage", s.ErrorMessage);
  w.Field("overruns", s.Overruns).Field("errorCount", s.ErrorCount);
  if (s.RetryAt != 0) w.Field("retryAt", s.RetryAt);
}

}  // namespace

Err WriteJSON(core::JsonWriter& w, const Value& v) {
  if (Err e = checkValue(v)) return e;
  w.BeginObject();
  valueFields(w, v);
  w.EndObject();
  return {};
}

void WriteJSON(core::JsonWriter& w, const Status& s) {
  w.BeginObject();
  statusFields(w, s);
  w.EndObject();
}

Err WriteJSON(core::JsonWriter& w, const Message& m) {
  if (const Status* s = m.Status()) {
    w.BeginObject().Field("type", "status");
    statusFields(w, *s);
    w.EndObject();
    return {};
  }
  // A null Status() means the message carries a value, which this dereference relies on.
  const Value& v = *m.Value();
  if (Err e = checkValue(v)) return e;
  w.BeginObject().Field("type", "value");
  valueFields(w, v);
  w.EndObject();
  return {};
}

Err WriteJSON(core::JsonWriter& w, const Snapshot& s) {
  // All values are checked in a pass of their own. With values 1.0 and NaN, a check inside the
  // writing loop would fail only after the machines and the first value were out.
  for (const Value& v : s.Values)
    if (Err e = checkValue(v)) return e;
  w.BeginObject().Key("machines").BeginArray();
  for (const Status& st : s.Machines) WriteJSON(w, st);
  w.EndArray().Key("values").BeginArray();
  for (const Value& v : s.Values) {
    w.BeginObject();
    valueFields(w, v);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return {};
}

void WriteJSON(core::JsonWriter& w, const Filter& f) {
  w.BeginObject().Key("machines").BeginArray();
  for (const std::string& m : f.Machines) w.String(m);
  w.EndArray().Key("lines").BeginArray();
  for (int64_t l : f.Lines) w.Int(l);
  w.EndArray().Key("tags").BeginArray();
  for (int64_t t : f.Tags) w.Int(t);
  w.EndArray().EndObject();
}

}  // namespace kel::live
