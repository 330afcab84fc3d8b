// Sparkplug B mode of the MQTT driver: the device table fed by births, data and deaths,
// metric reads, NCMD/DCMD commands, rebirth requests and the metric browse list. Every
// function runs with the driver's lock held.
#include <chrono>

#include "internal/core/gofmt.hpp"
#include "internal/driver/mqtt/inner.hpp"
#include "internal/sparkplug/payload.hpp"
#include "internal/sparkplug/topic.hpp"

namespace kel::driver::mqtt {
namespace {

using namespace std::chrono_literals;
namespace sp = sparkplug;

// Shortest gap between two rebirth requests to the same node: after one at 0 s, another is dropped
// at 29 s and goes out at 30 s.
constexpr core::Duration kRebirthInterval = 30s;

struct parsed {
  std::string key;
  std::string metric;
  sp::Topic topic;
};

// Cuts at the first colon, so the metric name may itself hold colons and slashes:
// "Plant/Edge1:Motor/Speed" gives key "Plant/Edge1" and metric "Motor/Speed". A missing colon or
// an empty metric name is refused.
std::optional<parsed> parseSparkplug(std::string_view address) {
  std::string_view a = core::TrimSpace(address);
  auto colon = a.find(':');
  if (colon == std::string_view::npos || colon + 1 >= a.size()) return std::nullopt;
  std::string_view head = a.substr(0, colon);
  std::vector<std::string_view> levels;
  size_t start = 0;
  for (;;) {
    auto slash = head.find('/', start);
    levels.push_back(head.substr(start, slash == std::string_view::npos ? slash : slash - start));
    // Stopping at the fourth level is enough, because the check below refuses anything but two or
    // three.
    if (slash == std::string_view::npos || levels.size() > 3) break;
    start = slash + 1;
  }
  // Group and node must have text. A third level may be empty: "G/N/:m" then names the node
  // itself, the same as "G/N:m".
  if (levels.size() < 2 || levels.size() > 3 || levels[0].empty() || levels[1].empty())
    return std::nullopt;
  parsed p;
  p.metric = std::string(a.substr(colon + 1));
  p.topic.Group = std::string(levels[0]);
  p.topic.Node = std::string(levels[1]);
  // Must be built exactly as onSparkplug builds its key, or reads and commands would never find
  // the device.
  p.key = p.topic.Group + "/" + p.topic.Node;
  if (levels.size() == 3 && !levels[2].empty()) {
    p.topic.Device = std::string(levels[2]);
    p.key += "/" + p.topic.Device;
  }
  return p;
}

Err addressRefusal(std::string_view address) {
  return NewError(
      std::string(kCodeIllegalDataAddress),
      fmt::format("{}: use group/node/device:metric or group/node:metric.", core::Quote(address)));
}

// Codes whose values are whole numbers. onSparkplug reinterprets only these, so a float, boolean
// or text metric is never pushed through the integer conversion.
bool integerCode(uint32_t c) { return (c >= 1 && c <= 8) || c == sp::kDateTime; }

// The node data type of a metric's code; empty for codes not listed.
std::string_view metricType(uint32_t code) {
  switch (code) {
    case 1:
    case 2:
      return "INT16";
    case 3:
      return "INT32";
    case 4:
      return "INT64";
    case 5:
    case 6:
      return "UINT16";
    case 7:
      return "UINT32";
    case 8:
      return "UINT64";
    case 9:
      return "FLOAT32";
    case 10:
      return "FLOAT64";
    case 11:
      return "BOOL";
    case 12:
    case 14:
      return "STRING";
    default:
      return "";
  }
}

// Wall-clock milliseconds since the clock's epoch, used to stamp outgoing payloads. Throttling
// uses the steady clock instead, so a wall-clock change cannot stretch or shorten the rebirth
// interval.
uint64_t nowMs(const core::Clock& c) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(c.Now().time_since_epoch()).count());
}

}  // namespace

// Updates the device table from one message. Births replace a device's record, data messages
// change it, and deaths only clear its alive flag. Topics that don't parse, other message types
// and payloads that don't decode are dropped without an error.
void Inner::onSparkplug(const std::string& topicText, const std::string& bytes) {
  auto t = sp::ParseTopic(topicText);
  if (!t) return;
  std::string key = t->Group + "/" + t->Node;
  if (!t->Device.empty()) key += "/" + t->Device;
  const std::string& type = t->Type;
  if (type == "DDEATH") {
    // The record is kept, so commands are refused as offline and browsing still lists the metrics.
    // A death for an unknown device creates no entry.
    if (auto it = devices.find(key); it != devices.end()) it->second.alive = false;
    return;
  }
  if (type == "NDEATH") {
    // Every key that begins with the node's key sorts together, but among them are
    // other nodes (Edge1-2 sorts between Edge1 and Edge1/Press4), so each is tested.
    const std::string below = key + "/";
    for (auto it = devices.lower_bound(key); it != devices.end() && it->first.starts_with(key);
         ++it)
      if (it->first == key || it->first.starts_with(below)) it->second.alive = false;
    return;
  }
  const bool birth = type == "NBIRTH" || type == "DBIRTH";
  if (!birth && type != "NDATA" && type != "DDATA") return;
  auto p = sp::Decode(bytes);
  if (!p) return;
  if (birth) {
    // Built aside and then put in place whole, so metrics and aliases from an earlier birth don't
    // survive into the new one.
    device d;
    for (auto& m : p->Metrics) {
      if (m.Name.empty()) continue;
      d.metrics[m.Name] = {m.Name, m.Datatype};
      if (m.HasAlias) d.aliases[m.Alias] = m.Name;
      d.values[m.Name] = std::move(m.Value);
    }
    devices[key] = std::move(d);
    return;
  }
  auto it = devices.find(key);
  if (it == devices.end()) {
    // Without a birth there are no names, types or aliases to read the data by, so the message is
    // dropped and the node is asked to announce itself again.
    requestRebirth(t->Group, t->Node);
    return;
  }
  device& d = it->second;
  // Data after a death brings the device back, still using the metrics and aliases of its last
  // birth.
  d.alive = true;
  for (auto& m : p->Metrics) {
    std::string name = m.Name;
    // A name in the message wins; the alias is looked up only when the name is empty. An alias the
    // birth didn't announce leaves the name empty, which asks for a rebirth and skips just that
    // metric.
    if (name.empty() && m.HasAlias) {
      if (auto a = d.aliases.find(m.Alias); a != d.aliases.end()) name = a->second;
    }
    if (name.empty()) {
      requestRebirth(t->Group, t->Node);
      continue;
    }
    // A data metric without its own data type carries integers as raw unsigned numbers;
    // read them by the type its birth announced, so negative values stay negative.
    if (m.Datatype == 0 && m.Value.IsUint()) {
      if (auto info = d.metrics.find(name);
          info != d.metrics.end() && integerCode(info->second.datatype))
        m.Value = sp::IntValue(info->second.datatype, m.Value.Uint());
    }
    // A name missing from the birth is stored as well, but sparkplugValue refuses it because it
    // checks metrics before values.
    d.values[name] = std::move(m.Value);
  }
}

void Inner::requestRebirth(const std::string& group, const std::string& node) {
  // Returns before the time is noted, so a request made without a client doesn't hold back the
  // first one after connecting.
  if (!client) return;
  const std::string k = group + "/" + node;
  const auto now = clock->Steady();
  if (auto it = rebirth.find(k); it != rebirth.end() && now - it->second < kRebirthInterval) return;
  // Noted before encoding and publishing, so a failed attempt also counts and a burst of
  // unreadable data leads to one request.
  rebirth[k] = now;
  sp::Payload p;
  p.Timestamp = nowMs(*clock);
  sp::Metric m;
  m.Name = "Node Control/Rebirth";
  m.Timestamp = p.Timestamp;
  m.Datatype = sp::kBoolean;
  m.Value = true;
  p.Metrics.push_back(std::move(m));
  auto bytes = sp::Encode(p);
  if (!bytes) return;
  // QoS 0: queued to the client's writer, never waited for.
  (void)client->Publish(sp::Topic{group, "NCMD", node, ""}.String(), *bytes, 0, false);
}

// The order of the checks decides the error: no birth yet, then offline, then unknown metric, then
// no value. Testing alive before looking up the value keeps the last reading before a death from
// being returned as current.
Result<decode::Value> Inner::sparkplugValue(std::string_view address) {
  auto a = parseSparkplug(address);
  if (!a) return addressRefusal(address);
  auto it = devices.find(a->key);
  if (it == devices.end())
    return NewError(std::string(kCodeDeviceBusy),
                    fmt::format("No birth message from {} yet.", a->key));
  const device& d = it->second;
  if (!d.alive)
    return NewError(std::string(kCodeDeviceFailure),
                    fmt::format("{} is offline (death message).", a->key));
  if (!d.metrics.contains(a->metric))
    return NewError(std::string(kCodeIllegalDataAddress),
                    fmt::format("{} has no metric {}.", a->key, a->metric));
  auto v = d.values.find(a->metric);
  if (v == d.values.end() || v->second.IsNone())
    return NewError(std::string(kCodeIllegalDataValue),
                    fmt::format("{} has no value yet (null).", a->metric));
  return v->second;
}

// Builds the command but doesn't send it. topic and bytes are written only on success, so the
// caller must check the error before using them.
kel::Err Inner::sparkplugCommand(std::string_view address, const decode::Value& v,
                                 std::string& topic, std::string& bytes) {
  auto a = parseSparkplug(address);
  if (!a) return addressRefusal(address);
  auto it = devices.find(a->key);
  if (it == devices.end() || !it->second.alive)
    return NewError(std::string(kCodeDeviceFailure), fmt::format("{} is offline.", a->key));
  auto info = it->second.metrics.find(a->metric);
  if (info == it->second.metrics.end())
    return NewError(std::string(kCodeIllegalDataAddress),
                    fmt::format("{} has no metric {}.", a->key, a->metric));
  sp::Payload p;
  p.Timestamp = nowMs(*clock);
  sp::Metric m;
  m.Name = a->metric;
  m.Timestamp = p.Timestamp;
  // The type comes from the birth, not from the value written. If the two can't be encoded
  // together, the encoder's error is returned as an illegal value.
  m.Datatype = info->second.datatype;
  m.Value = v;
  p.Metrics.push_back(std::move(m));
  auto b = sp::Encode(p);
  if (!b) return NewError(std::string(kCodeIllegalDataValue), b.err().Text());
  // "G/N:m" is sent as NCMD to the node, "G/N/D:m" as DCMD to the device.
  a->topic.Type = a->topic.Device.empty() ? "NCMD" : "DCMD";
  topic = a->topic.String();
  bytes = std::move(*b);
  return {};
}

// Lists what the births announced, in key and then name order. Offline devices are included, since
// alive isn't tested here.
std::vector<BrowseNode> Inner::sparkplugNodes() const {
  std::vector<BrowseNode> out;
  for (const auto& [key, d] : devices) {
    for (const auto& [name, info] : d.metrics) {
      if (name.starts_with("Node Control/") || name == "bdSeq") continue;
      std::string_view type = metricType(info.datatype);
      // Metrics whose code has no tag type, such as 0 or 15, are left out.
      if (type.empty()) continue;
      out.push_back({key + ":" + name, key + " " + name, std::string(type), false, true, 0});
    }
  }
  return out;
}

}  // namespace kel::driver::mqtt
