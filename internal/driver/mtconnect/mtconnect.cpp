// The MTConnect driver's record, settings, reads, browsing and error sentences.
#include "internal/driver/mtconnect/mtconnect.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>

#include "internal/core/gofmt.hpp"
#include "internal/driver/fault.hpp"
#include "internal/driver/itemframe.hpp"
#include "internal/httpc/httpc.hpp"

namespace kel::driver::mtconnect {
namespace {

using namespace std::chrono_literals;

// Reads machine data by fetching the agent's /probe and /current documents over HTTP and turning
// each requested data item into register words or an error of its own. A read passes through get,
// ParseCurrent, ItemValues, convert and ToWords in that order. Requests and parsing run outside
// mu_; the lock covers the shared health record, which recordLocked updates on failure. No session
// is kept, so connecting only shows that the agent answers. kMaxDocument, sent along as the body
// limit, is 32 * 2^20 = 33,554,432 bytes.
constexpr size_t kMaxDocument = 32u << 20;

Err driverError(std::string_view code, std::string msg, Err cause = {}) {
  return NewError(std::string(code), std::move(msg), std::move(cause));
}

// An error that already has a driver code passes unchanged. Timeouts, refusals and unreachable
// hosts then get fixed sentences, and the rest, such as an HTTP 404, becomes UNKNOWN with the
// original kept as cause.
Err mapError(const Err& e) {
  if (Err d = FindDriverError(e)) return d;
  static constexpr TransportSentences kTransport = {
      .Timeout = "No reply from the MTConnect agent. Check its address and port.",
      .Refused =
          "The MTConnect agent refused the connection. Check the port and that the agent "
          "is running.",
      .Unreachable = "The MTConnect agent cannot be reached on the network.",
  };
  if (Err t = SortTransportFault(e, kTransport)) return t;
  return driverError(kCodeUnknown, "MTConnect: " + e.Text(), e);
}

std::string upper(std::string_view s) {
  std::string o(s);
  // toupper is undefined for negative values, which a plain char can hold for non-ASCII bytes,
  // hence the cast.
  for (auto& c : o) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return o;
}

// The item's data type decides the reading, not the look of the text: "ACTIVE" is true for BOOL,
// stays text for STRING and is an error for the remaining types, which are all read as numbers.
Result<decode::Value> convert(const Item& item, const std::string& text) {
  if (item.DataType == "BOOL") {
    static const std::string_view yes[] = {"1", "ON", "YES", "TRUE", "ARMED", "READY", "ACTIVE"};
    static const std::string_view no[] = {"0",       "NO",       "OFF",       "FALSE",
                                          "STOPPED", "INACTIVE", "NOT_READY", "TRIGGERED"};
    const std::string u = upper(text);
    for (auto w : yes)
      if (u == w) return decode::Value(true);
    for (auto w : no)
      if (u == w) return decode::Value(false);
    return Err::Newf("the value {} is not on or off; choose data type STRING", core::Quote(text));
  }
  if (item.DataType == "STRING") {
    std::string s = text;
    if (item.StringLength > 0 && s.size() > static_cast<size_t>(item.StringLength))
      s.resize(static_cast<size_t>(item.StringLength));
    return decode::Value(std::move(s));
  }
  std::string_view t = text;
  // from_chars takes a leading minus but no plus, so "+12.5" needs its sign removed first.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  double d;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  // The whole text must be consumed, so "12.5 mm" is refused instead of read as 12.5. from_chars
  // also accepts "inf" and "nan", which isfinite turns away; d is looked at only after the earlier
  // tests pass.
  if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(d))
    return Err::Newf("the value {} is not a number; choose data type STRING", core::Quote(text));
  return decode::Value(d);
}

bool idChar(char c) {
  return !std::isspace(static_cast<unsigned char>(c)) && c != '<' && c != '>' && c != '&' &&
         c != '"' && c != '\'';
}

class mtDriver final : public ItemDriver, public Browser {
 public:
  // http_ takes its timeout from cfg_, not from the moved-from parameter, so cfg_ must stay
  // declared before http_.
  mtDriver(MachineConfig cfg, std::string base, std::string caFile)
      : cfg_(std::move(cfg)),
        base_(std::move(base)),
        http_(httpc::ClientOptions{
            std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.Timeout), caFile}) {}

  kel::Err Close() override {
    {
      std::lock_guard lk(mu_);
      health_.Connected = false;
    }
    http_.CloseIdle();
    return {};
  }
  // The body is not parsed: a 200 answer to /probe is enough, and a wrong kind of document shows
  // up only at the first read or browse.
  kel::Err Connect(const core::Context& ctx) override {
    auto b = get(ctx, "/probe");
    std::lock_guard lk(mu_);
    if (!b) return recordLocked(mapError(b.err()));
    health_.Connected = true;
    return {};
  }
  driver::Health Health() const override {
    std::lock_guard lk(mu_);
    return health_;
  }
  kel::Err WriteItem(const core::Context&, const Item&, std::span<const uint16_t>) override {
    return driverError(kCodeNotSupported,
                       "MTConnect is read-only: values cannot be written to the machine through "
                       "it.");
  }

  Result<std::vector<ItemValue>> ReadItems(const core::Context& ctx,
                                           std::span<const Item> items) override {
    const auto start = std::chrono::steady_clock::now();
    // A placeholder error, replaced as soon as a body arrives. The body is checked first below, so
    // "unset" is not reported.
    Result<valueMap> values = Err::New("unset");
    auto body = get(ctx, "/current");
    if (body) values = ParseCurrent(*body);
    // Taken only after the fetch and the parse, so Health() does not wait for a slow agent.
    std::lock_guard lk(mu_);
    if (!body) return recordLocked(mapError(body.err()));
    if (!values) return recordLocked(mapError(values.err()));
    std::vector<ItemValue> out = ItemValues(*values, items);
    // Errors of single items do not count here: once the document was read, the link is good.
    health_.Connected = true;
    health_.LastSuccess = std::chrono::system_clock::now();
    health_.LatencyMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    return out;
  }

  Result<std::vector<BrowseNode>> Browse(const core::Context& ctx, std::string_view) override {
    auto body = get(ctx, "/probe");
    if (!body) {
      std::lock_guard lk(mu_);
      return recordLocked(mapError(body.err()));
    }
    auto nodes = ParseProbe(*body);
    // A probe that arrives but cannot be parsed is returned as a device failure and leaves the
    // health record as it was.
    if (!nodes)
      return driverError(kCodeDeviceFailure, fmt::format("The agent's probe could not be read: {}",
                                                         nodes.err().Text()));
    return nodes;
  }

 private:
  // The caller must hold mu_. The error comes back unchanged, so callers record and return in one
  // step; Connected drops only for a fault that was not an answer.
  kel::Err recordLocked(const kel::Err& e) {
    const auto* d = As<Error>(e);
    if (!d) return e;
    if (!d->Answered()) health_.Connected = false;
    health_.LastError = d->Message;
    health_.ErrorCode = d->Code;
    health_.ErrorCount++;
    return e;
  }

  Result<std::string> get(const core::Context& ctx, const std::string& path) {
    httpc::Request req;
    req.method = "GET";
    req.url = base_ + path;
    req.maxBody = kMaxDocument;
    auto r = http_.Do(ctx, req);
    if (!r) return r.err();
    // An error page must not reach the parsers, so its body is dropped and only the status is
    // kept.
    if (r->status != 200) return Err::Newf("the agent answered HTTP {}", r->status);
    return std::move(r->body);
  }

  MachineConfig cfg_;
  std::string base_;
  httpc::Client http_;
  mutable std::mutex mu_;
  driver::Health health_;
};

}  // namespace

const Protocol& Record() {
  static const Protocol p{"mtconnect",
                          "MTConnect",
                          "CNC machines with an MTConnect agent (Mazak, Haas, Okuma, DMG MORI)",
                          false,
                          "Xpos, spindle_speed, execution",
                          true};
  return p;
}

// Checks the form only, after trimming; whether the agent has the id is decided in ItemValues.
kel::Err Parse(std::string_view address) {
  std::string_view a = core::TrimSpace(address);
  if (a.empty() || !std::all_of(a.begin(), a.end(), idChar))
    return Err::Newf("{} is not a data item ID: use the id from the agent's probe, e.g. Xpos",
                     core::Quote(address));
  return {};
}

// The result has one entry per item in the same order, and each entry ends with either Err or
// Words set.
std::vector<ItemValue> ItemValues(const valueMap& values, std::span<const Item> items) {
  std::vector<ItemValue> out(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    if (Err e = Parse(it.Address)) {
      out[i].Err = driverError(kCodeIllegalDataAddress, e.Text());
      continue;
    }
    const std::string* v = values.find(core::TrimSpace(it.Address));
    if (!v) {
      out[i].Err = driverError(
          kCodeIllegalDataAddress,
          fmt::format("The agent has no data item {}. Check the ID in its probe.", it.Address));
      continue;
    }
    // Tested before convert, since a STRING item would otherwise deliver the word as if it were a
    // value.
    if (upper(*v) == "UNAVAILABLE") {
      out[i].Err = driverError(kCodeDeviceBusy,
                               fmt::format("The agent says {} is UNAVAILABLE.", it.Address));
      continue;
    }
    auto x = convert(it, *v);
    // A failed conversion is carried over as the error of w, so one check covers both converting
    // and packing.
    auto w = x ? ToWords(it, *x) : Result<std::vector<uint16_t>>(x.err());
    if (!w) {
      out[i].Err = driverError(kCodeIllegalDataValue, w.err().Text());
      continue;
    }
    out[i].Words = std::move(*w);
  }
  return out;
}

Result<std::unique_ptr<Driver>> New(const MachineConfig& in, std::string caFile) {
  MachineConfig cfg = in;
  if (cfg.Timeout <= core::Duration::zero()) cfg.Timeout = 2s;
  auto ep = cfg.Settings.find("endpoint");
  // get appends paths that begin with a slash, so trailing ones are stripped: "/ok///" would
  // otherwise become "/ok////probe".
  std::string base(core::TrimSpace(ep == cfg.Settings.end() ? "" : ep->second));
  while (!base.empty() && base.back() == '/') base.pop_back();
  const httpc::URLParts u = httpc::ParseURL(base);
  if (!u.ok || u.host.empty() || (u.scheme != "http" && u.scheme != "https"))
    return NewSettingError("endpoint",
                           "no MTConnect agent address set: use e.g. http://192.168.1.40:5000");
  return std::unique_ptr<Driver>(
      std::make_unique<mtDriver>(std::move(cfg), std::move(base), std::move(caFile)));
}

kel::Err Register(Registry& registry, std::string caFile) {
  return registry.RegisterItems(
      Record(), [caFile](const MachineConfig& cfg) { return New(cfg, caFile); }, Parse);
}

}  // namespace kel::driver::mtconnect
