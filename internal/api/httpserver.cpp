// HTTP/1.1 connections on Beast, in the shape of Beast's async server examples: one
// session object per connection kept alive by its pending handlers, do_x/on_x steps.
// Each connection lives on one I/O thread (an io_context per thread), so its steps
// never run at once. A request is read in full there; turning it into an api::Request,
// the handler and laying out the answer run on the worker pool; the answer is written
// back on the connection's thread.
#include "internal/api/httpserver_impl.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <array>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>

#include "internal/api/middleware.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/core/supervise.hpp"

namespace kel::api {

// --- Worker pool -------------------------------------------------------------------

namespace {
constexpr int kMaxSpinners = 2;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

WorkerPool::WorkerPool(int threads, std::chrono::microseconds spin)
    : spin_(spin), staleAfter_(spin / 2) {
  for (int i = 0; i < std::max(1, threads); ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::run(std::shared_ptr<PoolTask>& task) {
  task->RunTask();
  task.reset();
  running_.fetch_sub(1);
}

bool WorkerPool::wakeDueLocked(int64_t now, int64_t after) const {
  return !stop_ && !tasks_.empty() && waking_ == 0 && sleepers_ > 0 && spinners_.load() == 0 &&
         now - tasks_.front().since >= after;
}

void WorkerPool::wakeLocked(std::unique_lock<std::mutex>& lock) {
  ++waking_;
  lock.unlock();
  cv_.notify_one();
}

bool WorkerPool::takeLocked(std::unique_lock<std::mutex>& lock, std::shared_ptr<PoolTask>& out) {
  if (stop_ || tasks_.empty()) return false;
  out = std::move(tasks_.front().task);
  tasks_.pop_front();
  queued_.fetch_sub(1, std::memory_order_relaxed);
  running_.fetch_add(1);
  headSince_.store(tasks_.empty() ? 0 : tasks_.front().since, std::memory_order_relaxed);
  // What is left has waited long enough for a sleeper: wake one from here rather than
  // from the I/O thread.
  if (!tasks_.empty() && wakeDueLocked(nowNanos(), staleAfter_.count()))
    wakeLocked(lock);
  else
    lock.unlock();
  return true;
}

bool WorkerPool::tryTake(std::shared_ptr<PoolTask>& out) {
  std::unique_lock lock(mu_);
  return takeLocked(lock, out);
}

void WorkerPool::work() {
  std::shared_ptr<PoolTask> task;
  while (true) {
    if (queued_.load(std::memory_order_relaxed) > 0 && tryTake(task)) {
      run(task);
      continue;
    }
    if (stopping_.load()) return;
    if (spin_.count() > 0 && spinners_.fetch_add(1) < kMaxSpinners) {
      // Keep looking until a task turns up or the time is over: a spinner that loses a
      // task to another goes on looking rather than sleeping.
      auto until = std::chrono::steady_clock::now() + spin_;
      bool got = false;
      while (!stopping_.load()) {
        if (queued_.load(std::memory_order_relaxed) > 0 && tryTake(task)) {
          got = true;
          break;
        }
        if (std::chrono::steady_clock::now() >= until) break;
        for (int k = 0; k < 64; ++k) cpuRelax();
      }
      spinners_.fetch_sub(1);
      if (got) {
        run(task);
        continue;
      }
    } else if (spin_.count() > 0) {
      spinners_.fetch_sub(1);
    }
    // The queue is checked under the lock before sleeping, so no task is missed.
    std::unique_lock lock(mu_);
    ++sleepers_;
    while (!stop_ && tasks_.empty()) {
      cv_.wait(lock);
      if (waking_ > 0) --waking_;
    }
    --sleepers_;
    if (stop_) return;
    if (takeLocked(lock, task)) run(task);
  }
}

void WorkerPool::Post(std::shared_ptr<PoolTask> task) {
  std::unique_lock lock(mu_);
  if (stop_) return;
  int64_t now = nowNanos();
  if (tasks_.empty()) headSince_.store(now, std::memory_order_relaxed);
  tasks_.push_back({std::move(task), now});
  queued_.fetch_add(1, std::memory_order_relaxed);
  // A spinning worker takes the task itself, and so does a busy one once it is done,
  // unless the task goes stale first (WakeIfStale). Without spinning, wake at once.
  bool wake =
      sleepers_ > waking_ && spinners_.load() == 0 && (spin_.count() == 0 || running_.load() == 0);
  if (wake) wakeLocked(lock);
}

void WorkerPool::WakeIfStale(std::chrono::nanoseconds after) {
  if (queued_.load(std::memory_order_relaxed) == 0 || spinners_.load() > 0) return;
  int64_t since = headSince_.load(std::memory_order_relaxed);
  int64_t now = nowNanos();
  if (since == 0 || now - since < after.count()) return;
  std::unique_lock lock(mu_);
  if (wakeDueLocked(now, after.count())) wakeLocked(lock);
}

void WorkerPool::Stop() {
  std::deque<Queued> dropped;
  {
    std::lock_guard lock(mu_);
    if (stop_ && threads_.empty()) return;
    stop_ = true;
    stopping_ = true;
    dropped.swap(tasks_);
  }
  cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

// --- Shared state ------------------------------------------------------------------

HTTPServer::Shared::Shared(HTTPServerOptions o) : opt(std::move(o)) {
  if (!opt.log.Valid()) opt.log = core::DefaultLogger();
  for (int i = 0; i < std::max(1, opt.ioThreads); ++i)
    iocs.push_back(std::make_unique<net::io_context>(1));
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  base = ctx;
  cancelBase = cancel;
}

bool HTTPServer::Shared::Add(const std::shared_ptr<Conn>& c) {
  std::lock_guard lock(mu);
  if (shuttingDown || conns.size() >= opt.maxConnections) return false;
  conns.emplace(c.get(), c);
  return true;
}

void HTTPServer::Shared::Remove(Conn* c) {
  std::lock_guard lock(mu);
  conns.erase(c);
  cv.notify_all();
}

void HTTPServer::Shared::RequestBegins() { active.fetch_add(1); }

void HTTPServer::Shared::RequestEnds() {
  // Shutdown sets shuttingDown before it reads active under mu: either it sees this
  // decrement or this sees the flag and wakes it.
  if (active.fetch_sub(1) == 1 && shuttingDown.load()) {
    std::lock_guard lock(mu);
    cv.notify_all();
  }
}

bool HTTPServer::Shared::ShuttingDown() const { return shuttingDown.load(); }

void HTTPServer::Shared::ServeFailed(kel::Err err) {
  if (ShuttingDown() || serveFailed.exchange(true)) return;
  if (opt.onServeError) opt.onServeError(std::move(err));
}

std::string EndpointText(const tcp::endpoint& ep) {
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

namespace {

// The Date header, made once a second per thread.
const std::string& dateHeader() {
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
bool targetPath(std::string_view target, std::string& path, std::string_view* rawQuery) {
  if (target.substr(0, 7) == "http://" || target.substr(0, 8) == "https://") {
    size_t slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  if (rawQuery) *rawQuery = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  if (rawPath == "*") {
    path = "*";
    return true;
  }
  return !rawPath.empty() && rawPath.front() == '/' && PercentDecode(rawPath, path);
}

// How long a refused body is read and dropped before the connection closes, and in
// what pieces.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr size_t kDrainChunk = 16384;

bool bodyForbidden(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

template <class Stream>
beast::tcp_stream& lowest(Stream& s) {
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
  void Run() {
    net::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
      if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        self->readHeader();
      } else {
        lowest(self->stream_).expires_after(self->sh_->opt.readHeaderTimeout);
        self->stream_.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
          if (ec) return self->close();
          self->readHeader();
        });
      }
    });
  }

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

  void close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    lowest(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest(stream_).close();
  }

  // Between requests: wait for the next request's first byte with the idle time-out.
  void awaitNext() {
    idle_ = true;
    if (sh_->ShuttingDown()) return close();
    if (buf_.size() > 0) return readHeader();
    lowest(stream_).expires_after(sh_->opt.idleTimeout);
    stream_.async_read_some(buf_.prepare(4096),
                            [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->close();
                              self->buf_.commit(n);
                              self->readHeader();
                            });
  }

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

  void readHeader() {
    idle_ = buf_.size() == 0;
    parser_.emplace();
    parser_->header_limit(sh_->opt.maxHeaderBytes);
    // The request's own limit is known only from its header (onHeader).
    parser_->body_limit(boost::none);
    tooLarge_ = false;
    beast::error_code pec;
    if (parseBuffered(false, pec) || pec) return onHeader(pec);
    lowest(stream_).expires_after(sh_->opt.readHeaderTimeout);
    http::async_read_header(
        stream_, buf_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    idle_ = false;
    if (ec == http::error::header_limit) return plainError(431, true);
    // A Content-Length over the body limit fails while the header is read.
    if (ec == http::error::body_limit) return plainError(413, true);
    if (ec) {
      // A connection that ended or timed out between requests gets no answer.
      if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
          ec == net::error::operation_aborted || ec == net::error::eof || closed_)
        return close();
      return plainError(400, true);
    }
    // The limit is decided before any of the body is read: nothing over it is buffered.
    limit_ = bodyLimit(parser_->get());
    if (auto len = parser_->content_length(); len && *len > limit_) {
      announced_ = *len;
      return refuseBody();
    }
    // A chunked body counts against it as it arrives.
    parser_->body_limit(limit_);
    if (parser_->is_done()) return dispatch();
    auto& req = parser_->get();
    if (EqualFold(req[http::field::expect], "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      lowest(stream_).expires_after(sh_->opt.ioTimeout);
      net::async_write(stream_, net::buffer(kContinue),
                       [self = this->shared_from_this()](beast::error_code ec, size_t) {
                         if (ec) return self->close();
                         self->readBody();
                       });
      return;
    }
    readBody();
  }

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
    lowest(stream_).socket().shutdown(tcp::socket::shutdown_send, ec);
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

  void readBody() {
    parser_->eager(true);
    beast::error_code pec;
    bool done = parseBuffered(true, pec);
    if (pec == http::error::body_limit) return refuseBody();
    if (pec) return plainError(400, true);
    if (done) return dispatch();
    lowest(stream_).expires_after(sh_->opt.ioTimeout);
    http::async_read(stream_, buf_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) {
                       if (ec == http::error::body_limit) return self->refuseBody();
                       if (ec) return self->close();
                       self->dispatch();
                     });
  }

  // A plain-text answer of the socket layer itself (malformed requests, limits).
  void plainError(int status, bool thenClose) {
    plain_.emplace(static_cast<http::status>(status), 11);
    std::string text = std::to_string(status) + " " + std::string(StatusText(status));
    plain_->set(http::field::content_type, "text/plain; charset=utf-8");
    plain_->set(http::field::connection, "close");
    plain_->body() = text;
    plain_->prepare_payload();
    plain_->keep_alive(!thenClose);
    lowest(stream_).expires_after(sh_->opt.ioTimeout);
    http::async_write(stream_, *plain_,
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        if (!ec && self->tooLarge_) return self->lingerClose();
                        self->close();
                      });
  }

  // The request is complete: everything else, from turning it into an api::Request to
  // laying out the answer, happens on a worker, so the I/O threads only move bytes.
  void dispatch() {
    msg_ = parser_->release();
    parser_.reset();
    keepAlive_ = !tooLarge_ && msg_.keep_alive();
    if (tooLarge_) msg_.body().clear();  // a chunked body's first pieces
    head_ = msg_.method() == http::verb::head;
    version_ = msg_.version();
    sh_->RequestBegins();
    inRequest_ = true;
    sh_->pool->Post(this->shared_from_this());
  }

  void RunTask() override { runHandler(); }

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
    req_.ctx = sh_->base;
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
      if (!abort_ && !resp_.UpgradeInfo() && !resp_.Flushed()) prepareResponse();
    }
    net::post(stream_.get_executor(), [self = this->shared_from_this()] { self->onHandled(); });
  }

  void onHandled() {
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
      appendField(out, "Content-Length", std::string_view(num, static_cast<size_t>(end - num)));
    }
    // Beast's keep_alive on a header without a Connection field.
    if (version_ >= 11 && !keepAliveResp_) appendField(out, "Connection", "close");
    if (version_ < 11 && keepAliveResp_) appendField(out, "Connection", "keep-alive");
    out += "\r\n";
    if (head_) body.clear();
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

  void writeResponse() {
    lowest(stream_).expires_after(sh_->opt.ioTimeout);
    std::array<net::const_buffer, 2> bufs{net::buffer(wireHead_), net::buffer(resp_.Body())};
    net::async_write(stream_, bufs,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) {
                       self->resp_ = Response{};
                       self->endRequest(!ec && self->keepAliveResp_);
                     });
  }

  // The rest of a streamed answer and its last chunk.
  void finishStream() {
    auto tail = std::make_shared<std::string>(std::move(resp_.MutableBody()));
    auto last = [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->endRequest(!ec && self->streamKeepAlive_);
    };
    lowest(stream_).expires_after(sh_->opt.ioTimeout);
    if (tail->empty()) {
      net::async_write(stream_, http::make_chunk_last(), last);
      return;
    }
    net::async_write(stream_, http::make_chunk(net::buffer(*tail)),
                     [self = this->shared_from_this(), tail, last](beast::error_code ec, size_t n) {
                       if (ec) return last(ec, n);
                       net::async_write(self->stream_, http::make_chunk_last(), last);
                     });
  }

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
      auto done = std::make_shared<std::promise<beast::error_code>>();
      auto fut = done->get_future();
      auto self = s_->shared_from_this();
      net::post(s_->stream_.get_executor(),
                [self, status, data, done] { self->sendPiece(status, data, done); });
      beast::error_code ec = fut.get();
      if (ec) return kel::Err::Newf("http stream: {}", ec.message());
      return {};
    }

   private:
    Session* s_;
  };

  void sendPiece(int status, std::string_view data,
                 const std::shared_ptr<std::promise<beast::error_code>>& done) {
    if (closed_) {
      done->set_value(net::error::not_connected);
      return;
    }
    auto afterHeader = [self = this->shared_from_this(), data, done]() {
      if (data.empty()) {
        done->set_value({});
        return;
      }
      self->lowestExpire();
      net::async_write(self->stream_, http::make_chunk(net::buffer(data)),
                       [done](beast::error_code ec, size_t) { done->set_value(ec); });
    };
    if (streamHdr_) return afterHeader();
    streamHdr_.emplace();
    fillHeader(streamHdr_->base(), status);
    streamHdr_->chunked(true);
    streamKeepAlive_ = keepAliveNow();
    streamHdr_->keep_alive(streamKeepAlive_);
    sr_.emplace(*streamHdr_);
    lowestExpire();
    http::async_write_header(stream_, *sr_, [afterHeader, done](beast::error_code ec, size_t) {
      if (ec) return done->set_value(ec);
      afterHeader();
    });
  }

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
  bool idle_ = true;
  bool closed_ = false;
  bool inRequest_ = false;
  bool abort_ = false;
  bool badRequest_ = false;
  bool tooLarge_ = false;   // the body is over its limit and was not read
  uint64_t announced_ = 0;  // its Content-Length then
  uint64_t limit_ = 0;      // the request's body limit
  uint64_t lingerLeft_ = 0;
};

void accept(const std::shared_ptr<HTTPServer::Shared>& sh, size_t idx);

// Runs the I/O context like run(), but keeps polling for a short while after each
// burst of work before it blocks: an answer coming back from a worker then finds an
// I/O thread awake instead of waking one, which halves the latency of a request.
// Between bursts it also wakes a worker for a task that has waited too long (the
// workers that would have taken it are busy, or blocked), and for any waiting task
// before it sleeps itself.
void runIO(net::io_context& ioc, std::chrono::microseconds pollFor, WorkerPool& pool) {
  if (pollFor.count() <= 0) {
    ioc.run();
    return;
  }
  auto lastWork = std::chrono::steady_clock::now();
  while (!ioc.stopped()) {
    size_t ran = ioc.poll();
    pool.WakeIfStale(pool.StaleAfter());
    if (ran > 0) {
      lastWork = std::chrono::steady_clock::now();
      continue;
    }
    if (std::chrono::steady_clock::now() - lastWork < pollFor) {
      for (int k = 0; k < 64; ++k) cpuRelax();
      continue;
    }
    pool.WakeIfStale(std::chrono::nanoseconds(0));
    // While tasks wait (their workers busy or blocked, a wake-up in flight), sleep only
    // until they would go stale, so that one of them cannot wait for a slow handler.
    size_t n = pool.Waiting() ? ioc.run_one_for(pool.StaleAfter()) : ioc.run_one();
    if (ioc.stopped()) return;
    if (n > 0) lastWork = std::chrono::steady_clock::now();
  }
}

// Failures that pass as the load eases; anything else means the socket is gone.
bool passingAcceptError(const beast::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

void onAccept(const std::shared_ptr<HTTPServer::Shared>& sh, size_t idx, beast::error_code ec,
              tcp::socket socket) {
  auto& l = sh->listeners[idx];
  if (ec) {
    if (ec == net::error::operation_aborted || sh->ShuttingDown()) return;
    if (!passingAcceptError(ec)) {
      sh->opt.log.Error("http listener stopped", {{"err", ec.message()}});
      sh->ServeFailed(kel::Err::Newf("accept: {}", ec.message()));
      return;
    }
    // Out of descriptors and the like: wait a little and go on, as the load eases.
    sh->opt.log.Warn("http accept failed", {{"err", ec.message()}});
    auto timer =
        std::make_shared<net::steady_timer>(sh->AcceptContext(), std::chrono::milliseconds(50));
    timer->async_wait([sh, idx, timer](beast::error_code) { accept(sh, idx); });
    return;
  }
  beast::error_code rec;
  tcp::endpoint peer = socket.remote_endpoint(rec);
  std::string remote = rec ? std::string() : EndpointText(peer);
  socket.set_option(tcp::no_delay(true), rec);
  std::shared_ptr<Conn> conn;
  if (l.tls) {
    auto s = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
        sh, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *l.tls),
        l.handler, remote, true);
    if (sh->Add(s)) s->Run();
  } else {
    auto s = std::make_shared<Session<beast::tcp_stream>>(sh, beast::tcp_stream(std::move(socket)),
                                                          l.handler, remote, false);
    if (sh->Add(s)) s->Run();
  }
  accept(sh, idx);
}

void accept(const std::shared_ptr<HTTPServer::Shared>& sh, size_t idx) {
  auto& acc = *sh->listeners[idx].acceptor;
  if (!acc.is_open()) {
    if (!sh->ShuttingDown()) sh->ServeFailed(kel::Err::New("accept: the listener was closed"));
    return;
  }
  acc.async_accept(sh->NextContext(), [sh, idx](beast::error_code ec, tcp::socket s) {
    onAccept(sh, idx, ec, std::move(s));
  });
}

Result<tcp::endpoint> resolve(net::io_context& ioc, std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return kel::Err::Newf("address {} has no port", address);
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  beast::error_code ec;
  unsigned long p = 0;
  auto [ptr, perr] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || perr != std::errc() || ptr != port.data() + port.size() || p > 65535)
    return kel::Err::Newf("address {}: bad port", address);
  if (host.empty()) return tcp::endpoint(tcp::v6(), static_cast<unsigned short>(p));
  tcp::resolver res(ioc);
  auto results =
      res.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return kel::Err::Newf("address {}: {}", address, ec.message());
  return results.begin()->endpoint();
}

std::shared_ptr<ssl::context> makeTLS(const TLSConfig& tls, kel::Err& err) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  beast::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                       ssl::context::single_dh_use,
                   ec);
  if (!ec) ctx->use_certificate_chain(net::buffer(tls.certPEM), ec);
  if (ec) {
    err = kel::Err::Newf("tls certificate: {}", ec.message());
    return nullptr;
  }
  ctx->use_private_key(net::buffer(tls.keyPEM), ssl::context::pem, ec);
  if (ec) {
    err = kel::Err::Newf("tls key: {}", ec.message());
    return nullptr;
  }
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    err = kel::Err::New("tls: the key does not belong to the certificate");
    return nullptr;
  }
  return ctx;
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return kel::Err::Newf("open {}: {}", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// --- TLS -----------------------------------------------------------------------------

kel::Err CheckTLS(const TLSConfig& tls) {
  kel::Err err;
  makeTLS(tls, err);
  return err;
}

Result<TLSConfig> LoadTLSFiles(const std::string& certFile, const std::string& keyFile) {
  Result<std::string> cert = readFile(certFile);
  if (!cert) return cert.err();
  Result<std::string> key = readFile(keyFile);
  if (!key) return key.err();
  TLSConfig cfg{std::move(*cert), std::move(*key)};
  if (kel::Err err = CheckTLS(cfg)) return err;
  return cfg;
}

// --- HTTPServer ------------------------------------------------------------------------

HTTPServer::HTTPServer(HTTPServerOptions opt) : sh_(std::make_shared<Shared>(std::move(opt))) {}

HTTPServer::~HTTPServer() {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), core::Duration(0));
  (void)Shutdown(ctx);
  cancel();
}

Result<std::string> HTTPServer::Listen(std::string_view address, Handler handler,
                                       const TLSConfig* tls) {
  Result<tcp::endpoint> ep = resolve(sh_->AcceptContext(), address);
  if (!ep) return ep.err();
  Shared::Listener l;
  if (tls) {
    kel::Err err;
    l.tls = makeTLS(*tls, err);
    if (err) return err;
  }
  auto acc = std::make_unique<tcp::acceptor>(sh_->AcceptContext());
  beast::error_code ec;
  acc->open(ep->protocol(), ec);
  if (!ec && ep->protocol() == tcp::v6() && ep->address().is_unspecified())
    acc->set_option(net::ip::v6_only(false), ec);
  if (!ec) acc->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acc->bind(*ep, ec);
  if (!ec) acc->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return kel::Err::Newf("listen on {}: {}", address, ec.message());
  std::string bound = EndpointText(acc->local_endpoint(ec));
  l.acceptor = std::move(acc);
  l.handler = std::make_shared<const Handler>(std::move(handler));
  std::lock_guard lock(sh_->mu);
  if (sh_->started) return kel::Err::New("listen: the server has started");
  sh_->listeners.push_back(std::move(l));
  return bound;
}

kel::Err HTTPServer::Start() {
  {
    std::lock_guard lock(sh_->mu);
    if (sh_->started) return kel::Err::New("http server: started twice");
    sh_->started = true;
  }
  sh_->pool = std::make_unique<WorkerPool>(sh_->opt.workers, sh_->opt.spin);
  for (size_t i = 0; i < sh_->listeners.size(); ++i)
    net::post(sh_->AcceptContext(), [sh = sh_, i] { accept(sh, i); });
  for (auto& ioc : sh_->iocs) sh_->guards.emplace_back(ioc->get_executor());
  for (auto& ioc : sh_->iocs)
    sh_->ioThreads.emplace_back([sh = sh_, ctx = ioc.get()] {
      while (true) {
        try {
          runIO(*ctx, sh->opt.spin, *sh->pool);
          return;
        } catch (...) {
          core::RecordPanic(core::Context(), sh->opt.log, "http io",
                            core::PanicText(std::current_exception()));
        }
      }
    });
  return {};
}

void HTTPServer::BreakListenersForTest() {
  for (auto& l : sh_->listeners) ::shutdown(l.acceptor->native_handle(), SHUT_RDWR);
}

kel::Err HTTPServer::Shutdown(const core::Context& ctx) {
  Shared& sh = *sh_;
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(sh.mu);
    if (sh.stopped) return {};
    sh.shuttingDown = true;
  }
  auto snapshot = [&] {
    conns.clear();
    std::lock_guard lock(sh.mu);
    for (auto& [p, w] : sh.conns)
      if (auto c = w.lock()) conns.push_back(std::move(c));
  };
  auto closeAcceptors = [&sh] {
    for (auto& l : sh.listeners) {
      beast::error_code ec;
      l.acceptor->close(ec);
    }
  };
  if (sh.ioThreads.empty()) {
    closeAcceptors();
  } else {
    std::promise<void> closed;
    net::post(sh.AcceptContext(), [&] {
      closeAcceptors();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  snapshot();
  for (auto& c : conns) c->StopIfIdle();

  kel::Err result;
  {
    core::DoneRegistration reg = ctx.OnDone([&sh] {
      std::lock_guard lock(sh.mu);
      sh.cv.notify_all();
    });
    std::unique_lock lock(sh.mu);
    sh.cv.wait(lock, [&] { return sh.active == 0 || ctx.Done(); });
    if (sh.active != 0) result = ctx.Err();
  }
  snapshot();
  for (auto& c : conns) c->Stop();
  conns.clear();
  sh.cancelBase();
  {
    // WebSocket sessions see their sockets close; give them until ctx ends, or a
    // moment when it has ended already.
    std::unique_lock lock(sh.mu);
    if (ctx.Done())
      sh.cv.wait_for(lock, std::chrono::seconds(1), [&] { return sh.wsRunning == 0; });
    else
      while (sh.wsRunning != 0 && !ctx.Done()) sh.cv.wait_for(lock, std::chrono::milliseconds(50));
  }
  if (sh.pool) sh.pool->Stop();
  sh.guards.clear();
  for (auto& ioc : sh.iocs) ioc->stop();
  sh.ioStopped = true;
  for (auto& t : sh.ioThreads)
    if (t.joinable()) t.join();
  sh.ioThreads.clear();
  {
    std::lock_guard lock(sh.mu);
    sh.stopped = true;
  }
  sh.cv.notify_all();
  return result;
}

void HTTPServer::Wait() {
  std::unique_lock lock(sh_->mu);
  sh_->cv.wait(lock, [&] { return sh_->stopped; });
}

const core::Context& HTTPServer::BaseContext() const { return sh_->base; }

size_t HTTPServer::Connections() const {
  std::lock_guard lock(sh_->mu);
  return sh_->conns.size();
}

}  // namespace kel::api
