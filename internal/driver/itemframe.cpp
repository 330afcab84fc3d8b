// The item driver frame: the protocol table, defaults, connection life and health
// bookkeeping shared by the fieldbus item drivers.
#include "internal/driver/itemframe.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kel::driver {

using namespace std::chrono_literals;

std::span<const ItemProtocol> ItemProtocols() {
  // The middle dots are U+00B7.
  static const std::vector<ItemProtocol> table = {
      {{"ads", "Beckhoff ADS",
        "TwinCAT PLCs by symbol name \u00b7 port 48898 \u00b7 an AMS route is needed", false,
        "MAIN.speed, GVL.setpoint, MAIN.values[3]", true},
       48898,
       2s},
      {{"fins", "Omron FINS", "CJ, CS, CP, NJ, NX \u00b7 FINS/TCP \u00b7 port 9600", false,
        "D100, W10, H5, CIO20, W10.03", false},
       9600,
       1s},
      {{"iec104", "IEC 60870-5-104", "Substations and utility RTUs \u00b7 port 2404", false,
        "1001, or 1001>2001 to write to IOA 2001", false},
       2404,
       2s},
      {{"logix", "Allen-Bradley Logix",
        "ControlLogix, CompactLogix, Micro800 \u00b7 EtherNet/IP \u00b7 port 44818", false,
        "Line1.Speed, Recipe[3].Temp, Program:Main.Count", true},
       44818,
       2s},
      {{"melsec", "Mitsubishi MELSEC",
        "Q, L, iQ-R, iQ-F \u00b7 MC protocol 3E binary \u00b7 port 5007", false,
        "D100, W1F, M10, X1A, R5000, D100.3", false},
       5007,
       1s},
      {{"opcua", "OPC UA", "PLCs with OPC UA, SCADA and OPC servers", false,
        "ns=2;s=Line1.Speed, ns=3;i=1001", true},
       0,
       2s},
      {{"s7", "Siemens S7", "S7-300, S7-400, S7-1200, S7-1500 \u00b7 port 102 \u00b7 PUT/GET",
        false, "DB10.DBD4, DB1.DBX0.3, MW20, I0.1", false},
       102,
       1s},
  };
  return table;
}

const ItemProtocol& ItemProtocolOf(std::string_view id) {
  for (const auto& p : ItemProtocols())
    if (p.Record.ID == id) return p;
  std::abort();  // a driver names its own row: any other id is a program fault
}

MachineConfig WithItemDefaults(MachineConfig cfg, const ItemProtocol& proto) {
  if (cfg.Port == 0) cfg.Port = proto.DefaultPort;
  if (cfg.Timeout <= core::Duration::zero()) cfg.Timeout = proto.DefaultTimeout;
  return cfg;
}

std::string TargetText(const MachineConfig& cfg) {
  return platform::netx::JoinHostPort(cfg.Host, cfg.Port);
}

kel::Err RegisterItemDriver(Registry& registry, std::string_view id, Factory factory,
                            AddressChecker parse) {
  return registry.RegisterItems(ItemProtocolOf(id).Record, std::move(factory), std::move(parse));
}

kel::Err FindDriverError(const kel::Err& err) {
  for (kel::Err e = err; e; e = e.Unwrap())
    if (dynamic_cast<const Error*>(e.Get()) != nullptr) return e;
  return {};
}

bool IsTimeout(const kel::Err& err) {
  return Is(err, core::DeadlineExceeded()) || Is(err, core::Canceled()) ||
         platform::netx::NetFaultOf(err) == platform::netx::NetFault::Timeout;
}

bool IsEndOfStream(const kel::Err& err) { return platform::netx::IsEndOfStream(err); }

// --- Word memory ----------------------------------------------------------------------

int64_t IntSetting(const MachineConfig& cfg, const std::string& key, int64_t lo, int64_t hi,
                   int64_t def) {
  auto it = cfg.Settings.find(key);
  if (it == cfg.Settings.end()) return def;
  const std::string& s = it->second;
  int64_t v = 0;
  const char* first = s.data() + (!s.empty() && s[0] == '+' ? 1 : 0);
  auto [p, ec] = std::from_chars(first, s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || first == s.data() + s.size()) return def;
  return v >= lo && v <= hi ? v : def;
}

int64_t NumberWords(const std::string& t) {
  if (t == "INT16" || t == "UINT16") return 1;
  if (t == "INT32" || t == "UINT32" || t == "FLOAT32") return 2;
  if (t == "INT64" || t == "UINT64" || t == "FLOAT64") return 4;
  return 0;
}

Result<std::vector<uint16_t>> FromPlcWords(const Item& item, int bit, std::span<const uint16_t> plc,
                                           ByteOrder order) {
  const std::string& t = item.DataType.Name();
  if (bit >= 0) {
    if (plc.empty()) return kel::Err::New("no word read");
    return ToWords(item, decode::Value(((plc[0] >> bit) & 1) != 0));
  }
  if (t == "STRING") {
    const bool high = order == ByteOrder::HighByteFirst;
    std::string text;
    text.reserve(plc.size() * 2);
    for (uint16_t w : plc) {
      text.push_back(static_cast<char>(high ? w >> 8 : w & 0xFF));
      text.push_back(static_cast<char>(high ? w & 0xFF : w >> 8));
    }
    if (item.StringLength >= 0 && text.size() > static_cast<size_t>(item.StringLength))
      text.resize(static_cast<size_t>(item.StringLength));
    if (auto z = text.find('\0'); z != std::string::npos) text.resize(z);
    return ToWords(item, decode::Value(std::move(text)));
  }
  if (t == "FLOAT32" || t == "FLOAT64") {
    uint64_t bits = 0;
    for (size_t i = plc.size(); i-- > 0;) bits = (bits << 16) | plc[i];
    double v = 0;
    if (t == "FLOAT32") {
      const uint32_t b32 = static_cast<uint32_t>(bits);
      float f = 0;
      std::memcpy(&f, &b32, sizeof f);
      v = f;
    } else {
      std::memcpy(&v, &bits, sizeof v);
    }
    if (!std::isfinite(v)) return kel::Err::New("not a valid number");
  }
  return std::vector<uint16_t>(plc.rbegin(), plc.rend());
}

Result<std::vector<uint16_t>> ToPlcWords(const Item& item, int64_t n,
                                         std::span<const uint16_t> words, ByteOrder order) {
  if (item.DataType.Name() == "STRING") {
    auto v = FromWords(item, words);
    if (!v) return v.err();
    if (!v->IsString()) return kel::Err::New("no text");
    std::string bytes = v->String();
    bytes.resize(static_cast<size_t>(2 * n), '\0');
    const bool high = order == ByteOrder::HighByteFirst;
    std::vector<uint16_t> out(static_cast<size_t>(n));
    for (size_t i = 0; i < out.size(); ++i) {
      const auto a = static_cast<uint8_t>(bytes[2 * i]), b = static_cast<uint8_t>(bytes[2 * i + 1]);
      out[i] = static_cast<uint16_t>(high ? (a << 8) | b : a | (b << 8));
    }
    return out;
  }
  if (static_cast<int64_t>(words.size()) != n)
    return kel::Err::Newf("expected {} words, got {}", n, words.size());
  return std::vector<uint16_t>(words.rbegin(), words.rend());
}

WordSpan WordSpan::Of(size_t index, int64_t first, int64_t size) {
  return WordSpan{first, size, {index}, {first}};
}

bool WordSpan::Join(size_t index, int64_t first, int64_t size, int64_t gap, int64_t limit) {
  const int64_t end = start + count, joined = std::max(end, first + size) - start;
  if (first > end + gap || joined > limit) return false;
  count = joined;
  items.push_back(index);
  starts.push_back(first);
  return true;
}

Result<std::vector<uint16_t>> ReplyWords(std::span<const uint8_t> reply, int64_t count,
                                         ByteOrder order) {
  if (static_cast<int64_t>(reply.size()) != 2 * count)
    return kel::Err::Newf("the PLC returned {} bytes for {} words", reply.size(), count);
  const bool high = order == ByteOrder::HighByteFirst;
  std::vector<uint16_t> words(static_cast<size_t>(count));
  for (size_t i = 0; i < words.size(); ++i) {
    const uint8_t a = reply[2 * i], b = reply[2 * i + 1];
    words[i] = static_cast<uint16_t>(high ? (a << 8) | b : a | (b << 8));
  }
  return words;
}

void SetItemWords(ItemValue& v, Result<std::vector<uint16_t>> words) {
  if (!words)
    v.Err = ItemError(std::string(kCodeIllegalDataValue), words.err().Text());
  else
    v.Words = std::move(*words);
}

ItemFrame::ItemFrame(const ItemProtocol& proto, MachineConfig cfg, const core::Clock& clock)
    : cfg_(WithItemDefaults(std::move(cfg), proto)),
      clock_(clock),
      dial_(platform::netx::DialTCP) {}

ItemFrame::~ItemFrame() = default;

kel::Err ItemFrame::Close() {
  std::lock_guard lk(mu_);
  if (isOpenLocked()) beforeCloseLocked();
  return closeLocked();
}

kel::Err ItemFrame::Connect(const core::Context& ctx) {
  std::lock_guard lk(mu_);
  return connectLocked(ctx);
}

driver::Health ItemFrame::Health() const {
  std::lock_guard lk(mu_);
  return health_;
}

void ItemFrame::SetDial(platform::netx::DialFunc dial) {
  std::lock_guard lk(mu_);
  dial_ = std::move(dial);
}

kel::Err ItemFrame::openLocked(const core::Context&) { return {}; }

bool ItemFrame::inDoubt(const kel::Err&, const Error& mapped) const { return !mapped.Answered(); }

kel::Err ItemFrame::dialLocked(const core::Context& ctx) {
  auto c = dial_(ctx, TargetText(cfg_), 3 * cfg_.Timeout);
  if (!c) return c.err();
  conn_ = std::move(*c);
  return {};
}

kel::Err ItemFrame::closeTransportLocked() {
  if (!conn_) return {};
  kel::Err e = conn_->Close();
  conn_.reset();
  return e;
}

kel::Err ItemFrame::connectLocked(const core::Context& ctx) {
  if (isOpenLocked()) return {};
  kel::Err e = dialLocked(ctx);
  if (!e) e = openLocked(ctx);
  if (e) {
    closeLocked();
    return recordLocked(e, false);
  }
  health_.Connected = true;
  return {};
}

kel::Err ItemFrame::closeLocked() {
  kel::Err e = closeTransportLocked();
  onClosedLocked();
  health_.Connected = false;
  return e;
}

kel::Err ItemFrame::failLocked(const kel::Err& failure) { return recordLocked(failure, true); }

kel::Err ItemFrame::recordLocked(const kel::Err& failure, bool mayClose) {
  kel::Err mapped = mapError(failure);
  const auto* de = As<Error>(mapped);
  if (!de) {
    // A mapError that gave no driver Error: unknown, and the link in doubt.
    mapped = NewError(std::string(kCodeUnknown), mapped.Text(), failure);
    de = As<Error>(mapped);
  }
  if (mayClose && inDoubt(failure, *de)) closeLocked();
  if (!de->Answered()) health_.Connected = false;
  health_.LastError = de->Message;
  health_.ErrorCode = de->Code;
  ++health_.ErrorCount;
  return mapped;
}

void ItemFrame::recordSuccessLocked(core::SteadyTime start) {
  health_.Connected = true;
  health_.LastSuccess = clock_.Now();
  health_.LatencyMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Steady() - start).count();
}

kel::Err ItemFrame::readSpanOrEachLocked(const SpanRead& s,
                                         const std::function<int64_t(size_t)>& size,
                                         const std::function<kel::Err(const SpanRead&)>& read,
                                         std::vector<ItemValue>& out) {
  const kel::Err failure = read(s);
  if (!failure) return {};
  const kel::Err mapped = mapError(failure);
  const auto* de = As<Error>(mapped);
  if (!de || !de->Answered()) return failure;
  if (s.items.size() == 1) {
    out[s.items[0]].Err = mapped;
    return {};
  }
  for (size_t k = 0; k < s.items.size(); ++k) {
    const SpanRead one{s.starts[k], size(s.items[k]), s.items.subspan(k, 1),
                       s.starts.subspan(k, 1)};
    if (kel::Err e = readSpanOrEachLocked(one, size, read, out)) return e;
  }
  return {};
}

}  // namespace kel::driver
