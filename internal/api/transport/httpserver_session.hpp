// The HTTP connection of the socket layer, shared by the units that instantiate it for
// plain streams and AnyStream (httpserver_plain.cpp, httpserver_any*.cpp); its reading and
// writing steps are defined in httpserver_session_read.hpp and _write.hpp: one session
// object per connection kept alive by its pending handlers, do_x/on_x steps, in the
// shape of Beast's async server examples. Each connection lives on one I/O thread (an
// io_context per thread), so its steps never run at once. A request's header and body
// are read there; turning it into an api::Request, the handler and laying out the answer
// run on the worker pool; the answer is written back on the connection's thread.
//
// Handlers never run on an I/O thread: one that blocks (a database call, an export, a
// streamed answer waiting for its flushes) would stall every other connection of that
// thread, and which handlers block cannot be known beforehand. Instead, on a plain
// connection, the worker that sent a whole answer keeps the connection while it waits
// for the next request (WorkerPool::AwaitReadable), reads it and runs its handler
// itself: a client that asks again at once costs one thread wake-up per request, not
// two hand-offs. The worker takes the socket off its I/O thread's poller meanwhile
// (release), so that the request's arrival does not also wake the I/O thread, and the
// server's PeerWatcher watches it while a handler runs. The worker reads only what the
// socket holds; anything that needs waiting or an answer of the socket layer (a
// partial request, a body over its limit, 100 Continue, a malformed request, a
// streamed or unfinished answer) goes back to the I/O thread at the step it reached,
// the socket back on its poller. The hand-over is under wireMu_: close() meanwhile
// only shuts the socket down, which ends the worker's wait, and the socket is closed
// when the worker gives it back.
#pragma once

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>

#include "internal/api/middleware.hpp"
#include "internal/api/transport/httpserver_impl.hpp"
#include "internal/core/supervise.hpp"

namespace kel::api::session_detail {

// The Date header, made once a second per thread.
inline const std::string& dateHeader() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    text = buf;
    last = now;
  }
  return text;
}

// The percent-decoded path of a request-target (origin or absolute form, or "*") and
// its query; false when the target is no usable path.
inline bool targetPath(std::string_view target, std::string& path, std::string_view* rawQuery) {
  if (target.substr(0, 7) == "http://" || target.substr(0, 8) == "https://") {
    size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  if (rawQuery) *rawQuery = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  if (rawPath == "*") {
    path.assign(1, '*');  // not = "*": GCC 12 warns falsely (-Wrestrict) on that
    return true;
  }
  return !rawPath.empty() && rawPath.front() == '/' && PercentDecode(rawPath, path);
}

// How long a refused body is read and dropped before the connection closes, and in
// what pieces.
inline constexpr auto kLinger = std::chrono::seconds(2);
inline constexpr size_t kDrainChunk = 16384;

inline bool bodyForbidden(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

template <class Stream>
auto& lowest(Stream& s) {
  return beast::get_lowest_layer(s);
}

// One HTTP connection.
template <class Stream>
class Session : public Conn, public PoolTask, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(std::shared_ptr<HTTPServer::Shared> sh, Stream stream,
          std::shared_ptr<const Handler> handler, std::string remote, bool tls)
      : sh_(std::move(sh)),
        stream_(std::move(stream)),
        handler_(std::move(handler)),
        remote_(std::move(remote)),
        tls_(tls) {}

  ~Session() override { sh_->Remove(this); }

  // From the accepting thread: everything, the TLS handshake included, starts on the
  // connection's own I/O thread.
  void Run();

  void Stop() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->close(); });
  }

  void StopIfIdle() override {
    net::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->idle_) self->close();
    });
  }

 private:
  using Parser = http::request_parser<http::string_body>;
  static constexpr bool kKeepsOnWorker = std::is_same_v<Stream, beast::tcp_stream>;

  void close() {
    std::lock_guard lock(wireMu_);
    if (closed_) return;
    closed_ = true;
    if constexpr (kKeepsOnWorker) {
      // A worker holds the socket: the descriptor stays until it gives the socket back
      // (reattachLocked), so that it is never reused under the worker.
      if (keptFd_ >= 0) {
        ::shutdown(keptFd_, SHUT_RDWR);
        return;
      }
    }
    closeTransport(lowest(stream_));
  }

  // The socket back on its I/O thread's poller, closed when close() came meanwhile;
  // under wireMu_.
  void reattachLocked() {
    if constexpr (kKeepsOnWorker) {
      if (keptFd_ < 0) return;
      beast::error_code ec;
      lowest(stream_).socket().assign(proto_, keptFd_, ec);
      if (ec) {
        ::close(keptFd_);
        closed_ = true;
      }
      keptFd_ = -1;
      if (closed_) closeTransport(lowest(stream_));
    }
  }

  // The descriptor of the socket, held by a worker or not; under wireMu_.
  int wireFd() { return keptFd_ >= 0 ? keptFd_ : lowest(stream_).socket().native_handle(); }

  // Between requests: wait for the next request's first byte with the idle time-out.
  void awaitNext();

  // Feeds what the buffer holds to the parser; false when it needs more bytes. Parsing
  // buffered bytes in place saves a trip through the I/O context per request.
  bool parseBuffered(bool whole, beast::error_code& ec) {
    while (buf_.size() > 0 && !(whole ? parser_->is_done() : parser_->is_header_done())) {
      size_t n = parser_->put(buf_.data(), ec);
      buf_.consume(n);
      if (ec == http::error::need_more) {
        ec = {};
        return false;
      }
      if (ec || n == 0) return false;
    }
    return whole ? parser_->is_done() : parser_->is_header_done();
  }

  void readHeader();
  // A new parser for the next request, with the limits of its header.
  void startParser();
  // Parses what is buffered, then reads the rest of the header.
  void continueHeader();

  void onHeader(beast::error_code ec);

  uint64_t bodyLimit(const http::request_header<>& h) {
    if (!sh_->opt.bodyLimit) return sh_->opt.maxBodyBytes;
    std::string path;
    if (!targetPath(h.target(), path, nullptr)) return sh_->opt.maxBodyBytes;
    return sh_->opt.bodyLimit(h.method_string(), path);
  }

  // The body is over its limit: a plain 413, or the request without its body to the
  // handler. The rest of the body is never read, so the connection closes after.
  void refuseBody() {
    tooLarge_ = true;
    if (!sh_->opt.tooLargeToHandler) return plainError(413, true);
    dispatch();
  }

  // After the answer to a refused body: the client may still be sending it, and closing
  // with its bytes unread would reset the connection before it reads the answer. So
  // stop sending, and read and drop what comes for a short while, at most the limit's
  // worth, before closing (none of it is kept).
  void lingerClose() {
    if (closed_) return;
    beast::error_code ec;
    shutdownSend(lowest(stream_), ec);
    if (ec) return close();
    lingerLeft_ = limit_;
    buf_.clear();
    buf_.shrink_to_fit();
    lowest(stream_).expires_after(kLinger);
    drain();
  }

  void drain() {
    if (lingerLeft_ == 0) return close();
    size_t n = static_cast<size_t>(std::min<uint64_t>(lingerLeft_, kDrainChunk));
    lowest(stream_).async_read_some(
        buf_.prepare(n),  // never committed: the bytes are dropped
        [self = this->shared_from_this()](beast::error_code ec, size_t got) {
          if (ec) return self->close();
          self->lingerLeft_ -= std::min<uint64_t>(got, self->lingerLeft_);
          self->drain();
        });
  }

  void readBody();

  // A plain-text answer of the socket layer itself (malformed requests, limits).
  void plainError(int status, bool thenClose);

  // The request is complete: everything else, from turning it into an api::Request to
  // laying out the answer, happens on a worker, so the I/O threads only move bytes.
  void dispatch() {
    if (beginRequest()) watchPeer();
    sh_->pool->Post(this->shared_from_this());
  }

  // Takes the parsed request; whether its peer is to be watched.
  bool beginRequest() {
    msg_ = parser_->release();
    parser_.reset();
    keepAlive_ = !tooLarge_ && msg_.keep_alive();
    if (tooLarge_) msg_.body().clear();  // a chunked body's first pieces
    head_ = msg_.method() == http::verb::head;
    version_ = msg_.version();
    // A streamed answer lays out its own header: one left from the connection's last
    // answer would send this one without a status line.
    sr_.reset();
    streamHdr_.reset();
    sh_->RequestBegins();
    inRequest_ = true;
    // The request's own context: cancelled when the peer leaves while the handler runs
    // (so a long answer stops) or when a flush fails.
    // A WebSocket session keeps the request's context for its whole life: it gets the
    // base context, as its connection is watched by the session itself.
    if (beast::websocket::is_upgrade(msg_)) {
      reqCtx_ = sh_->base;
      reqCancel_ = nullptr;
      return false;
    }
    auto [rctx, rcancel] = core::WithCancel(sh_->base);
    reqCtx_ = std::move(rctx);
    reqCancel_ = std::move(rcancel);
    return true;
  }

  // Waits for the socket to become readable without reading: a closed or reset peer
  // cancels the request's context; bytes of a pipelined request stay in the socket for
  // the next read. The wait holds its own cancel function, as a worker that keeps the
  // connection moves on to the next request meanwhile.
  void watchPeer() {
    const uint64_t gen = ++watchGen_;
    awaitPeerGone(
        lowest(stream_),
        [self = this->shared_from_this(), gen] { return gen == self->watchGen_ && !self->closed_; },
        [cancel = reqCancel_] {
          if (cancel) cancel();
        });
  }

  // The handler has returned: no more watching, and the request's context is released.
  void endWatch() {
    ++watchGen_;
    if (!closed_) cancelPeerWatch(lowest(stream_));
    if (reqCancel_) reqCancel_();
    reqCancel_ = nullptr;
  }

  void RunTask() override {
    runHandler();
    if constexpr (kKeepsOnWorker) {
      while (true) {
        Kept k = keepConnection();
        if (k == Kept::HandedBack) return;
        if (k == Kept::No) break;
        runHandler();
      }
      // The rest of this request is the I/O thread's.
      unwatch();
      std::lock_guard lock(wireMu_);
      reattachLocked();
    }
    net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->onHandled(); });
  }

  enum class Kept { No, Served, HandedBack };
  // Where the I/O thread takes over a connection from the worker that kept it.
  enum class Step { Close, Await, Header, Body, Refuse, Bad };

  // On the worker, after runHandler: when the whole answer went out on a connection
  // that stays open, ends the request here and waits for the next one; Served when it
  // is read and ready for runHandler. No: the I/O thread is to finish this request
  // (onHandled). HandedBack: the connection went back to the I/O thread.
  Kept keepConnection() {
    const auto keep =
        std::min<std::chrono::microseconds>(sh_->opt.workerKeeps, sh_->opt.idleTimeout);
    if (keep.count() <= 0 || badRequest_ || abort_ || sendFailed_ || tooLarge_ ||
        resp_.UpgradeInfo() || resp_.Flushed() || !keepAliveResp_ ||
        sent_ != wireHead_.size() + resp_.Body().size())
      return Kept::No;
    unwatch();
    // Other connections' tasks wait: they need this worker more, and handing the
    // connection back as usual is cheaper than taking it off its poller first.
    if (keptFd_ < 0 && sh_->pool->Waiting()) return Kept::No;
    int fd;
    {
      std::lock_guard lock(wireMu_);
      if (closed_) return Kept::No;
      // The request's wait on the I/O thread ends with the socket's release.
      ++watchGen_;
      if (keptFd_ < 0) {
        beast::error_code ec;
        auto& sock = lowest(stream_).socket();
        if (!protoKnown_) {
          proto_ = sock.local_endpoint(ec).protocol();
          if (ec) return Kept::No;
          protoKnown_ = true;
        }
        int released = sock.release(ec);
        if (ec) return Kept::No;
        keptFd_ = released;
      }
      fd = keptFd_;
    }
    // The request ends as endWatch and endRequest would end it.
    if (reqCancel_) reqCancel_();
    reqCancel_ = nullptr;
    resp_ = Response{};
    inRequest_ = false;
    sh_->RequestEnds();
    idle_ = true;
    if (sh_->ShuttingDown()) return handBack(Step::Close);
    if (buf_.size() == 0) {
      auto t0 = std::chrono::steady_clock::now();
      if (sh_->pool->AwaitReadable(fd, keep) != WorkerPool::Await::Readable) {
        // The idle time-out counts from the end of the answer.
        idleSpent_ = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - t0);
        return handBack(Step::Await);
      }
      auto space = buf_.prepare(8192);
      ssize_t n;
      do {
        n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      if (n == 0) return handBack(Step::Close);
      if (n < 0)
        return handBack(errno == EAGAIN || errno == EWOULDBLOCK ? Step::Await : Step::Close);
      buf_.commit(static_cast<size_t>(n));
    } else if (sh_->pool->Waiting()) {
      // Pipelined requests: other connections' tasks go first.
      return handBack(Step::Await);
    }
    // As readHeader, onHeader and readBody would, as far as the buffer goes.
    idle_ = false;
    startParser();
    beast::error_code ec;
    if (!parseBuffered(false, ec) || ec) return handBack(Step::Header, ec);
    limit_ = bodyLimit(parser_->get());
    if (auto len = parser_->content_length(); len && *len > limit_) {
      announced_ = *len;
      return handBack(Step::Refuse);
    }
    if (EqualFold(parser_->get()[http::field::expect], "100-continue"))
      return handBack(Step::Header);
    parser_->body_limit(limit_);
    if (!parser_->is_done()) {
      parser_->eager(true);
      bool done = parseBuffered(true, ec);
      if (ec == http::error::body_limit) return handBack(Step::Refuse);
      if (ec) return handBack(Step::Bad);
      if (!done) return handBack(Step::Body);
    }
    std::lock_guard lock(wireMu_);
    if (closed_) {
      reattachLocked();
      return Kept::HandedBack;
    }
    if (beginRequest()) watchKey_ = sh_->watcher->Watch(fd, reqCancel_);
    return Kept::Served;
  }

  void unwatch() {
    if (watchKey_ == 0) return;
    int fd;
    {
      std::lock_guard lock(wireMu_);
      fd = wireFd();
    }
    sh_->watcher->Unwatch(fd, watchKey_);
    watchKey_ = 0;
  }

  Kept handBack(Step step, beast::error_code ec = {}) {
    std::lock_guard lock(wireMu_);
    reattachLocked();
    if (!closed_)
      net::post(stream_.get_executor(),
                [self = this->shared_from_this(), step, ec] { self->resume(step, ec); });
    return Kept::HandedBack;
  }

  // On the I/O thread: goes on from where the worker left the connection.
  void resume(Step step, beast::error_code ec) {
    if (closed_) return;
    switch (step) {
      case Step::Close:
        return close();
      case Step::Await:
        return awaitNext();
      case Step::Header:
        return ec ? onHeader(ec) : continueHeader();
      case Step::Body:
        return readBody();
      case Step::Refuse:
        return refuseBody();
      default:
        return plainError(400, true);
    }
  }

  // On a worker: false when the target is no usable path.
  bool buildRequest() {
    http::request<http::string_body>& msg = msg_;
    req_ = Request{};
    req_.method = std::string(msg.method_string());
    req_.target = std::string(msg.target());
    std::string_view rawQuery;
    if (!targetPath(req_.target, req_.path, &rawQuery)) return false;
    req_.rawQuery = std::string(rawQuery);
    req_.host = std::string(msg[http::field::host]);
    for (const auto& f : msg) req_.header.Add(f.name_string(), f.value());
    if (msg.chunked())
      req_.contentLength = -1;
    else if (tooLarge_)
      req_.contentLength = static_cast<int64_t>(announced_);
    else if (msg.has_content_length())
      req_.contentLength = static_cast<int64_t>(msg.body().size());
    else
      req_.contentLength = 0;
    req_.bodyTooLarge = tooLarge_;
    // Unread body bytes must not pass for WebSocket frames.
    req_.websocketUpgrade = !tooLarge_ && beast::websocket::is_upgrade(msg);
    req_.remoteAddr = remote_;
    req_.tls = tls_;
    req_.ctx = reqCtx_;
    req_.body = std::move(msg.body());
    msg.body().clear();
    if (req_.websocketUpgrade) upgradeReq_ = std::move(msg);
    msg_ = {};
    return true;
  }

  // On a worker thread; the I/O thread leaves msg_, req_, resp_ and wireHead_ alone
  // meanwhile.
  void runHandler() {
    abort_ = false;
    sent_ = 0;
    sendFailed_ = false;
    badRequest_ = !buildRequest();
    if (!badRequest_) {
      resp_ = Response{};
      StreamAdapter adapter(this);
      resp_.SetStream(&adapter);
      try {
        (*handler_)(resp_, req_);
      } catch (const AbortHandler&) {
        abort_ = true;
      } catch (...) {
        // The API's own filter catches faults; this covers handlers served without it.
        core::RecordPanic(req_.ctx, sh_->opt.log, "http " + req_.method + " " + req_.path,
                          core::PanicText(std::current_exception()));
        if (resp_.Flushed()) {
          abort_ = true;
        } else {
          resp_ = Response{};
          resp_.Header().Set("Content-Type", "text/plain; charset=utf-8");
          resp_.WriteHeader(500);
          resp_.Write("500 Internal Server Error\n");
        }
      }
      resp_.SetStream(nullptr);
      if (!abort_ && !resp_.UpgradeInfo() && !resp_.Flushed()) {
        prepareResponse();
        sendNow();
      }
    }
  }

  void onHandled() {
    endWatch();
    if (badRequest_) {
      inRequest_ = false;
      sh_->RequestEnds();
      return plainError(400, true);
    }
    if (closed_ || abort_) return endRequest(false);
    if (resp_.UpgradeInfo()) {
      // The stream now belongs to the WebSocket; this session ends with its last handler.
      // Registered as a WebSocket before the request stops counting, so Shutdown sees
      // one or the other.
      closed_ = true;
      StartWebSocket(sh_, std::move(stream_), std::move(upgradeReq_), std::move(resp_), remote_);
      inRequest_ = false;
      sh_->RequestEnds();
      return;
    }
    if (resp_.Flushed()) return finishStream();
    writeResponse();
  }

  // On the worker, for a plain connection: as much of the answer as the socket takes at
  // once goes out from here, so that the client does not wait for the I/O thread to
  // wake up; the I/O thread writes what is left (writeResponse). Under wireMu_, as
  // close() is, so that the descriptor is never closed, and reused, meanwhile.
  void sendNow() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      std::lock_guard lock(wireMu_);
      if (closed_) return;
      const std::string& body = resp_.Body();
      iovec iov[2] = {{wireHead_.data(), wireHead_.size()},
                      {const_cast<char*>(body.data()), body.size()}};
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = body.empty() ? 1 : 2;
      ssize_t n;
      do {
        n = ::sendmsg(wireFd(), &m, MSG_DONTWAIT | MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
      if (n >= 0)
        sent_ = static_cast<size_t>(n);
      else if (errno != EAGAIN && errno != EWOULDBLOCK)
        sendFailed_ = true;
    }
  }

  bool keepAliveNow() const { return keepAlive_ && !sh_->ShuttingDown(); }

  void fillHeader(http::response_header<>& h, int status) {
    h.result(static_cast<unsigned>(status));
    h.version(version_);
    for (const auto& [k, v] : resp_.Header().Fields()) {
      if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding") ||
          EqualFold(k, "Connection"))
        continue;
      h.insert(k, v);
    }
    if (h.find(http::field::date) == h.end()) h.set(http::field::date, dateHeader());
  }

  // On the worker: the answer's status line and header laid out as Beast's serializer
  // would (same fields, order and framing), so that the I/O thread writes two buffers
  // instead of walking Beast's buffer sequence field by field.
  void prepareResponse() {
    int status = resp_.Status();
    std::string& body = resp_.MutableBody();
    bool noBody = bodyForbidden(status);
    if (noBody) body.clear();
    keepAliveResp_ = keepAliveNow();
    std::string& out = wireHead_;
    out.clear();
    out += "HTTP/";
    out += static_cast<char>('0' + version_ / 10);
    out += '.';
    out += static_cast<char>('0' + version_ % 10);
    out += ' ';
    out += static_cast<char>('0' + status / 100);
    out += static_cast<char>('0' + (status / 10) % 10);
    out += static_cast<char>('0' + status % 10);
    out += ' ';
    auto reason = http::obsolete_reason(static_cast<http::status>(status));
    out.append(reason.data(), reason.size());
    out += "\r\n";
    bool hasDate = false, hasType = false;
    appendFields(out, resp_.Header(), hasDate, hasType);
    if (!hasDate) appendField(out, "Date", dateHeader());
    if (!body.empty() && !hasType) appendField(out, "Content-Type", DetectContentType(body));
    if (!noBody) {
      char num[24];
      auto [end, ec] = std::to_chars(num, num + sizeof num, body.size());
      (void)ec;
      std::string_view length(num, static_cast<size_t>(end - num));
      // A HEAD answer carries the length a GET would send: content that is served
      // without reading it for a HEAD says so in its own Content-Length.
      if (head_ && body.empty())
        if (std::string_view said = headLength(); !said.empty()) length = said;
      appendField(out, "Content-Length", length);
    }
    // Beast's keep_alive on a header without a Connection field.
    if (version_ >= 11 && !keepAliveResp_) appendField(out, "Connection", "close");
    if (version_ < 11 && keepAliveResp_) appendField(out, "Connection", "keep-alive");
    out += "\r\n";
    if (head_) body.clear();
  }

  // The handler's Content-Length when it is one plain decimal number; empty otherwise.
  std::string_view headLength() const {
    std::string_view v = resp_.Header().Get("Content-Length");
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    if (v.empty() || v.size() > 19) return {};
    for (char c : v)
      if (c < '0' || c > '9') return {};
    return v;
  }

  static void appendField(std::string& out, std::string_view name, std::string_view value) {
    // Beast trims the value's surrounding blanks.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    out.append(name);
    out += ": ";
    out.append(value);
    out += "\r\n";
  }

  // The handler's fields bar the framing ones, in Beast's order: a repeated name goes
  // after the last field of that name.
  static void appendFields(std::string& out, const Headers& h, bool& hasDate, bool& hasType) {
    const auto& fields = h.Fields();
    std::array<size_t, 64> small;
    std::vector<size_t> large;
    size_t* order = small.data();
    if (fields.size() > small.size()) {
      large.resize(fields.size());
      order = large.data();
    }
    size_t n = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
      std::string_view k = fields[i].first;
      if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding") ||
          EqualFold(k, "Connection"))
        continue;
      if (EqualFold(k, "Date")) hasDate = true;
      if (EqualFold(k, "Content-Type")) hasType = true;
      size_t at = n;
      for (size_t j = n; j-- > 0;)
        if (EqualFold(fields[order[j]].first, k)) {
          at = j + 1;
          break;
        }
      std::memmove(order + at + 1, order + at, (n - at) * sizeof(size_t));
      order[at] = i;
      ++n;
    }
    for (size_t j = 0; j < n; ++j)
      appendField(out, fields[order[j]].first, fields[order[j]].second);
  }

  void writeResponse();

  // The rest of a streamed answer and its last chunk.
  void finishStream();

  void endRequest(bool again) {
    if (inRequest_) {
      inRequest_ = false;
      sh_->RequestEnds();
    }
    if (closed_) return;
    if (!again) return tooLarge_ ? lingerClose() : close();
    awaitNext();
  }

  // Response::Flush from the worker: the header once, then each piece as a chunk.
  class StreamAdapter final : public ResponseStream {
   public:
    explicit StreamAdapter(Session* s) : s_(s) {}
    kel::Err Send(int status, const Headers&, std::string_view data) override {
      // The I/O thread writes the pieces: a socket a worker holds goes back to it.
      {
        std::lock_guard lock(s_->wireMu_);
        s_->reattachLocked();
      }
      auto done = std::make_shared<std::promise<beast::error_code>>();
      auto fut = done->get_future();
      auto self = s_->shared_from_this();
      net::post(s_->stream_.get_executor(),
                [self, status, data, done] { self->sendPiece(status, data, done); });
      beast::error_code ec = fut.get();
      if (ec) {
        // The client has gone: the handler's work for it can stop.
        if (s_->reqCancel_) s_->reqCancel_();
        return kel::Err::Newf("http stream: {}", ec.message());
      }
      return {};
    }

   private:
    Session* s_;
  };

  void sendPiece(int status, std::string_view data,
                 const std::shared_ptr<std::promise<beast::error_code>>& done);

  void lowestExpire() { lowest(stream_).expires_after(sh_->opt.ioTimeout); }

  std::shared_ptr<HTTPServer::Shared> sh_;
  Stream stream_;
  std::shared_ptr<const Handler> handler_;
  std::string remote_;
  bool tls_;
  beast::flat_buffer buf_;
  std::optional<Parser> parser_;
  http::request<http::string_body> msg_;
  Request req_;
  Response resp_;
  http::request<http::string_body> upgradeReq_;
  std::string wireHead_;  // status line and header of the answer being written
  bool keepAliveResp_ = false;
  std::optional<http::response<http::string_body>> plain_;
  std::optional<http::response<http::empty_body>> streamHdr_;
  std::optional<http::response_serializer<http::empty_body>> sr_;
  bool streamKeepAlive_ = false;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool head_ = false;
  std::atomic<bool> idle_{true};  // read by StopIfIdle while a worker keeps the connection
  bool closed_ = false;           // written under wireMu_, on the I/O thread
  // Held by a worker off the I/O thread's poller (released), or -1; under wireMu_.
  int keptFd_ = -1;
  tcp proto_ = tcp::v4();  // the socket's, for giving it back
  bool protoKnown_ = false;
  uint64_t watchKey_ = 0;  // the PeerWatcher's, while a handler of a held socket runs
  std::chrono::milliseconds idleSpent_{0};  // of the idle time, waiting on a worker
  bool inRequest_ = false;
  bool abort_ = false;
  bool badRequest_ = false;
  // Of the answer, the bytes the worker sent itself, and whether sending failed there.
  size_t sent_ = 0;
  bool sendFailed_ = false;
  std::mutex wireMu_;       // the worker's socket use against close()
  bool tooLarge_ = false;   // the body is over its limit and was not read
  uint64_t announced_ = 0;  // its Content-Length then
  uint64_t limit_ = 0;      // the request's body limit
  uint64_t lingerLeft_ = 0;
  core::Context reqCtx_;
  core::CancelFunc reqCancel_;         // set and reset around the handler by the connection's owner
  std::atomic<uint64_t> watchGen_{0};  // a wait of an earlier request finds a newer value
};

// Serves an accepted connection on stream.
template <class Stream>
void Serve(const std::shared_ptr<HTTPServer::Shared>& sh, Stream stream,
           std::shared_ptr<const Handler> handler, std::string remote, bool tls) {
  auto s = std::make_shared<Session<Stream>>(sh, std::move(stream), std::move(handler),
                                             std::move(remote), tls);
  if (sh->Add(s)) s->Run();
}

}  // namespace kel::api::session_detail
