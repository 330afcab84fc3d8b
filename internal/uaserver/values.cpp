// Tag values as OPC UA data values.
#include <chrono>

#include "internal/platform/opcua/status.hpp"
#include "internal/uaserver/history.hpp"

namespace kel::uaserver {

namespace {
int64_t ticks(core::WallTime t) {
  return ua::TicksOfUnixMs(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}
}  // namespace

ua::DataValue dataValue(const decode::Value& v, std::string_view quality, core::WallTime ts,
                        core::WallTime now) {
  using VT = ua::VariantType;
  ua::DataValue d;
  d.HasStatus = true;
  d.HasServerTimestamp = true;
  // A bad or missing value carries no value and no source time. The reading's own time goes into
  // the server timestamp instead of now.
  if (quality == "bad" || v.IsNone()) {
    d.Status = ua::status::BadNoCommunication;
    d.ServerTimestamp = ticks(ts);
    return d;
  }
  d.ServerTimestamp = ticks(now);
  d.HasSourceTimestamp = true;
  d.SourceTimestamp = ticks(ts);
  switch (v.kind()) {
    case decode::Value::Kind::String:
      d.Value = ua::Variant::Of(VT::String, v.String());
      break;
    case decode::Value::Kind::Bool:
      d.Value = ua::Variant::Of(VT::Boolean, v.Bool());
      break;
    case decode::Value::Kind::Int:
      // Double holds whole numbers exactly up to 2^53; larger ones are rounded, so
      // 18446744073709551615 becomes 18446744073709551616.
      d.Value = ua::Variant::Of(VT::Double, double(v.Int()));
      break;
    case decode::Value::Kind::Uint:
      d.Value = ua::Variant::Of(VT::Double, double(v.Uint()));
      break;
    case decode::Value::Kind::Float:
      d.Value = ua::Variant::Of(VT::Double, v.Float());
      break;
    default:
      // Leaves before HasValue is set, so a kind without a mapping sends its status and times
      // only.
      d.Status = ua::status::BadDataEncodingUnsupported;
      return d;
  }
  d.HasValue = true;
  // "bad" was dealt with above, so any quality other than "stale" counts as Good here.
  d.Status = quality == "stale" ? ua::status::UncertainLastUsableValue : ua::status::Good;
  return d;
}

ua::ResponseHeader header(const ua::RequestHeader& req, uint32_t status, core::WallTime now) {
  ua::ResponseHeader h;
  h.Timestamp = ticks(now);
  // The handle is returned unchanged so that the client can match the answer to its request.
  h.RequestHandle = req.RequestHandle;
  h.ServiceResult = status;
  return h;
}

}  // namespace kel::uaserver
