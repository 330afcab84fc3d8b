// One IEC 104 connection in either role: APCI framing, I-frame numbering, S-frame
// acknowledgement, U-frame answers, the idle test and the send window. It never looks
// inside an ASDU; it hands each decoded one to its owner.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/platform/iec104/asdu.hpp"

namespace kel::platform::iec104 {

// The byte stream under a link. Implementations are safe for one reader and one
// writer at a time; Close may be called from any thread, more than once, and makes a
// blocked read or write return.
class Conn {
 public:
  virtual ~Conn() = default;
  // Reads exactly buf.size() bytes, failing once deadline has passed.
  virtual kel::Err ReadFull(std::span<uint8_t> buf, core::SteadyTime deadline) = 0;
  // Writes all of b, failing once deadline has passed.
  virtual kel::Err Write(std::span<const uint8_t> b, core::SteadyTime deadline) = 0;
  virtual void Close() = 0;
  // Called once by the link after its reader has stopped, with no write in progress:
  // releases the stream for good, so the peer sees it end.
  virtual void Shutdown() {}
  // The peer's address as text, for logs.
  virtual std::string Peer() const { return {}; }
};

// Timing and window constants; the defaults are the protocol's usual values. Tests
// scale them down.
struct Timing {
  int K = 12;                                            // send window
  int W = 8;                                             // acknowledge after
  core::Duration Tick = std::chrono::milliseconds(500);  // keep-alive period
  core::Duration Idle = std::chrono::seconds(20);        // silence before TESTFR act
  core::Duration Retest = std::chrono::seconds(5);       // idle clock set back to now - this
  core::Duration Read = std::chrono::seconds(35);        // per-frame read deadline
  core::Duration Window = std::chrono::seconds(15);      // longest wait for window space
  core::Duration WriteSlack = std::chrono::seconds(1);   // added to the write time-out
};

// U-frame function bytes.
enum UFunc : uint8_t {
  kStartDTAct = 0x07,
  kStartDTCon = 0x0B,
  kStopDTAct = 0x13,
  kStopDTCon = 0x23,
  kTestFRAct = 0x43,
  kTestFRCon = 0x83,
};

inline constexpr uint8_t kStartByte = 0x68;
// Objects per ASDU when sending lists of points.
inline constexpr size_t kPointsPerASDU = 15;

const kel::Err& ErrNotAPCI();
const kel::Err& ErrNoAck();
const kel::Err& ErrNoStartDT();
// The reason of a link ended by Close.
const kel::Err& ErrLinkClosed();

class Link {
 public:
  using ASDUFunc = std::function<void(ASDU)>;
  using UFuncCallback = std::function<void(uint8_t)>;

  // An inactive link over c; starts nothing. writeTimeout bounds each frame write
  // (plus Timing::WriteSlack).
  Link(std::shared_ptr<Conn> c, core::Duration writeTimeout, ASDUFunc onASDU,
       UFuncCallback onU = nullptr, Timing timing = {},
       const core::Clock& clock = core::RealClock());
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Starts the keep-alive task, reads frames in the calling thread until reading fails,
  // fails the link with that error and returns it.
  kel::Err Run();
  // Sends STARTDT act and waits up to timeout for the confirmation. On time-out the
  // link stays open.
  kel::Err Start(core::Duration timeout);
  // Sends one ASDU as an I-frame, waiting for window space.
  kel::Err Send(const ASDU& a);
  bool Active() const;
  // Fails the link with ErrLinkClosed().
  void Close();
  // Fails the link with reason (the first reason wins).
  void Fail(kel::Err reason);
  // The close reason; empty while open.
  kel::Err Err() const;
  // Done once the link has failed.
  const core::Context& Done() const { return done_; }
  std::string Peer() const { return conn_->Peer(); }

 private:
  kel::Err readFrame();
  void handleI(const uint8_t* hdr, std::span<const uint8_t> asdu);
  void takeAck(uint16_t nr);
  kel::Err sendS();
  kel::Err sendU(uint8_t fn);
  kel::Err write(std::span<const uint8_t> b);
  void keepalive();

  std::shared_ptr<Conn> conn_;
  core::Duration writeTimeout_;
  ASDUFunc onASDU_;
  UFuncCallback onU_;
  Timing timing_;
  const core::Clock& clock_;
  core::Context done_;
  core::CancelFunc fire_;

  std::mutex wmu_;  // one frame write at a time, never taken before mu_
  mutable std::mutex mu_;
  std::condition_variable cond_;
  uint16_t send_ = 0;
  uint16_t acked_ = 0;
  uint16_t recv_ = 0;
  int unacked_ = 0;
  bool closed_ = false;  // under mu_, for the waiters
  core::SteadyTime lastRx_;
  // Read without mu_, which a sender may hold while it writes: asking whether a link is
  // active or failing it never waits for a blocked write.
  std::atomic<bool> active_{false};
  mutable std::mutex rmu_;
  kel::Err reason_;  // under rmu_
};

// Sends points as ASDUs of type and cause, at most 15 objects each; stops at the
// first error. An empty list sends nothing.
kel::Err SendPoints(Link& l, uint16_t ca, uint8_t cause, uint8_t type,
                    std::span<const Point> points);

}  // namespace kel::platform::iec104
