/*
 * Answers Modbus requests from in-memory tables, over loopback TCP or a pseudo-terminal, so that a
 * client can be tested against real I/O. Background threads turn incoming bytes into requests and
 * pass each to respond, which logs it, lets the test's hook decide its fate and otherwise serves
 * it from the tables. Two kinds of lock are involved: the tables have their own, while the
 * device's lock covers the hook, the request log and the TCP connection lists. Destructors stop
 * and join the threads before the members they use go away.
 */
#include "internal/driver/modbustcp/fakedevice_test.hpp"

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "internal/platform/modbus/errors.hpp"
#include "internal/platform/modbus/frame.hpp"
#include "internal/platform/modbus/logger.hpp"
#include "internal/platform/modbus/serve.hpp"

namespace kel::driver::modbustcp::testing {

using namespace std::chrono_literals;

namespace {

const platform::modbus::Logger& quiet() {
  static const platform::modbus::Logger l("fake device", platform::modbus::DiscardLog());
  return l;
}

// Shared by the four tables. A write needs at least qty values in args and returns an empty list;
// a read returns a copy made under the lock. The range may end exactly at the table's end: with
// 100 entries, address 98 and quantity 2 pass, while quantity 3 gives 101 and is refused as an
// illegal address.
template <class T>
Result<std::vector<T>> access(std::mutex& mu, std::vector<T>& table, uint16_t addr, uint16_t qty,
                              bool write, const std::vector<T>& args) {
  std::lock_guard lk(mu);
  if (size_t(addr) + qty > table.size()) return platform::modbus::ErrIllegalDataAddress();
  if (write) {
    std::copy_n(args.begin(), qty, table.begin() + addr);
    return std::vector<T>{};
  }
  return std::vector<T>(table.begin() + addr, table.begin() + addr + qty);
}

// Length of the RTU request at the front of b: 0 while incomplete, -1 for a function
// code this device does not know.
long rtuRequestLength(const std::vector<uint8_t>& b) {
  if (b.size() < 2) return 0;
  switch (b[1]) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
      return 8;
    case 15:
    case 16:
      // Unit, function, address, quantity, byte count and CRC take 9 bytes, and b[6] counts the
      // data between. Writing two registers has b[6] = 4, so 13 bytes in all. The count itself is
      // readable only once 7 bytes are there.
      return b.size() < 7 ? 0 : 9 + b[6];
    case 22:
      return 10;
    default:
      return -1;
  }
}

// Takes every complete, intact request off the front of buf.
std::vector<platform::modbus::Pdu> takeRTURequests(std::vector<uint8_t>& buf) {
  std::vector<platform::modbus::Pdu> out;
  for (;;) {
    const long n = rtuRequestLength(buf);
    if (n < 0) {
      // Without a known length the start of the next request cannot be found, so everything
      // buffered is dropped.
      buf.clear();
      return out;
    }
    if (n == 0 || buf.size() < size_t(n)) return out;
    const std::span<const uint8_t> frame(buf.data(), size_t(n));
    // The CRC travels low byte first, so the last byte of the frame is the high half. A frame that
    // fails the check gets no reply but is still removed below, which lets the next one be read.
    if (platform::modbus::Crc16(frame.first(size_t(n) - 2)) ==
        (uint16_t(frame[size_t(n) - 1]) << 8 | frame[size_t(n) - 2])) {
      platform::modbus::Pdu p;
      p.unitId = frame[0];
      p.functionCode = frame[1];
      p.payload.assign(frame.begin() + 2, frame.end() - 2);
      out.push_back(std::move(p));
    }
    buf.erase(buf.begin(), buf.begin() + n);
  }
}

}  // namespace

Result<std::vector<bool>> Tables::HandleCoils(const platform::modbus::CoilsRequest& req) {
  return access(mu, coils, req.Addr, req.Quantity, req.IsWrite, req.Args);
}
Result<std::vector<bool>> Tables::HandleDiscreteInputs(
    const platform::modbus::DiscreteInputsRequest& req) {
  return access(mu, discretes, req.Addr, req.Quantity, false, {});
}
Result<std::vector<uint16_t>> Tables::HandleHoldingRegisters(
    const platform::modbus::HoldingRegistersRequest& req) {
  return access(mu, holding, req.Addr, req.Quantity, req.IsWrite, req.Args);
}
Result<std::vector<uint16_t>> Tables::HandleInputRegisters(
    const platform::modbus::InputRegistersRequest& req) {
  return access(mu, input, req.Addr, req.Quantity, false, {});
}

void Device::SetHook(Hook h) {
  std::lock_guard lk(mu_);
  hook_ = std::move(h);
}

std::vector<Request> Device::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void Device::ClearRequests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

// Returns the reply to send, or nothing when the device stays quiet. The caller must look at
// hangUp to tell silence from a connection that has to be closed.
std::optional<platform::modbus::Pdu> Device::respond(int conn, const platform::modbus::Pdu& req,
                                                     bool* hangUp) {
  Request r{conn, req.unitId, req.functionCode, 0, 0};
  const auto& p = req.payload;
  if (p.size() >= 2) r.addr = platform::modbus::GetU16(p.data());
  // For these functions the second word is a value or a mask, not a count. Writing 1234 to
  // register 0 with function 6 is logged as address 0, quantity 1.
  if (req.functionCode == 5 || req.functionCode == 6 || req.functionCode == 22)
    r.qty = 1;
  else if (p.size() >= 4)
    r.qty = platform::modbus::GetU16(p.data() + 2);
  // The hook is copied under the lock and run outside it, so it may call Requests or SetHook
  // itself without blocking on mu_. The request is logged first and shows up even if the hook then
  // silences it.
  Hook hook;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(r);
    hook = hook_;
  }
  const Action a = hook ? hook(r) : Action{};
  switch (a.kind) {
    case Action::Silent:
      return std::nullopt;
    case Action::HangUp:
      *hangUp = true;
      return std::nullopt;
    case Action::Exception:
      return platform::modbus::Pdu{
          req.unitId, uint8_t(req.functionCode | platform::modbus::kExceptionBit), {a.code}};
    case Action::Serve:
      break;
  }
  auto res = platform::modbus::ServeRequest(req, *tables_, {"test", ""}, quiet());
  if (!res) {
    *hangUp = true;
    return std::nullopt;
  }
  return *res;
}

// Port 0 lets the system pick a free port, which is read back from the listener's address. If
// listening fails, no thread is started and port_ is not set here.
TCPDevice::TCPDevice(Framing framing) : framing_(framing) {
  auto l = platform::modbus::Listener::Listen("127.0.0.1:0");
  if (!l) return;
  listener_ = std::move(*l);
  const std::string a = listener_->Addr();
  port_ = std::stoll(a.substr(a.rfind(':') + 1));
  acceptThread_ = std::thread([this] {
    for (;;) {
      auto link = listener_->Accept();
      if (!link) return;
      // Checking stopping_ under the same lock as the destructor leaves no gap: either the new
      // link is already in links_ and gets interrupted, or this thread sees the flag and ends.
      std::lock_guard lk(mu_);
      if (stopping_) return;
      const int conn = ++accepted_;
      ++open_;
      platform::modbus::Link* raw = link->get();
      links_.push_back(std::move(*link));
      threads_.emplace_back([this, conn, raw] { serve(conn, raw); });
    }
  });
}

// Interrupting the links ends blocked reads, and closing the listener ends Accept. The accept
// thread is joined first because it is the one that adds to threads_; after that the list can be
// walked without the lock.
TCPDevice::~TCPDevice() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (auto& l : links_) l->Interrupt();
  }
  if (listener_) listener_->Close();
  if (acceptThread_.joinable()) acceptThread_.join();
  for (auto& t : threads_) t.join();
}

// Both counts must match exactly, not just be reached. They are compared at least once, even with
// a limit of zero.
bool TCPDevice::WaitConnections(int accepted, int open, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (accepted_.load() == accepted && open_.load() == open) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(2ms);
  }
}

void TCPDevice::serve(int conn, platform::modbus::Link* link) {
  // A read may end in the middle of an RTU request or bring several, so leftover bytes are kept
  // here for the next round.
  std::vector<uint8_t> buf;
  bool hangUp = false;
  while (!hangUp) {
    std::vector<std::pair<uint16_t, platform::modbus::Pdu>> reqs;
    if (framing_ == Framing::MBAP) {
      auto f = platform::modbus::ReadMBAPFrame(*link, quiet());
      if (!f) break;
      reqs.emplace_back(f->txnId, std::move(f->pdu));
    } else {
      uint8_t chunk[512];
      auto n = link->Read(chunk);
      if (!n) break;
      buf.insert(buf.end(), chunk, chunk + *n);
      for (auto& p : takeRTURequests(buf)) reqs.emplace_back(0, std::move(p));
    }
    for (auto& [txn, req] : reqs) {
      auto res = respond(conn, req, &hangUp);
      if (hangUp) break;
      // Silence skips only this reply; the connection stays open and later requests are still
      // handled.
      if (!res) continue;
      std::vector<uint8_t> out;
      if (framing_ == Framing::MBAP)
        platform::modbus::AssembleMBAPFrame(txn, *res, &out);
      else
        platform::modbus::AssembleRTUFrame(*res, &out);
      if (!link->Write(out)) hangUp = true;
    }
  }
  (void)link->Close();
  --open_;
}

PtyDevice::PtyDevice() {
  char name[256] = {};
  if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
  name_ = name;
  thread_ = std::thread([this] {
    std::vector<uint8_t> buf;
    // The 10 ms poll limit lets the loop notice stop_ even when no bytes arrive.
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      uint8_t chunk[512];
      const ssize_t got = ::read(master_, chunk, sizeof chunk);
      if (got <= 0) continue;
      buf.insert(buf.end(), chunk, chunk + got);
      for (auto& req : takeRTURequests(buf)) {
        // A pseudo-terminal has no connection to drop, so a hang-up here is the same as silence.
        bool hangUp = false;
        auto res = respond(1, req, &hangUp);
        if (!res) continue;
        std::vector<uint8_t> out;
        platform::modbus::AssembleRTUFrame(*res, &out);
        (void)!::write(master_, out.data(), out.size());
      }
    }
  });
}

// The thread is joined before the descriptors are closed, so it never polls or reads a closed one.
PtyDevice::~PtyDevice() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
}

// Binds a free port and releases it at once, so connecting to it is refused as long as nothing
// else takes it. Returns 0 if no port could be opened.
int64_t ClosedPort() {
  auto l = platform::modbus::Listener::Listen("127.0.0.1:0");
  if (!l) return 0;
  const std::string a = (*l)->Addr();
  (*l)->Close();
  return std::stoll(a.substr(a.rfind(':') + 1));
}

}  // namespace kel::driver::modbustcp::testing
