// The outstation: the point map from the catalogue, values to points, the change
// detector of the publishing tick and the admission of masters.
#include "internal/outstation/outstation.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "internal/core/json.hpp"
#include "internal/platform/netx/netx.hpp"

namespace kel::outstation {

namespace {

// One tag as an IEC 104 point. The tag pointer leads into the catalogue snapshot, so the snapshot
// must be held for as long as an Exposed is used.
struct Exposed {
  int64_t id;
  uint8_t type;
  const catalog::Tag* tag;
};

bool exposed(const catalog::Tag& t) {
  // System and text tags have no point. The tag's ID serves directly as the information object
  // address, hence the range; the casts to uint32_t further down rely on it.
  if (t.System || t.DataType.IsText()) return false;
  return t.ID >= 1 && t.ID <= platform::iec104::kMaxIOA;
}

uint8_t pointType(const catalog::Tag& t) {
  // Bools become single points, and every other exposed type a short float, integers included.
  return t.DataType.Id() == decode::Type::BOOL ? platform::iec104::kMSpNa1
                                               : platform::iec104::kMMeNc1;
}

// Machines in snapshot order, tags in catalogue order.
template <class F>
void eachExposed(const catalog::Snapshot& s, F&& f) {
  // Points, Status and Run all walk the catalogue through here, so they agree on which tags are
  // exposed and under which type.
  for (const catalog::Machine& m : s.Machines) {
    for (const catalog::Tag* t : s.MachineTags(m.ID)) {
      if (exposed(*t)) f(Exposed{t->ID, pointType(*t), t});
    }
  }
}

// Same kind and content; numbers by their bits, so a NaN that stays NaN is unchanged.
bool sameValue(const decode::Value& a, const decode::Value& b) {
  // A change of kind counts as a change even when the number is the same, such as integer 1 to
  // float 1.
  if (a.kind() != b.kind()) return false;
  if (a.IsFloat()) {
    // With == a NaN would differ from itself and go out again on every tick. By bits, a step from
    // 0.0 to -0.0 is a change.
    const double x = a.Float(), y = b.Float();
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  return a == b;
}

// Value and quality as last noticed by Run. The time is not kept: a newer timestamp alone
// publishes nothing.
struct Seen {
  decode::Value v;
  std::string q;
};

// out must have room for 16 bytes; an IPv4 address fills the first 4 and leaves the rest.
bool parseIP(const std::string& s, int& family, uint8_t* out) {
  if (inet_pton(AF_INET, s.c_str(), out) == 1) {
    family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), out) == 1) {
    family = AF_INET6;
    return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<Live> FromCache(const live::Cache& cache) {
  return std::make_unique<live::CacheReader>(cache);
}

platform::iec104::Point ToPoint(uint32_t ioa, uint8_t type, const std::optional<live::Value>& v) {
  // Starts as invalid with value 0 and no time. It stays invalid when there is no cached value,
  // when the quality is not good, or when the value is neither a bool nor a number.
  platform::iec104::Point p{ioa, type, 0, true, std::nullopt};
  if (!v) return p;
  // TS counts milliseconds since the epoch. It is set before the quality check, so an invalid
  // point still tells when it was read.
  p.Time = core::WallTime(std::chrono::milliseconds(v->TS));
  if (v->Q != live::kGood) return p;
  const decode::Value& x = v->V;
  switch (x.kind()) {
    case decode::Value::Kind::Bool:
      p.Value = x.Bool() ? 1 : 0;
      break;
    case decode::Value::Kind::Int:
      p.Value = static_cast<double>(x.Int());
      break;
    case decode::Value::Kind::Uint:
      p.Value = static_cast<double>(x.Uint());
      break;
    case decode::Value::Kind::Float:
      p.Value = x.Float();
      break;
    default:
      return p;
  }
  p.Invalid = false;
  return p;
}

Result<Allow> Allow::Parse(const std::vector<std::string>& entries) {
  Allow a;
  // The first bad entry fails the whole list, and the message gives its index counted from 0.
  for (size_t i = 0; i < entries.size(); i++) {
    std::optional<core::IPRange> r = core::ParseIPRange(entries[i]);
    if (!r)
      return kel::Err::Newf("iec104Server.allowedMasters[{}] is not an IP address or range", i);
    a.ranges_.push_back(*r);
  }
  return a;
}

bool Allow::Admits(const std::string& peer) const {
  std::string host = peer, port;
  // Without a port to split off, the whole text is taken as the host.
  if (!platform::netx::SplitHostPort(peer, &host, &port)) host = peer;
  int family = 0;
  uint8_t addr[16] = {};
  // Anything but a numeric address is refused; names are not looked up.
  if (!parseIP(host, family, addr)) return false;
  // A v4 peer seen through a v6 socket counts as v4.
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // The mapped form holds the IPv4 address in its last 4 bytes. Moving them to the front lets IPv4
  // ranges and the loopback test below apply to such a peer.
  if (family == AF_INET6 && std::memcmp(addr, mapped, 12) == 0) {
    family = AF_INET;
    std::memmove(addr, addr + 12, 4);
  }
  if (ranges_.empty()) {
    static const uint8_t v6loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // For IPv4 the whole block with first byte 127 is loopback, for IPv6 the single address above.
    return family == AF_INET ? addr[0] == 127 : std::memcmp(addr, v6loop, 16) == 0;
  }
  for (const core::IPRange& r : ranges_)
    if (r.Contains(family, addr)) return true;
  return false;
}

Result<std::unique_ptr<Outstation>> Outstation::New(const Options& opt, CatalogFunc cat,
                                                    std::shared_ptr<const Live> live) {
  // Checked before the listener opens, so a bad list never leaves a port in use.
  auto allow = Allow::Parse(opt.AllowedMasters);
  if (!allow) return allow.err();
  std::unique_ptr<Outstation> o(new Outstation(std::move(cat), std::move(live)));
  o->ca_ = static_cast<uint16_t>(opt.CommonAddress);
  o->tick_ = opt.Tick;
  platform::iec104::Server& s = o->srv_;
  s.CA = o->ca_;
  // The callback keeps a plain pointer. It holds after the unique_ptr is handed on, since the
  // object itself does not move, and the destructor closes the server before the members go.
  Outstation* self = o.get();
  s.Points = [self] { return self->Points(); };
  const core::Logger log = opt.Log;
  // The lambda owns a copy, as the local list ends with this function.
  s.Admit = [a = *allow](const std::string& peer) { return a.Admits(peer); };
  s.OnRefused = [log](const std::string& p) { log.Warn("IEC 104 master refused", {{"addr", p}}); };
  s.OnConnected = [log](const std::string& p) {
    log.Info("IEC 104 master connected", {{"addr", p}});
  };
  s.OnDisconnected = [log](const std::string& p) {
    log.Info("IEC 104 master disconnected", {{"addr", p}});
  };
  s.LinkTiming = opt.LinkTiming;
  // Comes last, so that the callbacks are in place before a master can connect. The address Listen
  // returns is the one Status shows.
  auto bound = s.Listen(opt.Listen);
  if (!bound) return bound.err();
  o->listen_ = *bound;
  return o;
}

// Run closes the server as well, so Close has to bear being called twice.
Outstation::~Outstation() { srv_.Close(); }

std::vector<platform::iec104::Point> Outstation::Points() const {
  std::vector<platform::iec104::Point> out;
  auto snap = cat_();
  if (!snap) return out;
  eachExposed(*snap, [&](const Exposed& e) {
    // A tag without a cached value still gets its point, marked invalid, so a master sees the full
    // set.
    out.push_back(ToPoint(static_cast<uint32_t>(e.id), e.type, live_->Latest(e.id)));
  });
  return out;
}

Info Outstation::Status() const {
  Info info;
  info.Running = true;
  info.Listen = listen_;
  info.CommonAddress = ca_;
  info.Clients = static_cast<int64_t>(srv_.Clients());
  if (auto snap = cat_()) {
    eachExposed(*snap, [&](const Exposed& e) {
      info.Points.push_back({e.id, e.tag->Path,
                             e.type == platform::iec104::kMSpNa1 ? "single point (M_SP_NA_1)"
                                                                 : "short float (M_ME_NC_1)"});
    });
  }
  // The walk goes machine by machine, which need not follow the addresses.
  std::sort(info.Points.begin(), info.Points.end(),
            [](const PointInfo& a, const PointInfo& b) { return a.IOA < b.IOA; });
  return info;
}

void Outstation::Run(const core::Context& ctx, const core::Clock& clock) {
  // Kept across ticks, while types is rebuilt on each one so that catalogue changes take effect
  // without a restart.
  std::unordered_map<int64_t, Seen> seen;
  std::unordered_map<int64_t, uint8_t> types;
  // The first pass only fills seen; otherwise every tag would go out as a change at the start.
  // Masters get the starting values from Points.
  bool first = true;
  std::vector<platform::iec104::Point> changed;
  while (!ctx.Done()) {
    types.clear();
    if (auto snap = cat_()) {
      eachExposed(*snap, [&](const Exposed& e) { types.emplace(e.id, e.type); });
    }
    live::Snapshot values = live_->Snapshot(live::Filter{});
    changed.clear();
    for (live::Value& v : values.Values) {
      auto t = types.find(v.TagID);
      if (t == types.end()) continue;
      auto [it, fresh] = seen.try_emplace(v.TagID);
      // A tag seen for the first time after the first pass counts as changed. So does one whose
      // value stayed but whose quality went bad: it goes out as invalid.
      if (!fresh && sameValue(it->second.v, v.V) && it->second.q == v.Q) continue;
      it->second.v = v.V;
      it->second.q = v.Q;
      if (!first) changed.push_back(ToPoint(static_cast<uint32_t>(v.TagID), t->second, v));
    }
    if (!changed.empty()) srv_.Publish(changed);
    first = false;
    // Sleep returning false ends the loop, and the server is closed below.
    if (!clock.Sleep(ctx, tick_)) break;
  }
  srv_.Close();
}

void WriteJSON(core::JsonWriter& w, const Info& info) {
  w.BeginObject();
  w.Key("running");
  w.Bool(info.Running);
  w.Key("listen");
  w.String(info.Listen);
  w.Key("commonAddress");
  w.Int(info.CommonAddress);
  w.Key("clients");
  w.Int(info.Clients);
  w.Key("points");
  // Opened outside the loop, so that no points give an empty array.
  w.BeginArray();
  for (const PointInfo& p : info.Points) {
    w.BeginObject();
    w.Key("ioa");
    w.Int(p.IOA);
    w.Key("tag");
    w.String(p.Tag);
    w.Key("type");
    w.String(p.Type);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace kel::outstation
