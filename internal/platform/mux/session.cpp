// The multiplexer session: frame handling, flow control, the write queue, keep-alive
// and deadlines. All state lives on the session's executor.
#include "internal/platform/mux/session.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <unordered_map>

namespace kel::platform::mux {

namespace detail {

namespace {
// Carries many byte streams over one transport. Bytes read go through the frame reader into
// OnHeader and OnData, which fill stream buffers, apply credit and flags and complete waiting
// reads. Frames to send are appended to pending with a mark each, and kick moves a batch to
// inflight, one transport write at a time. A repeating timer enforces deadlines and keep-alive,
// and end tears everything down once. User callbacks are posted, so they do not run in the middle
// of the state change that caused them.
constexpr size_t kMaxFrameData = 64 * 1024;
// One transport write carries whole frames up to about this much.
constexpr size_t kMaxBatch = 1 << 20;
// Stands for an unset deadline: the clock does not reach it, so the time checks need no separate
// flag.
constexpr SteadyTime kNever = SteadyTime::max();

// Boost 1.81's move assignment of any_completion_handler wraps the handler in another
// one instead of moving it; swapping moves it.
void take(IOHandler& dst, IOHandler&& src) {
  IOHandler tmp(std::move(src));
  dst.swap(tmp);
}
}  // namespace

// One stream's state. It holds its session alive while the session's streams map points back at
// it; remove breaks that cycle by erasing the map entry.
class StreamImpl {
 public:
  StreamImpl(std::shared_ptr<SessionImpl> s, uint32_t i) : sess(std::move(s)), id(i) {}

  std::shared_ptr<SessionImpl> sess;
  uint32_t id;

  std::string rbuf;
  // Bytes of rbuf before this offset were already read. They are dropped in bulk later, which
  // saves shifting the buffer on every small read.
  size_t rpos = 0;
  uint32_t recvAvail = Wire::kInitialWindow;  // what the peer may still send
  uint32_t taken = 0;                         // read out, not yet credited
  bool raised = false;                        // our window was raised to its largest
  uint32_t sendWindow = Wire::kInitialWindow;

  bool acked = false;
  // localFin means our FIN was queued, remoteFin that the peer's was seen, and the stream leaves
  // the map once both hold. closed means the user is done with it, though the peer may still be
  // sending.
  bool localFin = false, remoteFin = false, closed = false, removed = false;
  ErrorCode failure;  // set once the stream is unusable

  IOHandler readH;
  net::mutable_buffer readBuf;
  IOHandler writeH;
  // References to the caller's memory. With no send window they wait here uncopied, so the memory
  // must stay valid until the write's handler runs.
  std::vector<net::const_buffer> writeBufs;
  bool writeQueued = false;  // a frame of the current write awaits the transport

  SteadyTime deadline = kNever;
  // The deadline passed while no operation was waiting. New reads and writes then fail with
  // timed_out until a deadline is set again.
  bool expired = false;
  SteadyTime openDeadline = kNever;
  std::function<void(ErrorCode, Stream)> openDone;
  SteadyTime closeDeadline = kNever;
};

// Must be owned by a shared_ptr before start runs: the timer, read and write callbacks each hold a
// reference, which keeps the session alive while they are outstanding.
class SessionImpl final : public FrameReader::Sink,
                          public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(net::any_io_executor e, std::unique_ptr<Transport> tr, Options o)
      : ex(std::move(e)), t(std::move(tr)), opt(std::move(o)), tick(ex) {
    if (!opt.now) opt.now = [] { return std::chrono::steady_clock::now(); };
    nextID = Wire::kFirstStream;
  }

  net::any_io_executor ex;
  std::unique_ptr<Transport> t;
  Options opt;
  FrameReader reader;
  std::vector<char> rbuf = std::vector<char>(64 * 1024);
  std::unordered_map<uint32_t, std::shared_ptr<StreamImpl>> streams;
  std::deque<std::shared_ptr<StreamImpl>> backlog;
  std::function<void(ErrorCode, Stream)> acceptDone;
  uint32_t nextID;
  std::shared_ptr<StreamImpl> cur;  // the stream of the data frame being read

  struct Mark {
    // Offset in pending just past this frame, so a batch can be cut between frames. It is shifted
    // down whenever the front of pending is removed.
    size_t end;
    std::shared_ptr<StreamImpl> s;  // null for control frames
    size_t n;
  };
  std::string pending;
  std::deque<Mark> marks;
  // Control frames in pending that no write has taken yet. queueControl bounds it, or ping answers
  // would pile up while the transport is stalled.
  size_t pendingControl = 0;
  std::string inflight;
  std::vector<Mark> inflightMarks;
  bool writing = false;
  SteadyTime writeStart;
  bool closeAfterFlush = false;
  bool transportClosed = false;

  SteadyTime nextPing;
  uint32_t pingID = 0;
  bool pingOut = false;
  SteadyTime pingSent;
  std::vector<std::function<void(ErrorCode)>> pingWaiters;

  net::steady_timer tick;
  bool ended = false;
  SteadyTime endedAt;
  // A copy of ended that can be read from any thread; ended itself belongs to the executor.
  std::atomic<bool> endedFlag{false};
  kel::Err why;
  std::vector<std::function<void(kel::Err)>> onEnd;

  SteadyTime now() const { return opt.now(); }

  void start() {
    nextPing = now() + opt.keepAliveInterval;
    readMore();
    armTick();
  }

  void armTick() {
    tick.expires_after(opt.tick);
    tick.async_wait([self = shared_from_this()](ErrorCode ec) {
      if (ec) return;
      // After the end the timer runs on just to bound how long the go-away may take to be written.
      if (self->ended) {
        // A go-away that cannot be written in time gives way to closing.
        if (!self->transportClosed && self->now() - self->endedAt >= self->opt.writeTimeout)
          self->closeTransport();
        if (!self->transportClosed) self->armTick();
        return;
      }
      self->onTick();
      self->armTick();
    });
  }

  void readMore() {
    if (ended) return;
    t->ReadSome(net::buffer(rbuf), [self = shared_from_this()](ErrorCode ec, size_t n) {
      if (self->ended) return;
      if (ec) {
        // The peer closing, or our own close aborting the read, is an ordinary end and leaves the
        // error empty. No go-away follows a failed read of any sort.
        if (ec == net::error::eof || ec == net::error::operation_aborted)
          return self->end({}, false);
        return self->end(kel::Err::Newf("mux: read: {}", ec.message()), false);
      }
      // The next read starts after the bytes are consumed, because it reuses the same buffer.
      self->feed(self->rbuf.data(), n);
      self->readMore();
    });
  }

  void feed(const char* p, size_t n) {
    if (ended) return;
    if (kel::Err err = reader.Feed(p, n, *this)) protocolError(err);
  }

  void protocolError(kel::Err err) { end(std::move(err), true, Wire::kGoAwayProtocol); }

  // --- frames in --------------------------------------------------------------------

  kel::Err OnHeader(const Header& h) override {
    // A go-away can end the session while the reader still has bytes of the same chunk. This error
    // stops it, and the protocolError that follows finds the session ended and does nothing.
    if (ended) return kel::Err::New("mux: session ended");
    switch (h.type) {
      case Type::Ping:
        if (h.flags & Wire::kPingRequest) {
          queueControl({kVersion, Type::Ping, Wire::kPingReply, 0, h.length});
        } else if ((h.flags & Wire::kPingReply) && pingOut && h.length == pingID) {
          // An answer to an older ping fails the number check and is ignored. One answer serves
          // all waiters, including those that joined while the ping was out.
          pingOut = false;
          auto waiters = std::move(pingWaiters);
          pingWaiters.clear();
          for (auto& w : waiters) post([w = std::move(w)] { w({}); });
        }
        return {};
      case Type::GoAway:
        end(h.length == Wire::kGoAwayNormal
                ? kel::Err()
                : kel::Err::Newf("mux: the peer went away with code {}", h.length),
            false);
        return {};
      case Type::Data:
      case Type::WindowUpdate:
        break;
    }
    if (h.stream == 0) return kel::Err::New("mux: stream frame on stream 0");
    // With cur null, OnData drops the body. The data frames below that return early, for a refused
    // or unknown stream, rely on this.
    cur.reset();
    std::shared_ptr<StreamImpl> s;
    if (h.flags & kSYN) {
      if (streams.count(h.stream)) return kel::Err::Newf("mux: stream {} opened twice", h.stream);
      // The opening side accepts no streams from its peer. Otherwise a full backlog is answered
      // with a reset of this one stream, and the session goes on.
      if (opt.opener || backlog.size() >= opt.acceptBacklog) {
        queueControl({kVersion, Type::WindowUpdate, kRST, h.stream, 0});
        return {};  // its body, if any, is dropped
      }
      s = std::make_shared<StreamImpl>(shared_from_this(), h.stream);
      streams.emplace(h.stream, s);
      backlog.push_back(s);
      deliverAccept();
    } else {
      auto it = streams.find(h.stream);
      if (it == streams.end()) return {};  // a stream that no longer exists: dropped
      s = it->second;
    }
    if (h.type == Type::Data) {
      if (h.length > s->recvAvail)
        return kel::Err::Newf("mux: stream {} sent past its window", h.stream);
      // The whole frame is charged at its header, so OnData need not check the window for each
      // piece.
      s->recvAvail -= h.length;
      cur = s;
      return {};
    }
    // Window update: flags and credit now.
    if (h.flags & kACK) ackSeen(s);
    // Summed in 64 bits, since a 32-bit sum would wrap: 4294967295 plus a credit of 1 would become
    // a window of 0.
    if (uint64_t(s->sendWindow) + h.length > UINT32_MAX)
      return kel::Err::Newf("mux: stream {} window overflow", h.stream);
    s->sendWindow += h.length;
    // Flags come before sending, so a reset stream fails its waiting write instead of queueing
    // more data.
    endFlags(s, h.flags);
    trySend(s);
    return {};
  }

  kel::Err OnData(const Header& h, const char* p, size_t n, bool last) override {
    std::shared_ptr<StreamImpl> s = cur;
    if (!s) return {};
    if (n > 0) {
      // After our Close the peer may still send until its FIN. The bytes are thrown away but
      // credited, or its window could run out before it gets there. For a failed stream, credit
      // sends nothing.
      if (s->closed || s->failure) {
        credit(s, static_cast<uint32_t>(n));
      } else {
        if (s->rpos == s->rbuf.size()) {
          s->rbuf.clear();
          s->rpos = 0;
        }
        s->rbuf.append(p, n);
        satisfyRead(s);
      }
    }
    // Flags wait for the end of the body. Applied at the header, a FIN would give a waiting read
    // end of file ahead of these bytes.
    if (last) {
      cur.reset();
      if (h.flags & kACK) ackSeen(s);
      endFlags(s, h.flags);
    }
    return {};
  }

  void ackSeen(const std::shared_ptr<StreamImpl>& s) {
    // Streams we accept are marked acked on delivery; the opener alone waits for this flag.
    // Repeated acks are ignored.
    if (s->acked || !opt.opener) return;
    s->acked = true;
    s->openDeadline = kNever;
    if (auto done = std::move(s->openDone)) {
      // A moved-from std::function has no specified state, so it is emptied by hand to keep the
      // callback from being found again.
      s->openDone = nullptr;
      post([done = std::move(done), st = Stream(s)] { done({}, st); });
    }
  }

  void endFlags(const std::shared_ptr<StreamImpl>& s, uint16_t flags) {
    if (flags & kRST) return fail(s, net::error::connection_reset, false);
    if ((flags & kFIN) && !s->remoteFin) {
      s->remoteFin = true;
      satisfyRead(s);
      // Leaving the map does not discard buffered bytes: a Stream handle keeps the state, and they
      // can still be read.
      if (s->localFin) remove(s);
    }
  }

  // --- streams ----------------------------------------------------------------------

  void satisfyRead(const std::shared_ptr<StreamImpl>& s) {
    if (!s->readH) return;
    ErrorCode ec;
    size_t n = 0;
    size_t avail = s->rbuf.size() - s->rpos;
    // The order matters: a failure hides unread bytes, while a FIN is reported as end of file
    // after the buffer has been emptied.
    if (s->failure) {
      ec = s->failure;
    } else if (avail > 0) {
      n = std::min(avail, s->readBuf.size());
      std::memcpy(s->readBuf.data(), s->rbuf.data() + s->rpos, n);
      s->rpos += n;
      if (s->rpos == s->rbuf.size()) {
        s->rbuf.clear();
        s->rpos = 0;
      } else if (s->rpos > kMaxFrameData) {
        s->rbuf.erase(0, s->rpos);
        s->rpos = 0;
      }
      credit(s, static_cast<uint32_t>(n));
    } else if (s->remoteFin) {
      ec = net::error::eof;
    } else {
      return;
    }
    complete(std::move(s->readH), ec, n);
  }

  // Gives read-out bytes back to the peer once half of the largest window was taken.
  void credit(const std::shared_ptr<StreamImpl>& s, uint32_t n) {
    // Counted even before the window is raised; raiseWindow then includes it. With a largest
    // window of 1048576, two reads of 300000 bytes bring taken to 600000, past the half of 524288,
    // and one update returns all 600000.
    s->taken += n;
    if (!s->raised || s->failure) return;
    if (s->taken >= opt.maxStreamWindow / 2) {
      uint32_t d = s->taken;
      s->taken = 0;
      s->recvAvail += d;
      queueControl({kVersion, Type::WindowUpdate, 0, s->id, d});
    }
  }

  void raiseWindow(const std::shared_ptr<StreamImpl>& s, uint16_t flags) {
    // Both ends start from the fixed initial window, so the difference is granted: for a largest
    // window of 1048576 that is 786432, plus bytes already taken. A smaller setting does not
    // shrink the window. The same frame carries the SYN or ACK.
    uint32_t d =
        (opt.maxStreamWindow > Wire::kInitialWindow ? opt.maxStreamWindow - Wire::kInitialWindow
                                                    : 0) +
        s->taken;
    s->taken = 0;
    s->recvAvail += d;
    s->raised = true;
    queueControl({kVersion, Type::WindowUpdate, flags, s->id, d});
  }

  void startRead(const std::shared_ptr<StreamImpl>& s, net::mutable_buffer buf, IOHandler h) {
    if (s->readH) return complete(std::move(h), net::error::in_progress, 0);
    if (s->expired) return complete(std::move(h), net::error::timed_out, 0);
    // An empty read completes at once without waiting for data, but on a failed stream it goes on
    // to report the failure.
    if (buf.size() == 0 && !s->failure) return complete(std::move(h), {}, 0);
    if (s->closed && !s->failure) return complete(std::move(h), net::error::operation_aborted, 0);
    take(s->readH, std::move(h));
    s->readBuf = buf;
    satisfyRead(s);
  }

  void startWrite(const std::shared_ptr<StreamImpl>& s, std::vector<net::const_buffer> bufs,
                  IOHandler h) {
    if (s->writeH) return complete(std::move(h), net::error::in_progress, 0);
    if (s->failure) return complete(std::move(h), s->failure, 0);
    if (s->expired) return complete(std::move(h), net::error::timed_out, 0);
    if (s->localFin) return complete(std::move(h), net::error::broken_pipe, 0);
    if (bufs.empty()) return complete(std::move(h), {}, 0);
    take(s->writeH, std::move(h));
    s->writeBufs = std::move(bufs);
    trySend(s);
  }

  void trySend(const std::shared_ptr<StreamImpl>& s) {
    // A write blocked on a zero window stays in writeH, and the next window update calls this
    // again. A write whose frame is already queued must not be sent a second time.
    if (!s->writeH || s->writeQueued || s->sendWindow == 0 || ended) return;
    size_t total = 0;
    for (auto& b : s->writeBufs) total += b.size();
    // One frame per write, so a write may finish partially: buffers of 600 and 800 bytes with a
    // window of 1000 send 600 and 400, and the handler is told 1000.
    size_t n = std::min({total, size_t(s->sendWindow), kMaxFrameData});
    char hdr[kHeaderSize];
    EncodeHeader({kVersion, Type::Data, 0, s->id, static_cast<uint32_t>(n)}, hdr);
    pending.append(hdr, kHeaderSize);
    size_t left = n;
    for (auto& b : s->writeBufs) {
      if (left == 0) break;
      size_t k = std::min(left, b.size());
      pending.append(static_cast<const char*>(b.data()), k);
      left -= k;
    }
    s->sendWindow -= static_cast<uint32_t>(n);
    s->writeQueued = true;
    // Pushed before kick, which decides by the marks alone how much of pending to send.
    marks.push_back({pending.size(), s, n});
    kick();
  }

  void finishWrite(const Mark& m, ErrorCode ec) {
    auto& s = m.s;
    s->writeQueued = false;
    if (!s->writeH) return;
    // A stream failure is reported in place of the transport's code. If the frame did go out, the
    // write succeeds even when the stream failed in the meantime.
    if (ec) return complete(std::move(s->writeH), s->failure ? s->failure : ec, 0);
    complete(std::move(s->writeH), {}, m.n);
  }

  void fail(const std::shared_ptr<StreamImpl>& s, ErrorCode ec, bool sendReset) {
    if (s->failure) return;
    s->failure = ec;
    if (sendReset && !ended) queueControl({kVersion, Type::WindowUpdate, kRST, s->id, 0});
    if (s->readH) complete(std::move(s->readH), ec, 0);
    // A write with a queued frame is left to finishWrite, which runs when that frame is written or
    // dropped, so its handler is called once.
    if (s->writeH && !s->writeQueued) complete(std::move(s->writeH), ec, 0);
    if (auto done = std::move(s->openDone)) {
      s->openDone = nullptr;
      post([done = std::move(done), ec] { done(ec, Stream()); });
    }
    remove(s);
  }

  void remove(const std::shared_ptr<StreamImpl>& s) {
    if (s->removed) return;
    s->removed = true;
    s->closeDeadline = kNever;
    streams.erase(s->id);
  }

  void closeWrite(const std::shared_ptr<StreamImpl>& s) {
    if (s->localFin || s->failure || ended) return;
    s->localFin = true;
    // Joins the queue behind data frames already there, so the peer gets those bytes before the
    // FIN.
    queueControl({kVersion, Type::WindowUpdate, 0 | kFIN, s->id, 0});
    if (s->remoteFin) remove(s);
  }

  void close(const std::shared_ptr<StreamImpl>& s) {
    if (s->closed) return;
    s->closed = true;
    if (s->failure) return;
    if (s->readH) complete(std::move(s->readH), net::error::operation_aborted, 0);
    if (s->writeH && !s->writeQueued)
      complete(std::move(s->writeH), net::error::operation_aborted, 0);
    uint32_t unread = static_cast<uint32_t>(s->rbuf.size() - s->rpos);
    s->rbuf.clear();
    s->rpos = 0;
    // The discarded bytes are credited, so the peer is not left stuck on a full window before it
    // can finish.
    if (unread) credit(s, unread);
    closeWrite(s);
    // Without the peer's FIN the stream would stay in the map for good; after this time onTick
    // resets it.
    if (!s->removed) s->closeDeadline = now() + opt.closeTimeout;
  }

  void reset(const std::shared_ptr<StreamImpl>& s) { fail(s, net::error::operation_aborted, true); }

  // --- accept, open, ping -----------------------------------------------------------

  void accept(std::function<void(ErrorCode, Stream)> done) {
    if (ended) return post([done = std::move(done)] { done(net::error::operation_aborted, {}); });
    // One accept may wait at a time; a second is turned away and the first keeps its place.
    if (acceptDone) return post([done = std::move(done)] { done(net::error::in_progress, {}); });
    acceptDone = std::move(done);
    deliverAccept();
  }

  void deliverAccept() {
    if (!acceptDone || backlog.empty()) return;
    auto s = backlog.front();
    backlog.pop_front();
    s->acked = true;
    // The ACK goes out when the application takes the stream, so time spent in the backlog counts
    // against the opener's timeout. A stream that failed meanwhile is still delivered, and its
    // first read or write reports the failure.
    if (!s->failure) raiseWindow(s, kACK);
    auto done = std::move(acceptDone);
    acceptDone = nullptr;
    post([done = std::move(done), st = Stream(s)] { done({}, st); });
  }

  void open(std::function<void(ErrorCode, Stream)> done) {
    if (ended) return post([done = std::move(done)] { done(net::error::operation_aborted, {}); });
    uint32_t id = nextID;
    nextID += 2;
    auto s = std::make_shared<StreamImpl>(shared_from_this(), id);
    streams.emplace(id, s);
    // Set before raiseWindow, which can end the session when the control queue is full; the
    // failing stream then finds its callback.
    s->openDone = std::move(done);
    s->openDeadline = now() + opt.openTimeout;
    raiseWindow(s, kSYN);
  }

  void ping(std::function<void(ErrorCode)> done) {
    if (ended) return post([done = std::move(done)] { done(net::error::operation_aborted); });
    // Added before sending for the same reason: if queueing ends the session, end still answers
    // this waiter.
    pingWaiters.push_back(std::move(done));
    sendPing();
  }

  void sendPing() {
    if (pingOut) return;
    pingOut = true;
    pingSent = now();
    // Each ping gets a new number, which its answer must repeat.
    queueControl({kVersion, Type::Ping, Wire::kPingRequest, 0, ++pingID});
  }

  // --- time -------------------------------------------------------------------------

  void onTick() {
    SteadyTime n = now();
    // Deadlines are looked at once per tick, so they fire up to about one tick late. The write
    // timeout also limits the wait for a ping's answer.
    if (writing && n - writeStart >= opt.writeTimeout)
      return end(kel::Err::New("mux: write timed out"), false);
    if (pingOut && n - pingSent >= opt.writeTimeout)
      return end(kel::Err::New("mux: keep-alive unanswered"), false);
    if (opt.keepAlive && n >= nextPing) {
      nextPing = n + opt.keepAliveInterval;
      sendPing();
    }
    // Gathered first, because fail erases from streams and would break the iteration.
    std::vector<std::shared_ptr<StreamImpl>> due;
    for (auto& [id, s] : streams)
      if (n >= s->deadline || n >= s->openDeadline || n >= s->closeDeadline) due.push_back(s);
    for (auto& s : due) {
      if (n >= s->openDeadline || n >= s->closeDeadline) {
        fail(s, net::error::timed_out, true);
      } else if (s->readH || (s->writeH && !s->writeQueued)) {
        s->deadline = kNever;
        fail(s, net::error::timed_out, true);
      } else {
        s->deadline = kNever;
        s->expired = true;
      }
    }
  }

  // --- frames out -------------------------------------------------------------------

  void queueControl(const Header& h) {
    if (ended) return;
    // Counted before the frame is added. Going over the limit ends the session with no go-away, as
    // the transport is evidently not draining the queue.
    if (++pendingControl > opt.maxQueuedControl)
      return end(kel::Err::New("mux: too many control frames queued"), false);
    AppendFrame(pending, h);
    marks.push_back({pending.size(), nullptr, 0});
    kick();
  }

  void kick() {
    if (writing || pending.empty() || transportClosed) return;
    size_t cut = 0;
    inflightMarks.clear();
    // The first frame goes whatever its size, so progress is certain. If frames end at 1000000 and
    // 1060000, the cut is 1000000, since the limit is 1048576, and the later mark becomes 60000.
    while (!marks.empty() && (cut == 0 || marks.front().end <= kMaxBatch)) {
      cut = marks.front().end;
      if (!marks.front().s) --pendingControl;
      inflightMarks.push_back(std::move(marks.front()));
      marks.pop_front();
    }
    if (cut == pending.size()) {
      inflight.swap(pending);  // the whole queue goes: no copy
      pending.clear();
    } else {
      inflight.assign(pending, 0, cut);
      pending.erase(0, cut);
    }
    for (auto& m : marks) m.end -= cut;
    // The transport reads from inflight until its callback, so inflight must not change before
    // then; new frames gather in pending.
    writing = true;
    writeStart = now();
    t->Write(net::buffer(inflight), [self = shared_from_this()](ErrorCode ec) {
      self->writing = false;
      auto done = std::move(self->inflightMarks);
      self->inflightMarks.clear();
      for (auto& m : done)
        if (m.s) self->finishWrite(m, ec);
      if (ec) {
        if (!self->ended) self->end(kel::Err::Newf("mux: write: {}", ec.message()), false);
        // Runs even if the session had already ended: a go-away still waiting can no longer be
        // written.
        return self->closeTransport();
      }
      if (self->ended && self->closeAfterFlush && self->pending.empty())
        return self->closeTransport();
      // Sends what gathered during this write, including a go-away that end queued meanwhile.
      self->kick();
    });
  }

  void closeTransport() {
    if (transportClosed) return;
    transportClosed = true;
    tick.cancel();
    t->Close();
  }

  // Ends the session once: every stream and waiter fails, then a go-away when asked
  // for, written before the transport closes.
  void end(kel::Err err, bool goAway, uint32_t code = Wire::kGoAwayNormal) {
    if (ended) return;
    // Set before the streams are failed, so none of the calls below can queue resets or more data.
    ended = true;
    endedFlag = true;
    why = err;
    endedAt = now();
    if (!goAway) tick.cancel();
    // A copy, because each fail removes its stream from the map.
    auto all = streams;
    for (auto& [id, s] : all) fail(s, net::error::connection_reset, false);
    // Covers streams that left the map while waiting to be accepted; for the others fail has
    // already run and does nothing.
    for (auto& s : backlog) fail(s, net::error::connection_reset, false);
    backlog.clear();
    cur.reset();
    if (auto done = std::move(acceptDone)) {
      acceptDone = nullptr;
      post([done = std::move(done)] { done(net::error::operation_aborted, {}); });
    }
    for (auto& w : pingWaiters) post([w = std::move(w)] { w(net::error::operation_aborted); });
    pingWaiters.clear();
    auto fns = std::move(onEnd);
    onEnd.clear();
    for (auto& f : fns) post([f = std::move(f), err] { f(err); });
    // Frames not yet written are dropped; data writes waiting on them fail.
    for (auto& m : marks)
      if (m.s) finishWrite(m, net::error::connection_reset);
    marks.clear();
    pending.clear();
    if (!goAway) return closeTransport();
    AppendFrame(pending, {kVersion, Type::GoAway, 0, 0, code});
    closeAfterFlush = true;
    if (!writing) {
      // kick refuses nothing here: the go-away is the only frame left.
      marks.push_back({pending.size(), nullptr, 0});
      // Counted by hand, as queueControl refuses frames after the end and kick subtracts one for
      // each control mark it takes.
      ++pendingControl;
      kick();
    } else {
      // A write is under way; its callback calls kick, which sends the go-away, and the callback
      // after that closes the transport.
      marks.push_back({pending.size(), nullptr, 0});
      ++pendingControl;
    }
  }

  template <class F>
  void post(F&& f) {
    net::post(ex, std::forward<F>(f));
  }

  void complete(IOHandler h, ErrorCode ec, size_t n) {
    if (!h) return;
    // Posted even when the result is known at once, so a handler that starts the next read cannot
    // re-enter code still changing the stream. The handler can be invoked once, hence the move.
    net::post(ex, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  }
};

}  // namespace detail

// --- Stream ---------------------------------------------------------------------------

Stream::Stream(std::shared_ptr<detail::StreamImpl> impl) : impl_(std::move(impl)) {}

Stream::executor_type Stream::get_executor() const { return impl_->sess->ex; }
// A handle without a stream gives 0, a number the protocol refuses for streams.
uint32_t Stream::ID() const { return impl_ ? impl_->id : 0; }

void Stream::startRead(const std::shared_ptr<detail::StreamImpl>& impl, net::mutable_buffer buf,
                       IOHandler h) {
  auto sess = impl->sess;
  // Runs at once when already on the executor, otherwise later; the captured impl keeps the stream
  // alive until then.
  net::dispatch(sess->ex, [impl, buf, h = std::move(h)]() mutable {
    impl->sess->startRead(impl, buf, std::move(h));
  });
}

void Stream::startWrite(const std::shared_ptr<detail::StreamImpl>& impl,
                        std::vector<net::const_buffer> bufs, IOHandler h) {
  auto sess = impl->sess;
  net::dispatch(sess->ex, [impl, bufs = std::move(bufs), h = std::move(h)]() mutable {
    impl->sess->startWrite(impl, std::move(bufs), std::move(h));
  });
}

void Stream::expires_after(std::chrono::steady_clock::duration d) {
  // Written directly rather than through dispatch, so this must be called on the session's
  // executor. Clearing expired makes a stream usable again after an idle timeout.
  impl_->expired = false;
  impl_->deadline = impl_->sess->now() + d;
}

void Stream::expires_never() {
  impl_->expired = false;
  impl_->deadline = detail::kNever;
}

void Stream::CloseWrite() {
  net::dispatch(impl_->sess->ex, [impl = impl_] { impl->sess->closeWrite(impl); });
}
void Stream::Close() {
  net::dispatch(impl_->sess->ex, [impl = impl_] { impl->sess->close(impl); });
}
void Stream::Reset() {
  net::dispatch(impl_->sess->ex, [impl = impl_] { impl->sess->reset(impl); });
}

// --- Session --------------------------------------------------------------------------

Session::Session(std::shared_ptr<detail::SessionImpl> impl) : impl_(std::move(impl)) {}

// The state outlives this object: the callbacks hold it until the go-away is written or times out.
Session::~Session() { Close(); }

std::shared_ptr<Session> Session::Start(net::any_io_executor ex, std::unique_ptr<Transport> t,
                                        Options opt) {
  auto impl = std::make_shared<detail::SessionImpl>(ex, std::move(t), std::move(opt));
  // Not done in the constructor, because start needs shared_from_this, which works once
  // make_shared has returned.
  net::dispatch(ex, [impl] { impl->start(); });
  return std::shared_ptr<Session>(new Session(impl));
}

void Session::AsyncAccept(std::function<void(ErrorCode, Stream)> done) {
  net::dispatch(impl_->ex, [impl = impl_, done = std::move(done)]() mutable {
    impl->accept(std::move(done));
  });
}

void Session::AsyncOpen(std::function<void(ErrorCode, Stream)> done) {
  net::dispatch(impl_->ex,
                [impl = impl_, done = std::move(done)]() mutable { impl->open(std::move(done)); });
}

void Session::AsyncPing(std::function<void(ErrorCode)> done) {
  net::dispatch(impl_->ex,
                [impl = impl_, done = std::move(done)]() mutable { impl->ping(std::move(done)); });
}

void Session::Close() {
  net::dispatch(impl_->ex, [impl = impl_] { impl->end({}, true, Wire::kGoAwayNormal); });
}

void Session::OnEnd(std::function<void(kel::Err)> fn) {
  net::dispatch(impl_->ex, [impl = impl_, fn = std::move(fn)]() mutable {
    // Registering after the end still gets the callback, with the stored error, so callers need
    // not race against the end.
    if (impl->ended) return impl->post([fn = std::move(fn), err = impl->why] { fn(err); });
    impl->onEnd.push_back(std::move(fn));
  });
}

bool Session::Ended() const { return impl_->endedFlag.load(); }
net::any_io_executor Session::Executor() const { return impl_->ex; }

// Runs in the caller's context without dispatch, so it belongs on the session's executor.
void Session::FeedForTest(const char* p, size_t n) { impl_->feed(p, n); }

}  // namespace kel::platform::mux
