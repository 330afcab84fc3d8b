// The link: a reader that frames, numbers and dispatches, a keep-alive task, and a
// sender that keeps I-frames in numbering order under one lock.
#include "internal/platform/iec104/link.hpp"

#include <thread>

namespace kel::platform::iec104 {

namespace {
// Sequence numbers are 15 bits wide: they run from 0 to 32767 and then start again at 0.
constexpr uint16_t kSeqMod = 32768;

uint16_t seqAdd(uint16_t a, int n) { return static_cast<uint16_t>((a + n) % kSeqMod); }
}  // namespace

const kel::Err& ErrNotAPCI() {
  static const kel::Err e = kel::Err::New("iec104: not an APCI frame");
  return e;
}
const kel::Err& ErrNoAck() {
  static const kel::Err e = kel::Err::New("iec104: no acknowledgement: timeout");
  return e;
}
const kel::Err& ErrNoStartDT() {
  static const kel::Err e = kel::Err::New("iec104: no STARTDT confirmation: timeout");
  return e;
}
const kel::Err& ErrLinkClosed() {
  static const kel::Err e = kel::Err::New("iec104: use of closed connection");
  return e;
}

Link::Link(std::shared_ptr<Conn> c, core::Duration writeTimeout, ASDUFunc onASDU, UFuncCallback onU,
           Timing timing, const core::Clock& clock)
    : conn_(std::move(c)),
      writeTimeout_(writeTimeout),
      onASDU_(std::move(onASDU)),
      onU_(std::move(onU)),
      timing_(timing),
      clock_(clock) {
  std::tie(done_, fire_) = core::WithCancel(core::Context::Background());
  lastRx_ = clock_.Steady();
}

Link::~Link() { Fail(ErrLinkClosed()); }

bool Link::Active() const { return active_.load(); }

kel::Err Link::Err() const {
  std::lock_guard lk(rmu_);
  return reason_;
}

void Link::Close() { Fail(ErrLinkClosed()); }

void Link::Fail(kel::Err reason) {
  bool first = false;
  {
    std::lock_guard lk(rmu_);
    // An empty reason is replaced, so a set reason_ can serve as the mark of a failed link. It is
    // stored before closed_, so a waiter that sees closed_ gets a non-empty Err().
    if (!reason_) {
      reason_ = reason ? reason : ErrLinkClosed();
      first = true;
    }
  }
  // Closing first makes a sender blocked in a write let go of mu_.
  conn_->Close();
  if (!first) return;
  {
    // Setting closed_ under mu_ keeps a waiter from testing it, missing the change and sleeping
    // through the notify.
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cond_.notify_all();
  fire_();
}

kel::Err Link::write(std::span<const uint8_t> b) {
  std::lock_guard lk(wmu_);
  return conn_->Write(b, clock_.Steady() + writeTimeout_ + timing_.WriteSlack);
}

kel::Err Link::sendS() {
  uint8_t f[6] = {kStartByte, 4, 0x01, 0x00, 0, 0};
  {
    std::lock_guard lk(mu_);
    // N(R) is shifted left by one over two bytes, low byte first: 200 becomes 0x90, 0x01.
    f[4] = static_cast<uint8_t>(recv_ << 1);
    f[5] = static_cast<uint8_t>(recv_ >> 7);
    unacked_ = 0;
  }
  return write(f);
}

kel::Err Link::sendU(uint8_t fn) {
  const uint8_t f[6] = {kStartByte, 4, fn, 0, 0, 0};
  return write(f);
}

void Link::takeAck(uint16_t nr) {
  {
    std::lock_guard lk(mu_);
    acked_ = nr;
  }
  cond_.notify_all();
}

kel::Err Link::Run() {
  std::thread ka([this] { keepalive(); });
  kel::Err err;
  while (!(err = readFrame())) {
  }
  // Must come before the join: it fires done_, which ends the keep-alive task's sleep.
  Fail(err);
  ka.join();
  {
    // Taking wmu_ waits out a write still under way, as Shutdown requires.
    std::lock_guard lk(wmu_);
    conn_->Shutdown();
  }
  // The stored reason, not err: after a Close the read error is only its consequence.
  return Err();
}

void Link::keepalive() {
  while (clock_.Sleep(done_, timing_.Tick)) {
    int pending;
    core::Duration since;
    {
      std::lock_guard lk(mu_);
      pending = unacked_;
      since = clock_.Steady() - lastRx_;
    }
    // Acknowledges frames too few to reach W, at the next tick.
    if (pending > 0) {
      if (kel::Err e = sendS()) return Fail(e);
    }
    if (since > timing_.Idle) {
      if (kel::Err e = sendU(kTestFRAct)) return Fail(e);
      std::lock_guard lk(mu_);
      // Leaves Retest on the idle clock: with the defaults the next test follows after 15 more
      // seconds of silence, not at the next tick.
      lastRx_ = clock_.Steady() - timing_.Retest;
    }
  }
}

kel::Err Link::readFrame() {
  uint8_t hdr[6];
  if (kel::Err e = conn_->ReadFull(hdr, clock_.Steady() + timing_.Read)) return e;
  // The length counts the four control bytes and the ASDU, so 14 means 10 more bytes to read.
  // Below 4 the subtraction would go negative.
  if (hdr[0] != kStartByte || hdr[1] < 4) return ErrNotAPCI();
  std::vector<uint8_t> rest(hdr[1] - 4);
  if (!rest.empty()) {
    if (kel::Err e = conn_->ReadFull(rest, clock_.Steady() + timing_.Read)) return e;
  }
  {
    std::lock_guard lk(mu_);
    lastRx_ = clock_.Steady();
  }
  if ((hdr[2] & 1) == 0) {
    const uint16_t ns = static_cast<uint16_t>((hdr[2] | (hdr[3] << 8)) >> 1);
    const uint16_t nr = static_cast<uint16_t>((hdr[4] | (hdr[5] << 8)) >> 1);
    bool ackNow;
    {
      std::lock_guard lk(mu_);
      // A gap or a repeat ends the link; the frame is neither counted nor delivered.
      if (ns != recv_) return kel::Err::Newf("iec104: frame {} arrived, expected {}", ns, recv_);
      recv_ = seqAdd(recv_, 1);
      unacked_++;
      ackNow = unacked_ >= timing_.W;
    }
    // takeAck and sendS lock mu_ themselves, so both are called after the block above has released
    // it.
    takeAck(nr);
    if (ackNow) {
      if (kel::Err e = sendS()) return e;
    }
    ASDU a;
    kel::Err de = Decode(rest, a);
    // An unknown type still reaches the owner, who can answer it; other decoding errors end the
    // link.
    if (de && !de.SameAs(ErrUnknownType())) return de;
    if (onASDU_) onASDU_(std::move(a));
    return {};
  }
  if ((hdr[2] & 3) == 1) {
    takeAck(static_cast<uint16_t>((hdr[4] | (hdr[5] << 8)) >> 1));
    return {};
  }
  const uint8_t fn = hdr[2];
  switch (fn) {
    case kStartDTAct: {
      active_ = true;
      if (kel::Err e = sendU(kStartDTCon)) return e;
      break;
    }
    case kStartDTCon: {
      {
        // Start tests active_ under mu_ before it sleeps, so setting it here under the same lock
        // cannot slip between test and sleep.
        std::lock_guard lk(mu_);
        active_ = true;
      }
      cond_.notify_all();
      break;
    }
    case kStopDTAct: {
      active_ = false;
      if (kel::Err e = sendU(kStopDTCon)) return e;
      break;
    }
    case kTestFRAct:
      // Returns at once, so onU_ is not told of test requests.
      return sendU(kTestFRCon);
    default:
      break;
  }
  if (onU_) onU_(fn);
  return {};
}

kel::Err Link::Start(core::Duration timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  if (kel::Err e = sendU(kStartDTAct)) return e;
  std::unique_lock lk(mu_);
  // A confirmation that arrived before the lock was taken is seen by this first test.
  while (!active_ && !closed_) {
    if (cond_.wait_until(lk, until) == std::cv_status::timeout) break;
  }
  if (closed_) {
    lk.unlock();
    return Err();
  }
  if (!active_) return ErrNoStartDT();
  return {};
}

kel::Err Link::Send(const ASDU& a) {
  auto enc = Encode(a);
  if (!enc) return enc.err();
  const std::vector<uint8_t>& body = *enc;
  const auto until = std::chrono::steady_clock::now() + timing_.Window;
  std::unique_lock lk(mu_);
  // Counts unacknowledged frames across the wrap: send_ 3 and acked_ 32765 give 6.
  while (!closed_ && (send_ - acked_ + kSeqMod) % kSeqMod >= timing_.K) {
    if (cond_.wait_until(lk, until) == std::cv_status::timeout) {
      // Space may have opened just as the wait timed out, so the window is tested again before the
      // link is failed.
      if (!closed_ && (send_ - acked_ + kSeqMod) % kSeqMod >= timing_.K) {
        lk.unlock();
        Fail(ErrNoAck());
        return Err();
      }
    }
  }
  if (closed_) {
    lk.unlock();
    return Err();
  }
  std::vector<uint8_t> f;
  f.reserve(6 + body.size());
  f.push_back(kStartByte);
  f.push_back(static_cast<uint8_t>(body.size() + 4));
  f.push_back(static_cast<uint8_t>(send_ << 1));
  f.push_back(static_cast<uint8_t>(send_ >> 7));
  f.push_back(static_cast<uint8_t>(recv_ << 1));
  f.push_back(static_cast<uint8_t>(recv_ >> 7));
  f.insert(f.end(), body.begin(), body.end());
  send_ = seqAdd(send_, 1);
  // The frame carries recv_ and so acknowledges all that has arrived; no S-frame is due.
  unacked_ = 0;
  // mu_ stays held during the write. Otherwise two senders could take numbers 4 and 5 and write
  // them in reverse order.
  return write(f);
}

kel::Err SendPoints(Link& l, uint16_t ca, uint8_t cause, uint8_t type,
                    std::span<const Point> points) {
  for (size_t i = 0; i < points.size(); i += kPointsPerASDU) {
    ASDU a;
    a.Type = type;
    a.COT = cause;
    a.CA = ca;
    const size_t n = std::min(kPointsPerASDU, points.size() - i);
    a.Points.assign(points.begin() + i, points.begin() + i + n);
    if (kel::Err e = l.Send(a)) return e;
  }
  return {};
}

}  // namespace kel::platform::iec104
