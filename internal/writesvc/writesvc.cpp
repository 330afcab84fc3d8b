// Construction, the writes switch, the Active and remote gates, and the JSON forms of
// the shared types.
#include "internal/writesvc/writesvc.hpp"

#include <boost/json/value.hpp>

#include "internal/core/json.hpp"
#include "internal/core/jsonvalue.hpp"
#include "internal/writesvc/detail.hpp"

namespace kel::writesvc {

namespace {

using namespace std::chrono_literals;

// Zero and negative settings both give way to the default: -5 and 0 become 10 for
// MaxPerUserPerSec, while 1 stays. T is deduced from both arguments, so the duration calls name
// it: 600ms and 60s are different chrono types.
template <class T>
void orDefault(T& v, T def) {
  if (v <= T{}) v = def;
}

}  // namespace

// --- JSON ---------------------------------------------------------------------------

kel::Result<Any> ValueFromJSON(std::string_view text) {
  kel::Result<boost::json::value> parsed = core::ParseJSON(text);
  if (!parsed) return parsed.err();
  const boost::json::value& v = *parsed;
  switch (v.kind()) {
    case boost::json::kind::null:
      return Any();
    case boost::json::kind::bool_:
      return Any(v.get_bool());
    case boost::json::kind::int64:
      // A double holds whole numbers exactly only up to 2^53, so 9007199254740993 arrives as
      // 9007199254740992.
      return Any(static_cast<double>(v.get_int64()));
    case boost::json::kind::uint64:
      return Any(static_cast<double>(v.get_uint64()));
    case boost::json::kind::double_:
      return Any(v.get_double());
    case boost::json::kind::string:
      return Any(std::string_view(v.get_string()));
    case boost::json::kind::object:
    case boost::json::kind::array:
      break;
  }
  // The text is at least "{}" or "[]", never empty, which is what IsJSON relies on to tell these
  // values apart.
  return Any::JSON(core::ToJSON(v));
}

void WriteJSON(core::JsonWriter& j, const Any& a) {
  if (a.IsJSON()) {
    // The text goes out as it stands, not as a quoted string, so it must already be valid JSON.
    j.Raw(a.json);
  } else if (!decode::WriteJSON(j, a.v)) {
    j.Null();
  }
}

void WriteJSON(core::JsonWriter& j, const Result& r) {
  j.BeginObject();
  j.Field("rid", r.RID).Field("ok", r.OK);
  if (!r.Code.empty()) j.Field("code", r.Code);
  if (!r.Message.empty()) j.Field("message", r.Message);
  if (!r.ReadBack.IsNone()) {
    j.Key("readBack");
    WriteJSON(j, r.ReadBack);
  }
  j.Field("latencyMs", r.LatencyMs);
  j.EndObject();
}

void WriteJSON(core::JsonWriter& j, const AllowedMachines& m) {
  j.BeginObject();
  if (!m.Machines.empty()) {
    j.Key("machines").BeginArray();
    for (const std::string& n : m.Machines) j.String(n);
    j.EndArray();
  }
  if (!m.Line.empty()) j.Field("line", m.Line);
  if (m.All) j.Field("all", true);
  j.EndObject();
}

void WriteJSON(core::JsonWriter& j, const Constraints& c) {
  auto any = [&](std::string_view key, const Any& a) {
    // A none value leaves out the key altogether, whereas a none inside the values list below is
    // written as null and keeps its place.
    if (a.IsNone()) return;
    j.Key(key);
    WriteJSON(j, a);
  };
  auto num = [&](std::string_view key, const std::optional<double>& v) {
    // Tests for presence, not for zero, so a minimum of 0 is still written.
    if (v) j.Field(key, *v);
  };
  j.BeginObject();
  any("value", c.Value);
  if (!c.Values.empty()) {
    j.Key("values").BeginArray();
    for (const Any& a : c.Values) WriteJSON(j, a);
    j.EndArray();
  }
  num("min", c.Min);
  num("max", c.Max);
  num("step", c.Step);
  any("press", c.Press);
  any("release", c.Release);
  if (c.MaxHoldMs != 0) j.Field("maxHoldMs", c.MaxHoldMs);
  // An explicit false has to be written, because ReleaseOnRestart treats an absent setting as yes.
  if (c.ReleaseOnRestart) j.Field("releaseOnRestart", *c.ReleaseOnRestart);
  if (!c.Confirm.empty()) j.Field("confirm", c.Confirm);
  if (!c.Label.empty()) j.Field("label", c.Label);
  if (c.AllowedMachines) {
    j.Key("allowedMachines");
    WriteJSON(j, *c.AllowedMachines);
  }
  j.EndObject();
}

std::vector<Any> TextValues(const std::vector<Any>& values) {
  std::vector<Any> out;
  out.reserve(values.size());
  for (const Any& v : values) out.push_back(detail::textValue(v));
  return out;
}

// --- The service --------------------------------------------------------------------

Service::Service(Deps d)
    : cfg_(d.Config),
      d_(std::move(d)),
      log_(d_.Log.With({{"module", "writesvc"}})),
      clock_(d_.Clock ? *d_.Clock : core::RealClock()) {
  // The initialisers run in the order the members are declared: cfg_ must copy its part before d
  // is moved into d_, and log_ and clock_ read d_ after that. OverwriteCheck gets no default here,
  // since zero or less turns that check off.
  orDefault(cfg_.MaxPerUserPerSec, 10);
  orDefault(cfg_.MaxPerTagPerSec, 2);
  orDefault<core::Duration>(cfg_.HeartbeatTimeout, 600ms);
  orDefault<core::Duration>(cfg_.MaxHold, 60s);
  orDefault<core::Duration>(cfg_.DefaultMaxHold, 10s);
  orDefault<core::Duration>(cfg_.ConfirmTokenTTL, 30s);
  orDefault<core::Duration>(cfg_.IdempotencyWindow, 60s);
  orDefault(cfg_.ReleaseRetries, 3);
  // Keeps the copy in d_ in step with the defaults. SetEnabled later changes cfg_ alone, so the
  // switch must be read from there.
  d_.Config = cfg_;
}

std::unique_ptr<Service> New(Deps d) { return std::make_unique<Service>(std::move(d)); }

Config Service::Config() const {
  // SetEnabled may change the switch from another thread, so the copy is made under the lock.
  std::lock_guard lk(mu_);
  return cfg_;
}

bool Service::Enabled() const {
  std::lock_guard lk(mu_);
  return cfg_.Enabled;
}

kel::Err Service::standby() const {
  // A missing Active function lets writes through. The function is called without locking mu_, so
  // callers should not hold it either.
  if (d_.Active && !d_.Active()) return detail::Refuse(detail::Msg::Standby);
  return {};
}

kel::Err Service::remote(const core::Context& ctx, const User& u) const {
  if (!u.Remote) return {};
  // Without a gate nobody controls machines through the relay.
  if (!d_.Remote) return detail::Refuse(detail::Msg::RemoteOff);
  return d_.Remote(ctx, u);
}

// Measured on the steady clock, so setting the wall clock does not distort a latency.
core::Duration Service::since(core::SteadyTime start) const { return clock_.Steady() - start; }

}  // namespace kel::writesvc
