// Serial ports as links for the RTU transport.
#include "internal/platform/modbus/seriallink.hpp"

#include <atomic>
#include <chrono>

#include "internal/platform/modbus/errors.hpp"
#include "internal/platform/serial/serial.hpp"

namespace kel::platform::modbus {

namespace {

namespace serial = kel::platform::serial;

// The port's own read time-out: short, so that deadlines and interruption are
// noticed within one step.
constexpr auto kPollStep = std::chrono::milliseconds(10);

// Adds a deadline and interruption to a port that knows only time-outs per call. The flag is
// atomic because another thread may set it; the deadline belongs to the owner thread and needs no
// such care.
class SerialLink final : public Link {
 public:
  SerialLink(std::unique_ptr<serial::Port> port, std::string device)
      : port_(std::move(port)), device_(std::move(device)) {}

  Err Close() override { return port_->Close(); }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (interrupted_.load(std::memory_order_acquire)) return ErrInterrupted();
    // A zero deadline means no limit. The check comes before the port is read, so a wait can run
    // past the deadline by about one poll step.
    if (deadline_ != core::SteadyTime{} && std::chrono::steady_clock::now() > deadline_)
      return ErrRequestTimedOut();
    auto r = port_->Read(buf, kPollStep);
    // A quiet step yields zero bytes, not an error, so a reader can call again until the deadline
    // check ends the wait.
    if (!r && Is(r.err(), serial::ErrTimeout())) return size_t{0};
    return r;
  }

  Err SetDeadline(core::SteadyTime t) override {
    deadline_ = t;
    return {};
  }

  // The read deadline does not apply here, and an interrupt is noticed only before the write
  // starts. At 300 baud, 256 characters of 11 bits take about 9.4 s, just within the limit.
  Result<size_t> Write(std::span<const uint8_t> data) override {
    if (interrupted_.load(std::memory_order_acquire)) return ErrInterrupted();
    // Frames are at most 256 bytes: 10 s covers one even at 300 baud.
    auto r = port_->Write(data, std::chrono::seconds(10));
    if (!r && Is(r.err(), serial::ErrTimeout())) return ErrRequestTimedOut();
    return r;
  }

  // The flag stays set, failing every later read and write until ClearInterrupt.
  void Interrupt() override { interrupted_.store(true, std::memory_order_release); }
  void ClearInterrupt() override { interrupted_.store(false, std::memory_order_release); }
  std::string RemoteAddr() const override { return device_; }

 private:
  std::unique_ptr<serial::Port> port_;
  std::string device_;
  core::SteadyTime deadline_{};
  std::atomic<bool> interrupted_{false};
};

}  // namespace

Result<std::unique_ptr<Link>> OpenSerialLink(const SerialPortConfig& conf) {
  serial::Config pc;
  pc.Device = conf.Device;
  pc.Baud = conf.Speed;
  pc.DataBits = conf.DataBits;
  pc.StopBits = conf.StopBits;
  pc.ParityMode = conf.Parity == 1   ? serial::Parity::Even
                  : conf.Parity == 2 ? serial::Parity::Odd
                                     : serial::Parity::None;
  auto port = serial::Port::Open(pc);
  if (!port) return port.err();
  return std::unique_ptr<Link>(std::make_unique<SerialLink>(std::move(*port), conf.Device));
}

}  // namespace kel::platform::modbus
