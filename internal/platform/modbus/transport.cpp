// The MBAP and RTU transports.
#include "internal/platform/modbus/transport.hpp"

#include "internal/platform/modbus/errors.hpp"
#include "internal/platform/modbus/frame.hpp"

namespace kel::platform::modbus {

namespace {

class TCPTransport final : public Transport {
 public:
  TCPTransport(std::unique_ptr<platform::modbus::Link> link, core::Duration timeout, LogSink sink)
      : log_(fmt::format("tcp-transport({})", link->RemoteAddr()), std::move(sink)),
        link_(std::move(link)),
        timeout_(timeout) {}

  Err Close() override { return link_->Close(); }
  platform::modbus::Link& Link() override { return *link_; }

  Result<Pdu> ExecuteRequest(const Pdu& req) override {
    link_->SetDeadline(std::chrono::steady_clock::now() + timeout_);
    ++lastTxnId_;
    tx_.clear();
    AssembleMBAPFrame(lastTxnId_, req, &tx_);
    if (auto w = link_->Write(tx_); !w) return w.err();
    // One deadline bounds the whole wait, stray frames included.
    for (;;) {
      auto f = ReadMBAPFrame(*link_, log_, ahead_);
      if (!f) {
        if (Is(f.err(), ErrUnknownProtocolId())) continue;  // consumed and logged
        return f.err();
      }
      if (f->txnId != lastTxnId_) {
        log_.Warningf("received unexpected transaction id (expected 0x{:04x}, received 0x{:04x})",
                      lastTxnId_, f->txnId);
        continue;
      }
      return std::move(f->pdu);
    }
  }

  Result<Pdu> ReadRequest() override {
    // The idle limit of a server connection.
    link_->SetDeadline(std::chrono::steady_clock::now() + timeout_);
    auto f = ReadMBAPFrame(*link_, log_, ahead_);
    if (!f) return f.err();
    lastTxnId_ = f->txnId;
    return std::move(f->pdu);
  }

  Err WriteResponse(const Pdu& res) override {
    tx_.clear();
    AssembleMBAPFrame(lastTxnId_, res, &tx_);
    auto w = link_->Write(tx_);
    return w ? Err() : w.err();
  }

 private:
  Logger log_;
  std::unique_ptr<platform::modbus::Link> link_;
  core::Duration timeout_;
  uint16_t lastTxnId_ = 0;
  std::vector<uint8_t> tx_;
  ReadAhead ahead_;
};

class RTUTransport final : public Transport {
 public:
  RTUTransport(std::unique_ptr<platform::modbus::Link> link, const std::string& addr,
               unsigned speed, core::Duration timeout, LogSink sink, const core::Clock& clock)
      : log_(fmt::format("rtu-transport({})", addr), std::move(sink)),
        link_(std::move(link)),
        timeout_(timeout),
        timing_(RTUTimingFor(speed)),
        clock_(clock) {}

  Err Close() override { return link_->Close(); }
  platform::modbus::Link& Link() override { return *link_; }

  Result<Pdu> ExecuteRequest(const Pdu& req) override {
    if (Err e = link_->SetDeadline(std::chrono::steady_clock::now() + timeout_)) return e;
    // Keep the line silent for t3.5 since the last frame on it.
    if (haveActivity_) sleepUntil(lastActivity_ + timing_.t35);
    const core::SteadyTime t = clock_.Steady();
    tx_.clear();
    AssembleRTUFrame(req, &tx_);
    auto w = link_->Write(tx_);
    if (!w) return w.err();
    // The last character leaves the line after n character times; the device answers
    // after t3.5 of silence at the earliest.
    lastActivity_ = t + static_cast<long>(*w) * timing_.t1;
    haveActivity_ = true;
    sleepUntil(lastActivity_ + timing_.t35);

    auto res = ReadRTUFrame(*link_, log_);
    if (!res) {
      const Err& e = res.err();
      if (Is(e, ErrBadCRC()) || Is(e, ErrProtocolError()) || Is(e, ErrShortFrame())) {
        // Let the rest of a bad frame arrive, then drop it so the next request starts
        // on a clean line.
        clock_.Sleep(core::Context(), 256 * timing_.t1);
        Discard(*link_);
      }
      if (Is(e, ErrRequestTimedOut())) return e;
    }
    lastActivity_ = clock_.Steady();
    return res;
  }

  Result<Pdu> ReadRequest() override { return Err::New("unimplemented"); }

  Err WriteResponse(const Pdu& res) override {
    tx_.clear();
    AssembleRTUFrame(res, &tx_);
    auto w = link_->Write(tx_);
    if (!w) return w.err();
    lastActivity_ = clock_.Steady() + static_cast<long>(*w) * timing_.t1;
    haveActivity_ = true;
    return {};
  }

 private:
  void sleepUntil(core::SteadyTime t) {
    const auto left = t - clock_.Steady();
    if (left > core::Duration::zero()) clock_.Sleep(core::Context(), left);
  }

  Logger log_;
  std::unique_ptr<platform::modbus::Link> link_;
  core::Duration timeout_;
  RTUTiming timing_;
  const core::Clock& clock_;
  core::SteadyTime lastActivity_{};
  bool haveActivity_ = false;
  std::vector<uint8_t> tx_;
};

}  // namespace

std::unique_ptr<Transport> NewTCPTransport(std::unique_ptr<platform::modbus::Link> link,
                                           core::Duration timeout, LogSink sink) {
  return std::make_unique<TCPTransport>(std::move(link), timeout, std::move(sink));
}

std::unique_ptr<Transport> NewRTUTransport(std::unique_ptr<platform::modbus::Link> link,
                                           const std::string& addr, unsigned speed,
                                           core::Duration timeout, LogSink sink,
                                           const core::Clock& clock) {
  return std::make_unique<RTUTransport>(std::move(link), addr, speed, timeout, std::move(sink),
                                        clock);
}

}  // namespace kel::platform::modbus
