// The stream multiplexer session over one byte stream: streams opened by one end and
// accepted by the other, per-stream flow control, keep-alive pings and go-away. The
// accepting role serves; the opening role exists for tests and test peers. Everything
// of a session and its streams runs on the executor it was started with; a Stream is an
// Asio async stream (reads, writes, deadlines, half-close, reset) on that executor.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/err.hpp"
#include "internal/platform/mux/frame.hpp"

namespace kel::platform::mux {

namespace net = boost::asio;
using ErrorCode = boost::system::error_code;
using SteadyTime = std::chrono::steady_clock::time_point;
using IOHandler = net::any_completion_handler<void(ErrorCode, size_t)>;

struct Options {
  bool opener = false;  // the opening role (tests and test peers)
  size_t acceptBacklog = 256;
  bool keepAlive = true;
  std::chrono::milliseconds keepAliveInterval{20'000};
  // A transport write, or a keep-alive ping's answer, taking longer ends the session.
  std::chrono::milliseconds writeTimeout{30'000};
  uint32_t maxStreamWindow = 524288;
  std::chrono::milliseconds openTimeout{75'000};
  // A stream we finished that the peer does not finish within this is reset.
  std::chrono::milliseconds closeTimeout{300'000};
  // Time of the deadlines and the keep-alive; steady_clock when unset. Checked every
  // tick of real time.
  std::function<SteadyTime()> now;
  std::chrono::milliseconds tick{1'000};
  // Control frames waiting to be written; more ends the session.
  size_t maxQueuedControl = 16384;
};

// The byte stream under a session. Called on the session's executor only; one read and
// one write at a time; completions run on that executor.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual void ReadSome(net::mutable_buffer buf, std::function<void(ErrorCode, size_t)> done) = 0;
  // Writes all of data (kept alive by the caller until done).
  virtual void Write(net::const_buffer data, std::function<void(ErrorCode)> done) = 0;
  virtual void Close() = 0;
};

namespace detail {
class SessionImpl;
class StreamImpl;
}  // namespace detail

class Stream {
 public:
  using executor_type = net::any_io_executor;

  Stream() = default;
  explicit Stream(std::shared_ptr<detail::StreamImpl> impl);

  executor_type get_executor() const;
  uint32_t ID() const;
  bool Valid() const { return impl_ != nullptr; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& bufs, Token&& token) {
    return net::async_initiate<Token, void(ErrorCode, size_t)>(
        [impl = impl_](auto handler, const MutableBufferSequence& b) {
          net::mutable_buffer first;
          for (auto it = net::buffer_sequence_begin(b); it != net::buffer_sequence_end(b); ++it)
            if (net::mutable_buffer m(*it); m.size() > 0) {
              first = m;
              break;
            }
          startRead(impl, first, IOHandler(std::move(handler)));
        },
        token, bufs);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& bufs, Token&& token) {
    return net::async_initiate<Token, void(ErrorCode, size_t)>(
        [impl = impl_](auto handler, const ConstBufferSequence& b) {
          std::vector<net::const_buffer> v;
          for (auto it = net::buffer_sequence_begin(b); it != net::buffer_sequence_end(b); ++it)
            if (net::const_buffer c(*it); c.size() > 0) v.push_back(c);
          startWrite(impl, std::move(v), IOHandler(std::move(handler)));
        },
        token, bufs);
  }

  // A pending or later read or write fails with net::error::timed_out once the time
  // passes, and the stream is reset.
  void expires_after(std::chrono::steady_clock::duration d);
  void expires_never();
  // Half-close: our side sends no more (FIN).
  void CloseWrite();
  // Done with the stream: FIN, further data dropped; reset when the peer does not
  // finish within the close time-out.
  void Close();
  // Abort at once (RST).
  void Reset();

 private:
  static void startRead(const std::shared_ptr<detail::StreamImpl>& impl, net::mutable_buffer buf,
                        IOHandler h);
  static void startWrite(const std::shared_ptr<detail::StreamImpl>& impl,
                         std::vector<net::const_buffer> bufs, IOHandler h);
  std::shared_ptr<detail::StreamImpl> impl_;
};

class Session {
 public:
  // Starts reading and the keep-alive; the session ends when the transport fails, the
  // peer goes away, a protocol rule is broken or Close is called.
  static std::shared_ptr<Session> Start(net::any_io_executor ex, std::unique_ptr<Transport> t,
                                        Options opt);
  ~Session();

  // The next stream the peer opened (accepting role); fails once the session ended.
  void AsyncAccept(std::function<void(ErrorCode, Stream)> done);
  // Opens a stream and waits for its acknowledgement (opening role).
  void AsyncOpen(std::function<void(ErrorCode, Stream)> done);
  // Sends a ping; done once its answer arrives (or the session ends).
  void AsyncPing(std::function<void(ErrorCode)> done);
  // Go-away "normal", then closes. From any thread.
  void Close();
  // Called once on the executor when the session has ended, with why (empty: closed by
  // us or a normal go-away). Called at once when it has ended already.
  void OnEnd(std::function<void(kel::Err)> fn);
  bool Ended() const;
  net::any_io_executor Executor() const;

  // Test seam and fuzzing: feeds bytes as if read from the transport.
  void FeedForTest(const char* p, size_t n);

 private:
  explicit Session(std::shared_ptr<detail::SessionImpl> impl);
  std::shared_ptr<detail::SessionImpl> impl_;
};

}  // namespace kel::platform::mux
