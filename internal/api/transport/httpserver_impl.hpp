// Internals of the socket layer shared by the httpserver* and wsconn* files; includes
// Beast, so nothing else includes it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/api/transport/anystream.hpp"
#include "internal/api/transport/httpserver.hpp"
#include "internal/api/transport/websocket.hpp"

namespace kel::api {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// Work for the pool, kept alive by the queue's reference until it has run.
class PoolTask {
 public:
  virtual void RunTask() = 0;

 protected:
  ~PoolTask() = default;
};

// A fixed set of threads running queued tasks in order of arrival.
//
// Waking a sleeping worker costs the waker a system call and the task the sleeper's
// wake-up time, so under load the pool avoids it: an idle worker looks for work a
// little while before it sleeps (at most two at once), and while other workers are
// busy a new task waits for one of them to come back, a sleeper being woken only once
// the task has waited staleAfter (by a worker taking a task, or by the I/O thread
// through WakeIfStale). A handler that blocks thus delays queued tasks by that much
// at most. Without spinning every Post wakes a sleeper.
//
// A worker inside a task may also wait for a socket (AwaitReadable): it counts as idle
// then, and a task that finds no sleeper to wake calls it back from its socket.
class WorkerPool {
 public:
  WorkerPool(int threads, std::chrono::microseconds spin);
  ~WorkerPool();
  enum class Await { Readable, Recalled, TimedOut };
  // From a task on one of the pool's workers: waits until fd is readable (or closed)
  // or at most max. Recalled at once when tasks are queued, and as soon as one needs
  // this worker; also off a worker thread.
  Await AwaitReadable(int fd, std::chrono::microseconds max);
  // From an I/O thread, which calls WakeIfStale as it goes.
  void Post(std::shared_ptr<PoolTask> task);
  // Wakes a sleeper when the oldest task has waited longer than after and nobody
  // looks for work; cheap when there is nothing to do.
  void WakeIfStale(std::chrono::nanoseconds after);
  // Lets the running tasks finish, drops the queued ones and joins the threads.
  void Stop();

  std::chrono::nanoseconds StaleAfter() const { return staleAfter_; }
  // Whether tasks are queued.
  bool Waiting() const { return queued_.load(std::memory_order_relaxed) > 0; }
  // Whether tasks are queued or running, so that answers may be on their way back.
  bool Busy() const { return Waiting() || running_.load(std::memory_order_relaxed) > 0; }

 private:
  struct Queued {
    std::shared_ptr<PoolTask> task;
    int64_t since;  // steady-clock nanoseconds
  };
  // A worker thread's own: the descriptor that calls it back from a socket wait.
  struct Slot {
    int wake = -1;          // an eventfd
    bool recalled = false;  // under mu_
  };
  void work(Slot* slot);
  void run(std::shared_ptr<PoolTask>& task);
  bool tryTake(std::shared_ptr<PoolTask>& out);
  bool takeLocked(std::unique_lock<std::mutex>& lock, std::shared_ptr<PoolTask>& out);
  // Whether a sleeper should be woken for the task at the head; under mu_.
  bool wakeDueLocked(int64_t now, int64_t after) const;
  // Whether there is a sleeper left to wake or a socket waiter to call back; under mu_.
  bool canWakeLocked() const { return sleepers_ > waking_ || !waiters_.empty(); }
  // Wakes a sleeper, or else calls a socket waiter back; unlocks.
  void wakeLocked(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Queued> tasks_;
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Slot*> waiters_;  // workers waiting for a socket; under mu_
  bool stop_ = false;
  int sleepers_ = 0;  // under mu_
  int waking_ = 0;    // notified sleepers and recalled waiters not up yet; under mu_
  std::atomic<bool> stopping_{false};
  std::atomic<int> queued_{0};
  std::atomic<int> spinners_{0};
  std::atomic<int> running_{0};
  std::atomic<int64_t> headSince_{0};  // when the head task was queued; 0: none
  const std::chrono::microseconds spin_;
  const std::chrono::nanoseconds staleAfter_;
};

// Watches the sockets that workers have taken off their I/O threads (see
// httpserver_session.hpp) while a handler runs: a peer that closes or resets the
// connection cancels the request's context. Registered for hang-ups only, so a
// pipelined request's bytes wake nobody, and the next request's only its worker.
class PeerWatcher {
 public:
  PeerWatcher();
  ~PeerWatcher();
  // A key for Unwatch; 0 when fd could not be watched.
  uint64_t Watch(int fd, std::function<void()> gone);
  void Unwatch(int fd, uint64_t key);

 private:
  void loop();
  int ep_ = -1;
  int stop_ = -1;  // an eventfd
  std::mutex mu_;
  std::unordered_map<uint64_t, std::function<void()>> watched_;
  uint64_t next_ = 1;
  std::thread thread_;
};

// A connection the server can close at shut-down.
class Conn {
 public:
  virtual ~Conn() = default;
  // Closes the socket (from any thread).
  virtual void Stop() = 0;
  // Closes the socket when no request is in progress.
  virtual void StopIfIdle() = 0;
};

struct HTTPServer::Shared {
  explicit Shared(HTTPServerOptions o);
  // Lets go of session threads nobody waits for any more (a server dropped without
  // Shutdown, or the last reference held by a session's own thread).
  ~Shared();

  HTTPServerOptions opt;
  // One context per I/O thread: a connection lives on one of them from accept to close,
  // so its handlers never hop between threads (and need no strand). The listeners
  // accept on the first.
  std::vector<std::unique_ptr<net::io_context>> iocs;
  std::atomic<size_t> nextIOC{0};
  std::unique_ptr<WorkerPool> pool;
  std::unique_ptr<PeerWatcher> watcher;
  std::vector<std::thread> ioThreads;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;

  net::io_context& AcceptContext() { return *iocs.front(); }
  net::io_context& NextContext() { return *iocs[nextIOC.fetch_add(1) % iocs.size()]; }
  core::Context base;
  core::CancelFunc cancelBase;

  struct Listener {
    std::unique_ptr<tcp::acceptor> acceptor;
    std::shared_ptr<const Handler> handler;
    std::shared_ptr<ssl::context> tls;
  };
  std::vector<Listener> listeners;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
  // Requests between their header and their answer's last byte. Atomic, as are the
  // flags read on every request, so that requests take no lock shared by all threads;
  // Shutdown waits for zero under mu.
  std::atomic<size_t> active{0};
  size_t wsRunning = 0;  // WebSocket sessions whose function still runs
  // The threads of WebSocket sessions by session number. A thread that has run its
  // session moves to wsEnded, where the next session to end or Shutdown joins it: no
  // session thread outlives the server unwaited for.
  uint64_t wsLastID = 0;
  std::unordered_map<uint64_t, std::thread> wsThreads;
  std::vector<std::thread> wsEnded;
  bool started = false;
  std::atomic<bool> shuttingDown{false};  // written under mu
  bool stopped = false;
  std::atomic<bool> ioStopped{false};

  // Registers a connection; false when the server is full or shutting down.
  bool Add(const std::shared_ptr<Conn>& c);
  void Remove(Conn* c);
  void RequestBegins();
  void RequestEnds();
  bool ShuttingDown() const;
  // The end of WebSocket session id, called last on its thread (with nothing of the
  // session held any more) or where an upgrade failed before a thread started; joins
  // the thread of the session that ended before it.
  void SessionEnded(uint64_t id);
  // Reports the end of a listener once (onServeError), unless shutting down.
  void ServeFailed(kel::Err err);
  std::atomic<bool> serveFailed{false};
};

// Takes the stream over for a WebSocket: answers the upgrade request with the headers
// of resp, then runs the session's function on a thread of its own.
template <class Stream>
void StartWebSocket(std::shared_ptr<HTTPServer::Shared> sh, Stream stream,
                    http::request<http::string_body> req, Response resp, std::string remote);

extern template void StartWebSocket<beast::tcp_stream>(std::shared_ptr<HTTPServer::Shared>,
                                                       beast::tcp_stream,
                                                       http::request<http::string_body>, Response,
                                                       std::string);
extern template void StartWebSocket<AnyStream>(std::shared_ptr<HTTPServer::Shared>, AnyStream,
                                               http::request<http::string_body>, Response,
                                               std::string);

// Serves an accepted connection, plain (httpserver_plain.cpp) or over TLS
// (httpserver_any.cpp); the connection closes at once when the server is full.
void ServePlain(const std::shared_ptr<HTTPServer::Shared>& sh, tcp::socket socket,
                std::shared_ptr<const Handler> handler, std::string remote);
void ServeTLS(const std::shared_ptr<HTTPServer::Shared>& sh, tcp::socket socket, ssl::context& tls,
              std::shared_ptr<const Handler> handler, std::string remote);

// Transport operations of the connection templates, one overload per lowest layer (a
// TCP stream here; AnyStream's in anystream.hpp, found by ADL).
inline void closeTransport(beast::tcp_stream& s) {
  beast::error_code ec;
  s.socket().shutdown(tcp::socket::shutdown_both, ec);
  s.close();
}
inline void shutdownSend(beast::tcp_stream& s, beast::error_code& ec) {
  s.socket().shutdown(tcp::socket::shutdown_send, ec);
}
// Waits until the peer's socket is readable, without reading: when watching() still
// holds and the peer has closed or reset the connection, gone() runs. Bytes of a
// pipelined request stay in the socket for the next read. watching() owns what keeps
// the stream alive.
// The descriptor is taken when the wait starts, so that the socket object is not used
// from here while a worker may hold it; watching() is false once it is closed.
template <class Watching, class Gone>
void awaitPeerGone(beast::tcp_stream& s, Watching watching, Gone gone) {
  s.socket().async_wait(tcp::socket::wait_read,
                        [fd = s.socket().native_handle(), watching = std::move(watching),
                         gone = std::move(gone)](beast::error_code ec) {
                          if (ec || !watching()) return;
                          char b;
                          ssize_t n;
                          do {
                            n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
                          } while (n < 0 && errno == EINTR);
                          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) gone();
                        });
}
inline void cancelPeerWatch(beast::tcp_stream& s) {
  beast::error_code ec;
  s.socket().cancel(ec);
}

// "ip:port" of an endpoint, IPv6 in brackets.
std::string EndpointText(const tcp::endpoint& ep);

}  // namespace kel::api
