// Fuzz entry point: bytes from the peer fed to an accepting session, whose streams are
// accepted and read, so the frame reader and the session's frame handling both run.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "internal/platform/mux/session.hpp"

namespace {

using namespace kel::platform::mux;

// Reads never complete until closed; writes complete at once.
class NullTransport final : public Transport {
 public:
  explicit NullTransport(net::any_io_executor ex) : ex_(std::move(ex)) {}
  void ReadSome(net::mutable_buffer, std::function<void(ErrorCode, size_t)> done) override {
    read_ = std::move(done);
  }
  void Write(net::const_buffer, std::function<void(ErrorCode)> done) override {
    net::post(ex_, [done = std::move(done)] { done({}); });
  }
  void Close() override {
    if (auto r = std::move(read_)) net::post(ex_, [r] { r(net::error::operation_aborted, 0); });
  }

 private:
  net::any_io_executor ex_;
  std::function<void(ErrorCode, size_t)> read_;
};

void acceptAll(const std::shared_ptr<Session>& s, std::shared_ptr<std::vector<char>> buf) {
  s->AsyncAccept([s, buf](ErrorCode ec, Stream st) {
    if (ec) return;
    auto read = std::make_shared<std::function<void()>>();
    *read = [st, buf, read]() mutable {
      st.async_read_some(net::buffer(*buf), [read](ErrorCode ec, size_t) {
        // The loop holds itself: a failed read ends it, or the stream and its session leak.
        if (ec)
          *read = nullptr;
        else
          (*read)();
      });
    };
    (*read)();
    acceptAll(s, buf);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  net::io_context ioc;
  Options opt;
  opt.keepAlive = false;
  opt.acceptBacklog = 8;
  auto s =
      Session::Start(ioc.get_executor(), std::make_unique<NullTransport>(ioc.get_executor()), opt);
  acceptAll(s, std::make_shared<std::vector<char>>(1000));
  ioc.poll();
  auto p = reinterpret_cast<const char*>(data);
  size_t half = size / 2;
  s->FeedForTest(p, half);
  ioc.poll();
  s->FeedForTest(p + half, size - half);
  ioc.poll();
  s->Close();
  s.reset();
  ioc.poll();
  ioc.run_for(std::chrono::milliseconds(0));
  return 0;
}
