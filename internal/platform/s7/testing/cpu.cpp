// The scripted CPU: accept loop, one thread per connection, and the answers.
#include "internal/platform/s7/testing/cpu.hpp"

#include <algorithm>

#include "internal/platform/s7/cotp.hpp"
#include "internal/platform/s7/tpkt.hpp"

namespace kel::platform::s7::testing {

// Runs a scripted CPU for tests on a loopback socket. The accept thread starts one serving thread
// per connection, which splits the byte stream into frames, hands the payload to answer and writes
// back the result. Memory, fault switches, the request log and the list of open connections are
// shared by these threads and the test, under mu_. What answer returns steers the connection: no
// value ends it, an empty vector keeps it open without a reply, and bytes go out as one frame.
ScriptedCPU::ScriptedCPU() {
  auto ln = platform::netx::Listener::Listen("127.0.0.1:0");
  if (!ln) return;
  ln_ = std::move(*ln);
  addr_ = ln_->Addr();
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters: once the acceptor is joined, no new connection or thread can appear, so
// DropConnections and the swap see them all.
ScriptedCPU::~ScriptedCPU() {
  if (ln_) ln_->Close();
  if (acceptor_.joinable()) acceptor_.join();
  DropConnections();
  std::vector<std::thread> ts;
  {
    std::lock_guard lk(mu_);
    // Joined outside the lock, because a serving thread takes mu_ to remove itself from open_
    // before it ends.
    ts.swap(threads_);
  }
  for (auto& t : ts) t.join();
}

int ScriptedCPU::Port() const { return std::stoi(addr_.substr(addr_.rfind(':') + 1)); }

void ScriptedCPU::acceptLoop() {
  for (;;) {
    auto c = ln_->Accept();
    if (!c) return;
    std::lock_guard lk(mu_);
    ++connections_;
    std::shared_ptr<platform::netx::Conn> conn(std::move(*c));
    // open_ holds raw pointers. They stay valid because the thread shares ownership of the
    // connection and removes its entry under mu_ before letting go.
    open_.push_back(conn.get());
    threads_.emplace_back([this, conn] {
      serve(*conn);
      std::lock_guard lk2(mu_);
      open_.erase(std::find(open_.begin(), open_.end(), conn.get()));
      conn->Close();
    });
  }
}

// Only interrupts; removing the entry and closing the connection are left to the serving thread
// once serve returns.
void ScriptedCPU::DropConnections() {
  std::lock_guard lk(mu_);
  for (platform::netx::Conn* c : open_) c->Interrupt();
}

void ScriptedCPU::serve(platform::netx::Conn& c) {
  Framer f(65535);
  std::vector<uint8_t> buf;
  for (;;) {
    // Want never reads beyond the current frame: a 31-byte read request arrives as 4 header bytes,
    // then 27 more.
    buf.resize(f.Want());
    if (platform::netx::ReadFull(c, buf).err) return;
    if (!f.Feed(buf)) return;
    if (!f.Ready()) continue;
    bool cut = false;
    // The payload is a view into the framer's buffer, so it must be answered before Pop clears it.
    auto reply = answer(f.Payload(), cut);
    f.Pop();
    if (!reply) return;
    if (reply->empty()) continue;  // silent
    const auto frame = s7::Frame(*reply);
    if (cut) {
      (void)c.Write(std::span(frame).first(frame.size() / 2));
      return;
    }
    if (!c.Write(frame)) return;
  }
}

std::optional<std::vector<uint8_t>> ScriptedCPU::answer(std::span<const uint8_t> payload,
                                                        bool& cut) {
  auto unit = DecodeCotp(payload);
  if (!unit) return std::nullopt;
  // Held to the end of the function, so one job sees a consistent memory and set of faults. The
  // item code callback runs under this lock too and must not call back into this object's locking
  // methods.
  std::lock_guard lk(mu_);
  if (unit->kind == CotpKind::ConnectRequest) {
    if (refuseConnect_) return EncodeDisconnectRequest(unit->srcRef, 1, 0x80);
    return EncodeConnectConfirm(unit->srcRef, 1, unit->callingTSAP.value_or(kLocalTSAP),
                                unit->calledTSAP.value_or(0x0101));
  }
  if (unit->kind != CotpKind::Data) return std::nullopt;
  const std::span<const uint8_t> pdu = unit->data;
  const uint16_t ref = RequestRef(pdu);
  Request rec;
  rec.function = RequestFunction(pdu);
  rec.frameSize = payload.size() + kTpktHeader;
  if (rec.function == kFnSetup) {
    auto p = DecodeSetupRequest(pdu);
    if (!p) return std::nullopt;
    rec.proposedPDU = p->pdu;
    requests_.push_back(rec);
    if (refuseSetup_) return EncodeData(EncodeErrorReply(ref, kFnSetup, 0x81, 0x04));
    // The reply states pdu_ whatever the client proposed; the proposal is only recorded.
    return EncodeData(EncodeSetupReply(ref, SetupParams{1, 1, pdu_}));
  }
  if (rec.function != kFnReadVar && rec.function != kFnWriteVar) return std::nullopt;
  auto items = DecodeRequestItems(pdu);
  if (!items) return std::nullopt;
  rec.items = *items;
  if (rec.function == kFnWriteVar) {
    auto data = DecodeWriteData(pdu, items->size());
    if (!data) return std::nullopt;
    rec.data = *data;
  }
  // Logged before the faults below, so silent, refused and cut jobs count as received. A job that
  // fails to decode is not logged.
  requests_.push_back(rec);
  if (silent_) return std::vector<uint8_t>{};
  // Consumed by one job. The silent check comes first, so a pending cut survives silence; a
  // refusal of the whole job can be cut as well.
  cut = std::exchange(cutNext_, false);
  if (jobClass_ != 0 || jobCode_ != 0)
    return EncodeData(EncodeErrorReply(ref, rec.function, jobClass_, jobCode_));

  auto codeFor = [&](const ItemSpec& it, size_t n) -> uint8_t {
    if (itemCode_)
      if (auto c = itemCode_(it)) return *c;
    // Only data blocks are told apart by number. Other areas are looked up under block 0, so a
    // test must Set them with db 0.
    auto m = mem_.find({it.area, it.area == kAreaDB ? it.db : uint16_t{0}});
    if (m == mem_.end()) return kReturnObjectDoesNotExist;
    // n counts bytes, 1 for a bit. Address 43 is byte 5, bit 3, and needs at least 6 bytes of
    // memory.
    if (it.addr / 8 + n > m->second.size()) return kReturnAddressOutOfRange;
    return kReturnSuccess;
  };
  auto memOf = [&](const ItemSpec& it) -> std::vector<uint8_t>& {
    return mem_[{it.area, it.area == kAreaDB ? it.db : uint16_t{0}}];
  };
  if (rec.function == kFnReadVar) {
    std::vector<DataItem> out;
    for (const ItemSpec& it : rec.items) {
      const bool bit = it.transport == kTransportBit;
      const size_t n = bit ? 1 : it.amount;
      DataItem d{codeFor(it, n), bit ? kDataBit : kDataByte, {}};
      if (d.returnCode == kReturnSuccess) {
        const auto& m = memOf(it);
        const size_t at = it.addr / 8;
        if (bit)
          d.data = {static_cast<uint8_t>(m[at] >> (it.addr % 8) & 1)};
        else
          d.data.assign(m.begin() + at, m.begin() + at + n);
      }
      out.push_back(std::move(d));
    }
    return EncodeData(EncodeReadReply(ref, out));
  }
  std::vector<uint8_t> codes;
  for (size_t i = 0; i < rec.items.size(); ++i) {
    const ItemSpec& it = rec.items[i];
    const DataItem& d = rec.data[i];
    const bool bit = it.transport == kTransportBit;
    // The range check uses the bytes actually sent, not the item's amount. A refused item changes
    // no memory, and the items after it are still handled.
    uint8_t code = codeFor(it, bit ? 1 : d.data.size());
    if (code == kReturnSuccess) {
      auto& m = memOf(it);
      const size_t at = it.addr / 8;
      if (bit) {
        const uint8_t mask = static_cast<uint8_t>(1u << (it.addr % 8));
        m[at] = !d.data.empty() && (d.data[0] & 1) ? m[at] | mask : m[at] & ~mask;
      } else {
        std::copy(d.data.begin(), d.data.end(), m.begin() + at);
      }
    }
    codes.push_back(code);
  }
  return EncodeData(EncodeWriteReply(ref, codes));
}

// Grows the area with zeros and never shrinks it: 2 bytes at start 4 of a new block make 6 bytes,
// the first four zero.
void ScriptedCPU::Set(uint8_t area, uint16_t db, uint32_t start, std::vector<uint8_t> bytes) {
  std::lock_guard lk(mu_);
  auto& m = mem_[{area, db}];
  if (m.size() < start + bytes.size()) m.resize(start + bytes.size());
  std::copy(bytes.begin(), bytes.end(), m.begin() + start);
}

// Gives an empty vector unless the whole range exists; there is no partial result.
std::vector<uint8_t> ScriptedCPU::Get(uint8_t area, uint16_t db, uint32_t start, size_t n) const {
  std::lock_guard lk(mu_);
  auto m = mem_.find({area, db});
  if (m == mem_.end() || m->second.size() < start + n) return {};
  return std::vector<uint8_t>(m->second.begin() + start, m->second.begin() + start + n);
}

void ScriptedCPU::SetPDU(uint16_t pdu) {
  std::lock_guard lk(mu_);
  pdu_ = pdu;
}
void ScriptedCPU::RefuseConnect(bool on) {
  std::lock_guard lk(mu_);
  refuseConnect_ = on;
}
void ScriptedCPU::RefuseSetup(bool on) {
  std::lock_guard lk(mu_);
  refuseSetup_ = on;
}
void ScriptedCPU::RefuseJobs(uint8_t errClass, uint8_t errCode) {
  std::lock_guard lk(mu_);
  jobClass_ = errClass;
  jobCode_ = errCode;
}
void ScriptedCPU::SetItemCode(std::function<std::optional<uint8_t>(const ItemSpec&)> code) {
  std::lock_guard lk(mu_);
  itemCode_ = std::move(code);
}
void ScriptedCPU::SetSilent(bool on) {
  std::lock_guard lk(mu_);
  silent_ = on;
}
void ScriptedCPU::CutNextReply() {
  std::lock_guard lk(mu_);
  cutNext_ = true;
}
// Counts connections accepted so far, including closed ones; ClearRequests does not reset it.
int ScriptedCPU::Connections() const {
  std::lock_guard lk(mu_);
  return connections_;
}
std::vector<Request> ScriptedCPU::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}
std::vector<Request> ScriptedCPU::Reads() const {
  std::lock_guard lk(mu_);
  std::vector<Request> out;
  for (const Request& r : requests_)
    if (r.function == kFnReadVar) out.push_back(r);
  return out;
}
void ScriptedCPU::ClearRequests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

}  // namespace kel::platform::s7::testing
