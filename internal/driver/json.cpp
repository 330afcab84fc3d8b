// JSON of the driver records.
#include "internal/driver/json.hpp"

#include "internal/core/timefmt.hpp"

namespace kel::driver {

namespace {

// WriteJSON is called for one element, so T needs its single-record overload declared in the
// header. With no elements the two brackets are still written, which gives [] instead of null.
template <class T>
void writeList(core::JsonWriter& w, std::span<const T> list) {
  w.BeginArray();
  for (const T& v : list) WriteJSON(w, v);
  w.EndArray();
}

}  // namespace

// The order of the Field calls is the order of the keys in the text, and the tests compare whole
// strings, so reordering lines changes the output.
void WriteJSON(core::JsonWriter& w, const Protocol& p) {
  w.BeginObject();
  w.Field("id", p.ID);
  w.Field("name", p.Name);
  w.Field("detail", p.Detail);
  w.Field("available", p.Available);
  if (!p.ItemHint.empty()) w.Field("itemHint", p.ItemHint);
  if (p.Browse) w.Field("browse", true);
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, std::span<const Protocol> list) { writeList(w, list); }

void WriteJSON(core::JsonWriter& w, const BrowseNode& n) {
  w.BeginObject();
  w.Field("address", n.Address);
  w.Field("name", n.Name);
  if (!n.DataType.empty()) w.Field("dataType", n.DataType);
  if (n.Folder) w.Field("folder", true);
  if (n.Writable) w.Field("writable", true);
  if (n.StringLength != 0) w.Field("stringLength", n.StringLength);
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, std::span<const BrowseNode> list) { writeList(w, list); }

void WriteJSON(core::JsonWriter& w, const Stats& s) {
  w.BeginObject();
  w.Field("since", core::FormatTime(s.Since));
  w.Field("requests", s.Requests);
  w.Field("writes", s.Writes);
  w.Field("errors", s.Errors);
  // The object is written even when no error was counted, so a reader can rely on the key being
  // there. Its keys are the error codes themselves, in the order in which ErrorCodes yields them.
  w.Key("errorCodes").BeginObject();
  for (const auto& [code, n] : s.ErrorCodes) w.Field(code, n);
  w.EndObject();
  w.Field("lastMs", s.LastMs);
  w.Field("avgMs", s.AvgMs);
  w.Field("maxMs", s.MaxMs);
  w.Field("itemsPerRead", s.ItemsPerRead);
  w.Field("capturing", s.Capturing);
  // Depends on the optional itself and not on Capturing, so whoever fills Stats has to keep the
  // two in step.
  if (s.CaptureUntil) w.Field("captureUntil", core::FormatTime(*s.CaptureUntil));
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, const Exchange& x) {
  w.BeginObject();
  w.Field("seq", x.Seq);
  w.Field("ts", core::FormatTime(x.Ts));
  w.Field("op", x.Op);
  w.Field("request", x.Request);
  if (!x.Reply.empty()) w.Field("reply", x.Reply);
  if (!x.Error.empty()) w.Field("error", x.Error);
  if (!x.Code.empty()) w.Field("code", x.Code);
  // Written even when it is 0, unlike the text fields above.
  w.Field("ms", x.Ms);
  w.EndObject();
}

void WriteJSON(core::JsonWriter& w, std::span<const Exchange> list) { writeList(w, list); }

}  // namespace kel::driver
