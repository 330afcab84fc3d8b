// JSON writers of the broker's payloads.
#include "internal/broker/payload.hpp"

#include <cmath>

#include "internal/core/gofmt.hpp"

namespace kel::broker {

Err WriteJSON(core::JsonWriter& w, const TagPayload& p) {
  // Checked before anything is written, so a refused value leaves the buffer as it was.
  if (p.V.IsFloat() && !std::isfinite(p.V.Float()))
    return Err::Newf("json: unsupported value: {}", core::FormatFloatV(p.V.Float()));
  // Key leaves v waiting for its value, so the switch must write exactly one; a new kind without a
  // case would leave the key bare and break the JSON.
  w.BeginObject().Field("ts", p.TS).Key("v");
  switch (p.V.kind()) {
    // A missing value still writes v: TS 12, None, Q "bad" and an empty U give
    // {"ts":12,"v":null,"q":"bad"}.
    case decode::Value::Kind::None:
      w.Null();
      break;
    case decode::Value::Kind::Bool:
      w.Bool(p.V.Bool());
      break;
    case decode::Value::Kind::Int:
      w.Int(p.V.Int());
      break;
    case decode::Value::Kind::Uint:
      w.Uint(p.V.Uint());
      break;
    case decode::Value::Kind::Float:
      w.Double(p.V.Float());
      break;
    case decode::Value::Kind::String:
      w.String(p.V.String());
      break;
  }
  w.Field("q", p.Q);
  if (!p.U.empty()) w.Field("u", p.U);
  w.EndObject();
  return {};
}

// With no float to refuse, this returns void, which makes ToJSON take its branch without an error
// check.
void WriteJSON(core::JsonWriter& w, const StatusPayload& p) {
  w.BeginObject()
      .Field("ts", p.TS)
      .Field("status", p.Status)
      .Field("latencyMs", p.LatencyMs)
      .Field("errorCode", p.ErrorCode)
      .EndObject();
}

// An empty TCPListen is still written, as "", so the three keys are present even without a
// listener.
void WriteJSON(core::JsonWriter& w, const Health& h) {
  w.BeginObject()
      .Field("running", h.Running)
      .Field("tcpListen", h.TCPListen)
      .Field("clients", h.Clients)
      .EndObject();
}

}  // namespace kel::broker
