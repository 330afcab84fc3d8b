// The socket layer's server: the worker pool, listeners and accepting, TLS set-up and
// the orderly shut-down. The connections themselves are in httpserver_session.hpp.
#include "internal/api/transport/httpserver_impl.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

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

namespace {
// The pool and slot of the worker running on this thread.
thread_local const void* tPool = nullptr;
thread_local void* tSlot = nullptr;
}  // namespace

WorkerPool::WorkerPool(int threads, std::chrono::microseconds spin)
    : spin_(spin), staleAfter_(spin / 2) {
  for (int i = 0; i < std::max(1, threads); ++i) {
    slots_.push_back(std::make_unique<Slot>());
    slots_.back()->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  for (auto& slot : slots_) threads_.emplace_back([this, s = slot.get()] { work(s); });
}

WorkerPool::~WorkerPool() {
  Stop();
  for (auto& s : slots_)
    if (s->wake >= 0) ::close(s->wake);
}

WorkerPool::Await WorkerPool::AwaitReadable(int fd, std::chrono::microseconds max) {
  if (tPool != this) return Await::Recalled;
  auto* me = static_cast<Slot*>(tSlot);
  {
    std::lock_guard lock(mu_);
    if (stop_ || !tasks_.empty() || me->wake < 0) return Await::Recalled;
    waiters_.push_back(me);
  }
  // Not busy while it waits: a new task does not count on it coming back.
  running_.fetch_sub(1);
  pollfd p[2] = {{fd, POLLIN, 0}, {me->wake, POLLIN, 0}};
  timespec ts{static_cast<time_t>(max.count() / 1'000'000),
              static_cast<long>((max.count() % 1'000'000) * 1000)};
  int n;
  do {
    n = ::ppoll(p, 2, &ts, nullptr);
  } while (n < 0 && errno == EINTR);
  running_.fetch_add(1);
  std::lock_guard lock(mu_);
  if (me->recalled) {
    // The call-back was written under mu_ before the flag: take it, so that the next
    // wait does not end at once.
    uint64_t v;
    (void)!::read(me->wake, &v, sizeof v);
    me->recalled = false;
    if (waking_ > 0) --waking_;
    return Await::Recalled;
  }
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), me));
  if (n == 0) return Await::TimedOut;
  if (n < 0) return Await::Recalled;
  return Await::Readable;
}

void WorkerPool::run(std::shared_ptr<PoolTask>& task) {
  task->RunTask();
  task.reset();
  running_.fetch_sub(1);
}

bool WorkerPool::wakeDueLocked(int64_t now, int64_t after) const {
  return !stop_ && !tasks_.empty() && waking_ == 0 && canWakeLocked() && spinners_.load() == 0 &&
         now - tasks_.front().since >= after;
}

void WorkerPool::wakeLocked(std::unique_lock<std::mutex>& lock) {
  if (sleepers_ > waking_ || waiters_.empty()) {
    ++waking_;
    lock.unlock();
    cv_.notify_one();
    return;
  }
  // Every worker that is up is busy or waits for its connection's next request: take
  // the one that waited longest off its socket.
  Slot* s = waiters_.front();
  waiters_.erase(waiters_.begin());
  s->recalled = true;
  ++waking_;
  uint64_t one = 1;
  (void)!::write(s->wake, &one, sizeof one);
  lock.unlock();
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

void WorkerPool::work(Slot* slot) {
  tPool = this;
  tSlot = slot;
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
      canWakeLocked() && spinners_.load() == 0 && (spin_.count() == 0 || running_.load() == 0);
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
    for (Slot* s : waiters_) {
      s->recalled = true;
      uint64_t one = 1;
      (void)!::write(s->wake, &one, sizeof one);
    }
    waiters_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

// --- Peer watcher --------------------------------------------------------------------

PeerWatcher::PeerWatcher() {
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  stop_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ep_ < 0 || stop_ < 0) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (::epoll_ctl(ep_, EPOLL_CTL_ADD, stop_, &ev) != 0) return;
  thread_ = std::thread([this] { loop(); });
}

PeerWatcher::~PeerWatcher() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
  }
  if (ep_ >= 0) ::close(ep_);
  if (stop_ >= 0) ::close(stop_);
}

uint64_t PeerWatcher::Watch(int fd, std::function<void()> gone) {
  if (!thread_.joinable()) return 0;
  uint64_t key;
  {
    std::lock_guard lock(mu_);
    key = next_++;
    watched_.emplace(key, std::move(gone));
  }
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLONESHOT;  // hang-ups and errors are always reported
  ev.data.u64 = key;
  if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    std::lock_guard lock(mu_);
    watched_.erase(key);
    return 0;
  }
  return key;
}

void PeerWatcher::Unwatch(int fd, uint64_t key) {
  if (key == 0) return;
  epoll_event ev{};
  ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, &ev);
  std::lock_guard lock(mu_);
  watched_.erase(key);
}

void PeerWatcher::loop() {
  epoll_event evs[16];
  while (true) {
    int n = ::epoll_wait(ep_, evs, 16, -1);
    if (n < 0 && errno != EINTR) return;
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.u64 == 0) return;
      std::function<void()> gone;
      {
        std::lock_guard lock(mu_);
        auto it = watched_.find(evs[i].data.u64);
        if (it == watched_.end()) continue;
        gone = it->second;
      }
      // At worst the request has just ended: cancelling its context again is harmless.
      gone();
    }
  }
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

HTTPServer::Shared::~Shared() {
  for (auto& t : wsEnded) t.detach();
  for (auto& [id, t] : wsThreads) t.detach();
}

void HTTPServer::Shared::SessionEnded(uint64_t id) {
  {
    // Those threads have run their sessions: only their return is left.
    std::vector<std::thread> earlier;
    {
      std::lock_guard lock(mu);
      earlier.swap(wsEnded);
    }
    for (auto& t : earlier) t.join();
  }
  // Told last, with nothing of this thread's left to free but the thread itself.
  std::lock_guard lock(mu);
  if (auto it = wsThreads.find(id); it != wsThreads.end()) {
    wsEnded.push_back(std::move(it->second));
    wsThreads.erase(it);
  }
  --wsRunning;
  cv.notify_all();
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

void accept(const std::shared_ptr<HTTPServer::Shared>& sh, size_t idx);

// Runs the I/O context like run(), but keeps polling for a short while after each
// burst of work before it blocks: an answer coming back from a worker then finds an
// I/O thread awake instead of waking one, which halves the latency of a request. With
// no task queued or running no answer can come back (requests are kept by their
// workers), and it blocks at once, as a plain server does.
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
    if (pool.Busy() && std::chrono::steady_clock::now() - lastWork < pollFor) {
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
  if (l.tls)
    ServeTLS(sh, std::move(socket), *l.tls, l.handler, std::move(remote));
  else
    ServePlain(sh, std::move(socket), l.handler, std::move(remote));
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
  // Idle workers sleep at once: a spinning worker burns the core the I/O thread and the
  // busy workers need on a small machine (it measured slower there, not faster).
  sh_->pool = std::make_unique<WorkerPool>(sh_->opt.workers, std::chrono::microseconds(0));
  sh_->watcher = std::make_unique<PeerWatcher>();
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
  // A stopped context drops what was queued on it, the connections' closes among it: a
  // busy I/O thread may not have run them yet. They run here, so that no connection
  // stays open after Shutdown.
  for (auto& ioc : sh.iocs) {
    ioc->restart();
    ioc->poll();
  }
  // Sessions still running give up their waits now that the I/O has stopped; their
  // threads are joined, so that none runs on after Shutdown.
  std::vector<std::thread> ended, stuck;
  {
    std::unique_lock lock(sh.mu);
    sh.cv.wait_for(lock, std::chrono::seconds(2), [&] { return sh.wsRunning == 0; });
    ended.swap(sh.wsEnded);
    for (auto& [id, t] : sh.wsThreads) stuck.push_back(std::move(t));
    sh.wsThreads.clear();
  }
  for (auto& t : ended) t.join();
  if (!stuck.empty()) {
    sh.opt.log.Warn("websocket sessions still running at shut-down",
                    {{"sessions", static_cast<int64_t>(stuck.size())}});
    for (auto& t : stuck) t.detach();
  }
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

size_t HTTPServer::WebSocketSessions() const {
  std::lock_guard lock(sh_->mu);
  return sh_->wsRunning;
}

size_t HTTPServer::Connections() const {
  std::lock_guard lock(sh_->mu);
  return sh_->conns.size();
}

}  // namespace kel::api
