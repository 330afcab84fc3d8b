// libFuzzer entry point for the decoders of outside input: the MBAP and RTU frame
// readers, the server's request dispatcher and the client's response checks. Built
// into a fuzzer with clang (-fsanitize=fuzzer) and run over the committed corpus by
// fuzz_test.cpp.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "internal/platform/modbus/codec.hpp"
#include "internal/platform/modbus/errors.hpp"
#include "internal/platform/modbus/frame.hpp"
#include "internal/platform/modbus/serve.hpp"
#include "internal/platform/modbus/server.hpp"

namespace {

using namespace kel::platform::modbus;

class MemLink final : public Link {
 public:
  MemLink(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  kel::Err Close() override { return {}; }
  kel::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ >= n_) return ErrEndOfStream();
    // Hand out odd-sized pieces so the readers' resumption is exercised too.
    size_t k = std::min({buf.size(), n_ - pos_, size_t{1} + (pos_ % 5)});
    std::memcpy(buf.data(), d_ + pos_, k);
    pos_ += k;
    return k;
  }
  kel::Err SetDeadline(kel::core::SteadyTime) override { return {}; }
  kel::Result<size_t> Write(std::span<const uint8_t> d) override { return d.size(); }
  void Interrupt() override {}
  void ClearInterrupt() override {}
  std::string RemoteAddr() const override { return "fuzz"; }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};

// 256 of each; writes land in the tables.
class SmallHandler final : public RequestHandler {
 public:
  kel::Result<std::vector<bool>> HandleCoils(const CoilsRequest& r) override {
    if (r.Addr + size_t{r.Quantity} > bits.size()) return ErrIllegalDataAddress();
    if (r.IsWrite) {
      for (size_t i = 0; i < r.Args.size(); ++i) bits[r.Addr + i] = r.Args[i];
      return std::vector<bool>{};
    }
    return std::vector<bool>(bits.begin() + r.Addr, bits.begin() + r.Addr + r.Quantity);
  }
  kel::Result<std::vector<bool>> HandleDiscreteInputs(const DiscreteInputsRequest& r) override {
    if (r.Addr + size_t{r.Quantity} > bits.size()) return ErrServerDeviceBusy();
    return std::vector<bool>(r.Quantity);
  }
  kel::Result<std::vector<uint16_t>> HandleHoldingRegisters(
      const HoldingRegistersRequest& r) override {
    if (r.Addr + size_t{r.Quantity} > regs.size()) return ErrIllegalDataAddress();
    if (r.IsWrite) {
      for (size_t i = 0; i < r.Args.size(); ++i) regs[r.Addr + i] = r.Args[i];
      return std::vector<uint16_t>{};
    }
    return std::vector<uint16_t>(regs.begin() + r.Addr, regs.begin() + r.Addr + r.Quantity);
  }
  kel::Result<std::vector<uint16_t>> HandleInputRegisters(const InputRegistersRequest& r) override {
    if (r.Quantity == 7) return std::vector<uint16_t>(3);  // a handler that miscounts
    return std::vector<uint16_t>(r.Quantity);
  }
  std::vector<bool> bits = std::vector<bool>(256);
  std::vector<uint16_t> regs = std::vector<uint16_t>(256);
};

void checkAsResponse(const Pdu& res, const Logger& log) {
  const uint8_t fc = res.functionCode & 0x7f;
  const uint16_t qty = res.payload.empty() ? 1 : static_cast<uint16_t>(res.payload[0] / 2 + 1);
  const Pdu req = EncodeReadRequest(res.unitId, fc, 0, qty);
  (void)CheckResponseCode(req, res, log);
  (void)DecodeBitsResponse(res, qty);
  (void)DecodeRegistersResponse(res, qty);
  (void)CheckEchoResponse(EncodeMaskWriteRequest(res.unitId, 0, 0, 0), res, 6);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Logger log("fuzz", DiscardLog());
  SmallHandler handler;
  {
    MemLink link(data, size);
    // Every frame consumes at least 7 bytes, so this ends; the bound is a backstop.
    for (size_t i = 0; i <= size; ++i) {
      auto f = ReadMBAPFrame(link, log);
      if (!f) {
        if (Is(f.err(), ErrUnknownProtocolId())) continue;
        break;
      }
      auto res = ServeRequest(f->pdu, handler, {"fuzz", "role"}, log);
      if (res) {
        std::vector<uint8_t> out;
        AssembleMBAPFrame(f->txnId, *res, &out);
        if (out.size() > kMaxMBAPFrame) __builtin_trap();  // answers always fit a frame
      }
      checkAsResponse(f->pdu, log);
    }
  }
  {
    MemLink link(data, size);
    for (size_t i = 0; i <= size; ++i) {
      auto f = ReadRTUFrame(link, log);
      if (!f) {
        if (Is(f.err(), ErrEndOfStream()) || Is(f.err(), ErrUnexpectedEndOfStream())) break;
        continue;  // a bad frame: the reader moved on by at least one byte
      }
      checkAsResponse(*f, log);
    }
  }
  return 0;
}
