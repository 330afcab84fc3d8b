// One client connection: the read loop feeding the framer, the writer that drains the
// session's queue with one write in flight, and closing with the right last packet.
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "internal/platform/mqtt/engine.hpp"

namespace kel::platform::mqtt {

namespace {
// Bytes one write may gather, so one busy client cannot hog its thread.
constexpr size_t kWriteBudget = 256 * 1024;
// Writes in a row the writer sends at once before it goes through the scheduler.
constexpr int kSyncWrites = 2;
// Reads in a row taken at once before the reader waits through the scheduler.
constexpr int kSyncReads = 2;
}  // namespace

Connection::Connection(Server::Impl& srv, tcp::socket sock, std::string listener)
    : srv_(srv),
      sock_(std::move(sock)),
      strand_(sock_.get_executor()),
      listener_(std::move(listener)),
      framer_(srv.opt.maxPacketSize) {}

// Nothing here may touch the server: the last references can go with its io_context.
Connection::~Connection() = default;

void Connection::Start() {
  boost::system::error_code ec;
  auto ep = sock_.remote_endpoint(ec);
  if (!ec) remote_ = fmt::format("{}:{}", ep.address().to_string(), ep.port());
  sock_.set_option(tcp::no_delay(true), ec);
  // The writer tries a send at once and never waits in it (see doWrite).
  sock_.non_blocking(true, ec);
  int64_t now = srv_.Now();
  acceptedAt = now;
  lastRead = now;
  srv_.connections++;
  srv_.Register(shared_from_this());
  asio::post(strand_, [self = shared_from_this()] { self->doRead(); });
}

void Connection::doRead() {
  if (closing_) return;
  auto buf = framer_.Prepare();
  sock_.async_read_some(
      asio::buffer(buf.data(), buf.size()),
      [self = shared_from_this()](boost::system::error_code ec, size_t n) { self->onRead(ec, n); });
}

void Connection::onRead(boost::system::error_code ec, size_t n) {
  // Writers woken once for all the reads in a row: fuller batches, fewer wake-ups.
  HoldWakes hold;
  for (int i = 0;; i++) {
    if (ec) {
      finish();
      return;
    }
    if (!consume(n)) return;
    // More that has come meanwhile is read at once, sparing a round through the
    // scheduler; a few reads in a row at most, so one busy publisher shares its thread.
    if (i >= kSyncReads || closing_) break;
    auto buf = framer_.Prepare();
    n = sock_.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (ec == asio::error::would_block) break;
  }
  doRead();
}

bool Connection::consume(size_t n) {
  srv_.bytesIn.fetch_add(n, std::memory_order_relaxed);
  lastRead = srv_.Now();
  framer_.Commit(n);
  Frame f;
  Err err;
  HoldWakes hold;
  for (;;) {
    if (closing_) return false;
    auto st = framer_.Next(f, err);
    if (st == Framer::Status::NeedMore) return true;
    if (st == Framer::Status::Error) {
      closeNow(ReasonOf(err), err.Text());
      return false;
    }
    if (Err e = handleFrame(f)) {
      closeNow(ReasonOf(e), e.Text());
      return false;
    }
  }
}

void Connection::Kick() {
  asio::post(strand_, [self = shared_from_this()] { self->doWrite(); });
}

void Connection::CloseWith(ReasonCode rc, std::string why) {
  asio::post(strand_,
             [self = shared_from_this(), rc, why = std::move(why)] { self->closeNow(rc, why); });
}

void Connection::Abort(std::string why) {
  asio::post(strand_, [self = shared_from_this(), why = std::move(why)] {
    if (self->finished_) return;
    if (!self->closing_) {
      self->srv_.log.Debug(
          "mqtt connection aborted",
          {{"remote", self->remote_}, {"client", self->info_.clientId}, {"reason", why}});
      self->closing_ = true;
      self->detach();
    }
    // Cancels the stuck write; its handler and the read's then finish the connection.
    self->shutdown();
  });
}

bool Connection::connackable(ReasonCode rc) const {
  if (!knownVersion_) return rc == ReasonCode::UnsupportedProtocolVersion;
  if (version_ == Version::V5) return true;
  return V311ConnackRefuses(rc);
}

void Connection::closeNow(ReasonCode rc, std::string_view why) {
  if (closing_) return;
  closing_ = true;
  srv_.log.Debug("mqtt connection closed",
                 {{"remote", remote_}, {"client", info_.clientId}, {"reason", std::string(why)}});
  final_.clear();
  if (!connected_) {
    // Shutting down is no CONNACK reason (MQTT 5.0 3.2.2.2); unavailable is.
    if (rc == ReasonCode::ServerShuttingDown) rc = ReasonCode::ServerUnavailable;
    if (connackable(rc)) {
      Connack a;
      a.reason = rc;
      // A 3.1.1 CONNACK for a protocol level we do not speak (MQTT 5.0 3.1.2.2).
      Version v = knownVersion_ ? version_ : Version::V311;
      Encode(a, v, final_);
      srv_.refused++;
    }
  } else if (version_ == Version::V5 && rc != ReasonCode::Success) {
    Disconnect d;
    d.reason = rc;
    Encode(d, version_, final_);
  }
  detach();
  if (!writing_) writeFinal();
}

void Connection::writeFinal() {
  if (final_.empty()) {
    shutdown();
    return;
  }
  writing_ = true;
  writeStart = srv_.Now();  // a last word that cannot be written is aborted too
  asio::async_write(sock_, asio::buffer(final_),
                    [self = shared_from_this()](boost::system::error_code, size_t n) {
                      self->writing_ = false;
                      self->writeStart = 0;
                      self->srv_.bytesOut.fetch_add(n, std::memory_order_relaxed);
                      self->final_.clear();
                      self->shutdown();
                    });
}

void Connection::shutdown() {
  boost::system::error_code ignore;
  sock_.shutdown(tcp::socket::shutdown_both, ignore);
  sock_.close(ignore);
  // The pending read ends with an error and calls finish(); without one, finish now.
  if (finished_) return;
  asio::post(strand_, [self = shared_from_this()] { self->finish(); });
}

void Connection::detach() {
  if (detached_ || !session_) return;
  detached_ = true;
  srv_.Detach(this, session_, graceful_, disconnectExpiry_);
  session_.reset();
}

void Connection::finish() {
  if (finished_) return;
  finished_ = true;
  closing_ = true;
  detach();
  boost::system::error_code ignore;
  sock_.close(ignore);
  if (authenticated.exchange(false)) srv_.clients--;
  srv_.connections--;
  srv_.Unregister(this);
}

void Connection::sendControl(const Packet& p) {
  if (!session_ || closing_) return;
  bool overflow = false;
  auto c = EnqueueControl(srv_, *session_, p, &overflow, this);
  if (overflow) {
    closeNow(ReasonCode::QuotaExceeded, "client does not read its acknowledgements");
  } else if (c) {
    doWrite();
  }
}

void Connection::resumeWriter() {
  if (!session_ || closing_) return;
  {
    std::lock_guard lk(session_->mu);
    if (session_->conn.get() != this || session_->writeScheduled ||
        (session_->queue.empty() && session_->control.empty()))
      return;
    session_->writeScheduled = true;
  }
  doWrite();
}

bool Connection::encodeDelivery(const Msg& m, uint8_t qos, bool retain, bool dup, uint16_t pid,
                                const std::vector<uint32_t>& subIds, uint32_t subId) {
  Properties tmp;
  const Properties* props = nullptr;
  if (version_ == Version::V5) {
    if (!subIds.empty() || subId || m.expiresAt) {
      if (m.props) tmp = *m.props;
      tmp.subscriptionIds = subIds;
      if (subId) tmp.subscriptionIds.push_back(subId);
      if (m.expiresAt) {
        int64_t left = (m.expiresAt - srv_.Now() + 999999999) / 1000000000;
        tmp.messageExpiry = static_cast<uint32_t>(std::max<int64_t>(left, 1));
      }
      props = &tmp;
    } else {
      props = m.props.get();
    }
  }
  PublishView v{m.topic, m.payload, qos, retain, dup, pid, props};
  uint32_t peerMax = session_->peerMaxPacket;
  if (peerMax && PublishViewSize(v, version_) > peerMax) {
    srv_.dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  EncodePublishView(v, version_, out_);
  batchMsgs_++;
  return true;
}

void Connection::doWrite() {
  if (closing_ || writing_ || !session_) return;
  Session& s = *session_;
  out_.clear();
  batchMsgs_ = 0;
  {
    std::lock_guard lk(s.mu);
    if (s.conn.get() != this) return;
    int64_t now = srv_.Now();
    auto expired = [&](const Msg& m) { return m.expiresAt && m.expiresAt <= now; };
    auto allocId = [&]() {
      for (;;) {
        uint16_t id = s.nextPacketId++;
        if (s.nextPacketId == 0) s.nextPacketId = 1;
        if (id != 0 && !s.inflight.count(id)) return id;
      }
    };
    auto pop = [&] {
      s.queuedBytes -= std::min(s.queuedBytes, s.queue.front().cost);
      s.queuedCount -= std::min<size_t>(s.queuedCount, s.queue.front().count);
      s.queue.pop_front();
    };
    // Our answers go first, whatever waits in the queue: flow control holds back
    // deliveries only (MQTT 5.0 4.9: a server with no send quota left goes on answering
    // every other packet; MQTT 3.1.1 3.12.4: a PINGREQ is answered).
    if (!s.control.empty()) {
      out_.append(s.control);
      s.control.clear();
      s.controlCount = 0;
    }
    while (!s.queue.empty() && out_.size() < kWriteBudget) {
      OutItem& it = s.queue.front();
      bool stop = false;
      switch (it.kind) {
        case OutItem::Kind::Run:
          // One buffer for the whole batch: small messages then go out in one send
          // instead of one iovec each (Asio writes at most 64 per call).
          if (out_.empty()) {
            // The run becomes the batch as it is; the batch's old buffer goes back to
            // the session for a later run.
            out_.swap(it.bytes);
            it.bytes.clear();
            if (it.bytes.capacity() <= 2 * kRunBytes && it.bytes.capacity() > s.spareRun.capacity())
              s.spareRun.swap(it.bytes);
          } else {
            out_.append(it.bytes);
          }
          batchMsgs_ += it.count;
          pop();
          break;
        case OutItem::Kind::Message: {
          if (expired(*it.msg)) {
            srv_.dropped.fetch_add(1, std::memory_order_relaxed);
            pop();
            break;
          }
          if (it.qos > 0 && s.inflight.size() >= s.inflightLimit) {
            stop = true;
            break;
          }
          uint16_t pid = it.qos > 0 ? allocId() : 0;
          if (encodeDelivery(*it.msg, it.qos, it.retain, false, pid, it.subIds, 0) && pid) {
            s.inflight[pid] = Inflight{it.msg, it.qos, it.retain, false, std::move(it.subIds)};
          }
          pop();
          break;
        }
        case OutItem::Kind::Resend: {
          auto f = s.inflight.find(it.packetId);
          if (f != s.inflight.end()) {
            if (f->second.released) {
              Ack rel;
              rel.type = PacketType::Pubrel;
              rel.packetId = it.packetId;
              Encode(rel, version_, out_);
            } else if (!encodeDelivery(*f->second.msg, f->second.qos, f->second.retain, true,
                                       it.packetId, f->second.subIds, 0)) {
              s.inflight.erase(f);
            }
          }
          pop();
          break;
        }
        case OutItem::Kind::Retained: {
          RetainedBatch& b = *it.batch;
          while (b.next < b.msgs.size() && out_.size() < kWriteBudget) {
            const MsgPtr& m = b.msgs[b.next];
            uint8_t qos = std::min(m->qos, b.qos);
            if (expired(*m)) {
              b.next++;
              continue;
            }
            if (qos > 0 && s.inflight.size() >= s.inflightLimit) {
              stop = true;
              break;
            }
            uint16_t pid = qos > 0 ? allocId() : 0;
            // Retained messages sent for a new subscription keep the retain flag
            // (MQTT 5.0 3.3.1.3).
            if (encodeDelivery(*m, qos, true, false, pid, {}, b.subId) && pid)
              s.inflight[pid] =
                  Inflight{m, qos, true, false,
                           b.subId ? std::vector<uint32_t>{b.subId} : std::vector<uint32_t>{}};
            b.next++;
          }
          if (b.next >= b.msgs.size()) pop();
          break;
        }
      }
      if (stop) break;
    }
    if (out_.empty()) {
      s.writeScheduled = false;
      syncWrites_ = 0;
      return;
    }
  }
  writing_ = true;
  writeStart = srv_.Now();
  size_t sent = 0;
  // A batch mostly fits the socket's buffer: sent now, it skips a round through the
  // scheduler, which would often hand its completion to another thread. A few in a
  // row at most, so that a subscriber always fed does not keep its thread; errors are
  // left to the asynchronous write to report.
  if (syncWrites_ < kSyncWrites) {
    boost::system::error_code ec;
    size_t n = sock_.write_some(asio::buffer(out_), ec);
    if (!ec) {
      if (n == out_.size()) {
        syncWrites_++;
        onWrite(ec, n);
        return;
      }
      sent = n;
    }
  }
  syncWrites_ = 0;
  asio::async_write(sock_, asio::buffer(out_.data() + sent, out_.size() - sent),
                    [self = shared_from_this(), sent](boost::system::error_code ec, size_t n) {
                      self->onWrite(ec, sent + n);
                    });
}

void Connection::onWrite(boost::system::error_code ec, size_t n) {
  writing_ = false;
  writeStart = 0;
  srv_.bytesOut.fetch_add(n, std::memory_order_relaxed);
  srv_.msgOut.fetch_add(batchMsgs_, std::memory_order_relaxed);
  batchMsgs_ = 0;
  // A batch past the budget (one large packet) does not keep its room for good.
  if (out_.capacity() > 2 * kWriteBudget) std::string().swap(out_);
  if (ec) {
    if (!closing_) {
      closing_ = true;
      detach();
    }
    shutdown();
    return;
  }
  if (closing_) {
    writeFinal();
    return;
  }
  doWrite();
}

}  // namespace kel::platform::mqtt
