// The Modbus driver: operations on a line, request chunking, health and error mapping.
#include <algorithm>

#include "internal/core/gofmt.hpp"
#include "internal/driver/modbustcp/bus.hpp"
#include "internal/driver/modbustcp/errmap.hpp"
#include "internal/driver/modbustcp/modbustcp.hpp"

namespace kel::driver::modbustcp {

namespace {

// Runs reads and writes for one machine over a Bus that other machines may share. The public
// operations hand a lambda to run(), which takes the line lock, opens the line if needed, selects
// the unit, calls the lambda and turns a failure into a driver error, a health entry and, for some
// codes, a closed line. Argument faults return before run() and so leave health alone. Where both
// locks are held, the line lock comes first and mu_ second; mu_ guards health_ and is held only
// briefly.
int64_t millisSince(const core::Clock& clock, core::SteadyTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Steady() - start).count();
}

// LineKey returns a reference, so the key of an own line needs an object that outlives the call.
const std::string kNoKey;

}  // namespace

Driver::Driver(MachineConfig cfg, std::shared_ptr<Bus> bus, const core::Clock& clock)
    : cfg_(std::move(cfg)), bus_(std::move(bus)), clock_(clock) {}

Driver::~Driver() = default;

bool Driver::Shared() const { return bus_->Shared(); }

const std::string& Driver::LineKey() const { return bus_->Shared() ? bus_->Key() : kNoKey; }

// The configuration is checked first, so a refused machine never joins a line. A Modbus TCP
// machine gets a Bus outside the registry, while the others join by key: a second machine at
// gw:4001 receives the Bus of the first.
Result<std::unique_ptr<Driver>> New(const MachineConfig& cfg, Lines& lines) {
  auto conf = ClientConfig(cfg);
  if (!conf) return conf.err();
  MachineConfig own = cfg;
  own.Timeout = conf->Timeout;
  std::shared_ptr<Bus> bus;
  if (cfg.Protocol == kProtocolTCP) {
    bus = std::make_shared<Bus>(*conf, false, "", lines.Clock());
  } else {
    bus = lines.join(LineKey(*conf), *conf);
  }
  return std::unique_ptr<Driver>(new Driver(std::move(own), std::move(bus), lines.Clock()));
}

// An error that already is a driver error passes unchanged, so it is not mapped twice. For the
// others the protocol decides whether the mapping treats the link as serial or network, and the
// original error is kept as the cause.
kel::Err Driver::mapError(const kel::Err& err) const {
  if (As<driver::Error>(err)) return err;
  const auto kind = cfg_.Protocol == kProtocolRTU ? LinkKind::Serial : LinkKind::Network;
  DriverFailure f = MapDriverError(err, kind);
  return driver::NewError(std::string(f.Code), std::move(f.Message), err);
}

// derr must hold a driver::Error, as the results of mapError do, because e is used without a null
// test.
void Driver::fail(const kel::Err& derr) {
  const driver::Error* e = As<driver::Error>(derr);
  std::lock_guard lk(mu_);
  if (!e->Answered()) health_.Connected = false;
  health_.LastError = e->Message;
  health_.ErrorCode = e->Code;
  ++health_.ErrorCount;
}

// The line lock spans the opening, the unit ID and op. The unit ID is state of the shared client,
// so another machine setting its own in between would send this machine's request to the wrong
// unit.
kel::Err Driver::run(const core::Context& ctx, const Op& op) {
  std::lock_guard line(bus_->Mu());
  auto c = bus_->OpenLocked(ctx);
  if (!c) {
    Err e = mapError(c.err());
    fail(e);
    return e;
  }
  platform::modbus::ModbusClient& client = **c;
  if (Err se = client.SetUnitId(static_cast<uint8_t>(cfg_.UnitID))) {
    Err e = mapError(se);
    fail(e);
    return e;
  }
  {
    std::lock_guard lk(mu_);
    health_.Connected = true;
  }
  Err oe = op(client);
  if (!oe) return {};
  Err e = mapError(oe);
  const std::string_view code = driver::CodeView(e);
  // An answer proves the link sound; a shared line that timed out for one unit still
  // serves the others.
  const bool keep = driver::IsAnswered(code) || (code == kCodeTimeout && bus_->Shared());
  // Exception 2 keeps the line, a time-out closes an own line, and a hang-up closes even a shared
  // one. The result of closing is dropped so that the caller gets the failure that led to it.
  if (!keep) (void)bus_->CloseLocked();
  fail(e);
  return e;
}

kel::Err Driver::Connect(const core::Context& ctx) {
  return run(ctx, [](platform::modbus::ModbusClient&) { return Err(); });
}

kel::Err Driver::Close() {
  {
    std::lock_guard lk(mu_);
    health_.Connected = false;
  }
  if (bus_->Shared()) return {};
  // mu_ has been released by now. run() takes mu_ while holding the line lock, so taking them here
  // in the opposite order could deadlock.
  std::lock_guard line(bus_->Mu());
  return bus_->CloseLocked();
}

driver::Health Driver::Health() const {
  std::lock_guard lk(mu_);
  return health_;
}

// Start and End are both included. The chunks go out inside one run(), so no other machine's
// request comes between them, and a failing chunk discards the values read before it.
Result<RawRange> Driver::ReadRange(const core::Context& ctx, const Range& r) {
  if (r.End < r.Start) return Err::Newf("range end {} before start {}", r.End, r.Start);
  enum class Kind { Holding, Input, Coil, Discrete } kind;
  if (r.RegisterType == "holding_register") {
    kind = Kind::Holding;
  } else if (r.RegisterType == "input_register") {
    kind = Kind::Input;
  } else if (r.RegisterType == "coil") {
    kind = Kind::Coil;
  } else if (r.RegisterType == "discrete_input") {
    kind = Kind::Discrete;
  } else {
    return Err::Newf("unknown register type {}", core::Quote(r.RegisterType));
  }
  const bool words = kind == Kind::Holding || kind == Kind::Input;
  const uint32_t chunk = words ? kReadRegisterChunk : kReadBitChunk;
  const uint32_t last = r.End;  // 32 bits, so the walk ends at 65535 instead of wrapping
  // Taken before run(), so the latency includes waiting for the line lock and opening the line.
  const core::SteadyTime start = clock_.Steady();
  RawRange out;
  (words ? out.Words.reserve(last - r.Start + 1) : out.Bits.reserve(last - r.Start + 1));
  Err e = run(ctx, [&](platform::modbus::ModbusClient& c) -> Err {
    for (uint32_t a = r.Start; a <= last;) {
      if (ctx.Done()) return ctx.Err();
      const auto addr = static_cast<uint16_t>(a);
      // For 0..299 in chunks of 125, the third pass has a = 250 and n = 50; a then becomes 300 and
      // the loop ends.
      const auto n = static_cast<uint16_t>(std::min(chunk, last - a + 1));
      if (words) {
        auto got =
            c.ReadRegisters(ctx, addr, n,
                            kind == Kind::Holding ? platform::modbus::RegType::HoldingRegister
                                                  : platform::modbus::RegType::InputRegister);
        if (!got) return got.err();
        out.Words.insert(out.Words.end(), got->begin(), got->end());
      } else {
        auto got =
            kind == Kind::Coil ? c.ReadCoils(ctx, addr, n) : c.ReadDiscreteInputs(ctx, addr, n);
        if (!got) return got.err();
        out.Bits.insert(out.Bits.end(), got->begin(), got->end());
      }
      a += n;
    }
    return {};
  });
  if (e) return e;
  out.ReadAt = clock_.Now();
  std::lock_guard lk(mu_);
  health_.LastSuccess = out.ReadAt;
  health_.LatencyMs = millisSince(clock_, start);
  return out;
}

kel::Err Driver::WriteRange(const core::Context& ctx, const driver::WriteRange& w) {
  const bool coils = w.RegisterType == "coil";
  if (coils) {
    if (w.Bits.empty()) return Err::New("coil write without values");
  } else if (w.RegisterType == "holding_register") {
    if (w.Words.empty()) return Err::New("register write without values");
  } else {
    return driver::NewError(std::string(kCodeIllegalFunction),
                            "Only coils and holding registers can be written.");
  }
  // count is at least 1 after the checks above; with 0, the count - 1 below would wrap.
  const size_t count = coils ? w.Bits.size() : w.Words.size();
  // Chunks past 65535 would wrap to address 0 and overwrite registers nobody asked for.
  if (w.Start + count - 1 > 0xffff)
    return Err::Newf("write of {} values from address {} runs past address 65535", count, w.Start);
  const core::SteadyTime start = clock_.Steady();
  bool sent = false;  // a request frame was handed to the link
  Err e = run(ctx, [&](platform::modbus::ModbusClient& c) -> Err {
    // A single value goes out even when the caller has given up meanwhile (it may
    // release a hold-to-run control); the client's time-out still bounds it.
    if (count == 1) {
      sent = true;
      const core::Context send = core::WithoutCancel(ctx);
      return coils ? c.WriteCoil(send, w.Start, w.Bits[0])
                   : c.WriteRegister(send, w.Start, w.Words[0]);
    }
    const size_t chunk = coils ? kWriteCoilChunk : kWriteRegisterChunk;
    for (size_t i = 0; i < count; i += chunk) {
      // Tested before sent is set: a cancellation ahead of the first chunk reports nothing as
      // sent, while one after it still does.
      if (ctx.Done()) return ctx.Err();
      sent = true;
      const size_t n = std::min(chunk, count - i);
      const auto addr = static_cast<uint16_t>(w.Start + i);
      Err ce;
      if (coils) {
        // std::vector<bool> packs its values, so a span cannot view a part of it and the chunk is
        // copied.
        const std::vector<bool> part(w.Bits.begin() + static_cast<ptrdiff_t>(i),
                                     w.Bits.begin() + static_cast<ptrdiff_t>(i + n));
        ce = c.WriteCoils(ctx, addr, part);
      } else {
        ce = c.WriteRegisters(ctx, addr, std::span<const uint16_t>(w.Words).subspan(i, n));
      }
      if (ce) return ce;
    }
    return {};
  });
  // Past this point the device may have applied the write whatever the reply was.
  if (e) return sent ? driver::MarkSent(e) : e;
  std::lock_guard lk(mu_);
  health_.LatencyMs = millisSince(clock_, start);
  return {};
}

// The device merges the masks itself in one request, so no other write can slip in between a read
// and a write. As with a single value, the request ignores a cancellation once the line is open. A
// success leaves latency and LastSuccess as they were.
kel::Err Driver::WriteMasked(const core::Context& ctx, uint16_t address, uint16_t andMask,
                             uint16_t orMask) {
  bool sent = false;
  Err e = run(ctx, [&](platform::modbus::ModbusClient& c) {
    sent = true;
    return c.WriteMaskedRegister(core::WithoutCancel(ctx), address, andMask, orMask);
  });
  return e && sent ? driver::MarkSent(e) : e;
}

std::vector<Protocol> Protocols() {
  return {
      {std::string(kProtocolTCP), "Modbus TCP", "PLCs, meters, VFDs over Ethernet · port 502",
       false, "", false},
      {std::string(kProtocolRTU), "Modbus RTU", "Meters and drives on RS-485 (COM port)", false, "",
       false},
      {std::string(kProtocolRTUOverTCP), "Modbus RTU over TCP",
       "RS-485 devices behind a serial-to-Ethernet gateway", false, "", false},
  };
}

kel::Err Register(driver::Registry& reg, std::shared_ptr<Lines> lines) {
  if (!lines) lines = std::make_shared<Lines>();
  // The lambda owns a reference to lines, so the registry of lines lives as long as a copy of the
  // factory does.
  Factory factory = [lines](const MachineConfig& cfg) -> Result<std::unique_ptr<driver::Driver>> {
    auto d = New(cfg, *lines);
    if (!d) return d.err();
    return std::unique_ptr<driver::Driver>(std::move(*d));
  };
  for (Protocol p : Protocols())
    if (Err e = reg.Register(std::move(p), factory)) return e;
  return {};
}

}  // namespace kel::driver::modbustcp
