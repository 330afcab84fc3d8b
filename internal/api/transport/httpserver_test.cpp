// The socket layer through real sockets on 127.0.0.1: keep-alive, limits, time-outs,
// streamed answers, faults, WebSocket upgrades (against Beast's own client), TLS and
// shut-down.
#include "internal/api/transport/httpserver.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "internal/api/middleware.hpp"
#include "internal/api/respond.hpp"
#include "internal/api/servecontent.hpp"
#include "internal/api/testing/client.hpp"
#include "internal/api/transport/anystream.hpp"
#include "internal/api/transport/websocket.hpp"
#include "internal/core/supervise.hpp"
#include "internal/core/testing/ports.hpp"
#include "internal/selfcert/selfcert.hpp"

namespace kel::api {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using testing::ClientResponse;
using testing::Fetch;
using testing::RequestSpec;
using testing::TestClient;
using namespace std::chrono_literals;

// A started server on a free loopback port, shut down at the end of the test.
struct Running {
  HTTPServer srv;
  std::string addr;
  Running(Handler h, HTTPServerOptions opt = {}, const TLSConfig* tls = nullptr)
      : srv(std::move(opt)) {
    Result<std::string> a = srv.Listen("127.0.0.1:0", std::move(h), tls);
    EXPECT_TRUE(a) << a.err().Text();
    addr = a ? *a : "";
    EXPECT_FALSE(srv.Start());
  }
  ~Running() {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 5s);
    (void)srv.Shutdown(ctx);
    cancel();
  }
};

// Answers what it was given.
void echo(Response& w, Request& r) {
  std::string out = r.method + " " + r.path + " q=" + r.rawQuery +
                    " len=" + std::to_string(r.contentLength) + " tls=" + (r.tls ? "1" : "0") +
                    " ip=" + std::string(SplitHost(r.remoteAddr)) + " host=" + r.host +
                    " body=" + r.body;
  w.Header().Set("Content-Type", "text/plain");
  w.Write(out);
}

TEST(HTTPServer, KeepAliveAndRequestFields) {
  Running s(echo);
  TestClient c(s.addr);
  ASSERT_TRUE(c.Connected());
  Result<ClientResponse> a = c.Do({"GET", "/a%20b/c?x=1&y=%20"});
  ASSERT_TRUE(a) << a.err().Text();
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "GET /a b/c q=x=1&y=%20 len=0 tls=0 ip=127.0.0.1 host=" + s.addr + " body=");
  EXPECT_TRUE(a->keepAlive);
  EXPECT_FALSE(a->header.Get("Date").empty());

  Result<ClientResponse> b = c.Do({"POST", "/p", {}, "hello"});
  ASSERT_TRUE(b) << b.err().Text();
  EXPECT_EQ(b->body, "POST /p q= len=5 tls=0 ip=127.0.0.1 host=" + s.addr + " body=hello");

  // A chunked body arrives whole, with an unknown length.
  ASSERT_FALSE(
      c.Send("PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
             "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  Result<ClientResponse> ch = c.Read();
  ASSERT_TRUE(ch) << ch.err().Text();
  EXPECT_EQ(ch->body, "PUT /c q= len=-1 tls=0 ip=127.0.0.1 host=h body=abcde");

  // A client that waits for 100 Continue gets it before sending the body.
  ASSERT_FALSE(
      c.Send("POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  Result<ClientResponse> cont = c.Read();
  ASSERT_TRUE(cont) << cont.err().Text();
  EXPECT_EQ(cont->status, 100);
  ASSERT_FALSE(c.Send("wxyz"));
  Result<ClientResponse> e = c.Read();
  ASSERT_TRUE(e) << e.err().Text();
  EXPECT_EQ(e->body, "POST /e q= len=4 tls=0 ip=127.0.0.1 host=h body=wxyz");

  Result<ClientResponse> last = c.Do({"GET", "/last", {{"Connection", "close"}}});
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->keepAlive);
  EXPECT_TRUE(c.ServerClosed(2s));

  // HTTP/1.0 without keep-alive ends after one answer.
  TestClient old(s.addr);
  ASSERT_FALSE(old.Send("GET /old HTTP/1.0\r\n\r\n"));
  Result<ClientResponse> o = old.Read();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->status, 200);
  EXPECT_TRUE(old.ServerClosed(2s));
}

TEST(HTTPServer, MalformedAndOversizedRequests) {
  HTTPServerOptions opt;
  opt.maxHeaderBytes = 1024;
  opt.maxBodyBytes = 1000;
  Running s(echo, opt);
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"body over the limit", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1001\r\n\r\n", 413},
      {"chunked body over the limit",
       "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" +
           std::string(1001, 'a') + "\r\n0\r\n\r\n",
       413},
      {"header too large",
       "GET /x HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", 431},
      {"not HTTP", "GARBAGE\r\n\r\n", 400},
      {"bad escape in the path", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"target without a slash", "GET a/b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"conflicting lengths",
       "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
  };
  for (const auto& c : cases) {
    TestClient cl(s.addr);
    ASSERT_TRUE(cl.Connected());
    ASSERT_FALSE(cl.Send(c.bytes)) << c.name;
    Result<ClientResponse> r = cl.Read();
    ASSERT_TRUE(r) << c.name << ": " << r.err().Text();
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_TRUE(cl.ServerClosed(2s)) << c.name;
  }
  // Just within the limit is served.
  Result<ClientResponse> ok = Fetch(s.addr, {"POST", "/x", {}, std::string(1000, 'b')});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

// A route's own limit is decided from the header, before the body: the answer to a body
// over it comes with none of the body sent, and no 100 Continue is given for it.
TEST(HTTPServer, BodyLimitByRoute) {
  auto chunked = [](const std::string& target, size_t n) {
    std::ostringstream hex;
    hex << std::hex << n;
    return "POST " + target + " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
           hex.str() + "\r\n" + std::string(n, 'c') + "\r\n0\r\n\r\n";
  };
  auto sized = [](const std::string& method, const std::string& target, size_t n, bool withBody,
                  const std::string& extra = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: h\r\n" + extra +
           "Content-Length: " + std::to_string(n) + "\r\n\r\n" +
           (withBody ? std::string(n, 'b') : "");
  };
  struct Case {
    const char* name;
    std::string bytes;
    int status;        // with a plain 413
    std::string seen;  // what the handler saw when it answers the refusal itself
  } cases[] = {
      {"within the route's limit", sized("POST", "/b%69g", 3000, true), 200, "big 3000 3000 0"},
      {"chunked within it", chunked("/big", 3000), 200, "big -1 3000 0"},
      {"over it", sized("POST", "/big", 5001, false), 413, "big 5001 0 1"},
      {"chunked over it", chunked("/big", 5001), 413, "big -1 0 1"},
      {"another method has the default", sized("PUT", "/big", 1001, false), 413, "big 1001 0 1"},
      {"other paths have the default", chunked("/x", 1001), 413, "x -1 0 1"},
      {"no 100 Continue over the limit",
       sized("POST", "/x", 1001, false, "Expect: 100-continue\r\n"), 413, "x 1001 0 1"},
  };
  HTTPServerOptions opt;
  opt.maxBodyBytes = 1000;
  opt.bodyLimit = [](std::string_view method, std::string_view path) -> uint64_t {
    return method == "POST" && path == "/big" ? 5000 : 1000;
  };
  Handler seen = [](Response& w, Request& r) {
    w.Write(r.path.substr(1) + " " + std::to_string(r.contentLength) + " " +
            std::to_string(r.body.size()) + " " + (r.bodyTooLarge ? "1" : "0"));
  };
  for (bool toHandler : {false, true}) {
    opt.tooLargeToHandler = toHandler;
    Running s(seen, opt);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (toHandler ? ", handler answers" : ", plain 413"));
      TestClient cl(s.addr);
      ASSERT_FALSE(cl.Send(c.bytes));
      Result<ClientResponse> r = cl.Read();
      ASSERT_TRUE(r) << r.err().Text();
      bool refused = c.status == 413;
      EXPECT_EQ(r->status, toHandler ? 200 : c.status);
      if (toHandler || !refused) {
        EXPECT_EQ(r->body, c.seen);
      }
      // The rest of a refused body is never read: the connection ends after the answer.
      if (refused) {
        EXPECT_TRUE(cl.ServerClosed(5s));
      } else {
        EXPECT_TRUE(r->keepAlive);
      }
    }
  }
}

TEST(HTTPServer, HeaderAndIdleTimeouts) {
  HTTPServerOptions opt;
  opt.readHeaderTimeout = 200ms;
  opt.idleTimeout = 400ms;
  Running s(echo, opt);

  // A header that never ends.
  TestClient partial(s.addr);
  ASSERT_FALSE(partial.Send("GET / HTTP/1.1\r\nHost: h\r\n"));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(partial.ServerClosed(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  // A kept-alive connection is closed after the idle time, not the header time.
  TestClient idle(s.addr);
  ASSERT_TRUE(idle.Do({"GET", "/"}));
  std::this_thread::sleep_for(250ms);
  Result<ClientResponse> second = idle.Do({"GET", "/again"});
  ASSERT_TRUE(second) << "closed before the idle time-out";
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.ServerClosed(3s));
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GT(waited, 300ms);
  EXPECT_LT(waited, 2s);
}

TEST(HTTPServer, AnswersAsHandlersLeaveThem) {
  Running s([](Response& w, Request& r) {
    if (r.path == "/empty") return w.WriteHeader(204);
    if (r.path == "/sniff") return w.Write("<!DOCTYPE html><p>x</p>");
    if (r.path == "/stream") {
      w.Header().Set("Content-Type", "text/csv");
      for (const char* part : {"a,b\n", "1,2\n"}) {
        w.Write(part);
        if (kel::Err err = w.Flush()) return;
      }
      return w.Write("3,4\n");
    }
    // More than a socket takes at once: the rest goes out after the first part.
    if (r.path == "/big") return w.Write(std::string(8 << 20, 'z') + "end");
    w.Header().Set("Content-Type", "text/plain");
    w.Write("twelve bytes");
  });
  TestClient c(s.addr);
  Result<ClientResponse> head = c.Do({"HEAD", "/"});
  ASSERT_TRUE(head) << head.err().Text();
  EXPECT_EQ(head->header.Get("Content-Length"), "12");
  EXPECT_EQ(head->body, "");
  Result<ClientResponse> empty = c.Do({"GET", "/empty"});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 204);
  EXPECT_FALSE(empty->header.Has("Content-Length"));
  Result<ClientResponse> sniff = c.Do({"GET", "/sniff"});
  ASSERT_TRUE(sniff);
  EXPECT_EQ(sniff->header.Get("Content-Type"), "text/html; charset=utf-8");
  Result<ClientResponse> stream = c.Do({"GET", "/stream"});
  ASSERT_TRUE(stream) << stream.err().Text();
  EXPECT_EQ(stream->header.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(stream->header.Get("Content-Type"), "text/csv");
  EXPECT_EQ(stream->body, "a,b\n1,2\n3,4\n");
  Result<ClientResponse> after = c.Do({"GET", "/"});  // the connection is still good
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "twelve bytes");
  Result<ClientResponse> big = c.Do({"GET", "/big"});
  ASSERT_TRUE(big) << big.err().Text();
  ASSERT_EQ(big->body.size(), (8u << 20) + 3);
  EXPECT_EQ(big->body.substr(big->body.size() - 4), "zend");
  EXPECT_EQ(big->header.Get("Content-Length"), std::to_string((8 << 20) + 3));
  Result<ClientResponse> next = c.Do({"GET", "/"});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "twelve bytes");
}

// Content served without its body for a HEAD (files, downloads, the client's assets): the
// HEAD answer carries the length the GET sends, over the same kept-alive connection.
TEST(HTTPServer, HeadCarriesTheLengthOfTheGet) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("kel-head-" + std::to_string(::getpid()));
  const std::string bytes(254393, 'b');
  {
    std::ofstream f(file, std::ios::binary);
    f << bytes;
  }
  Running s([&](Response& w, Request& r) {
    if (r.path == "/file") {
      if (kel::Err e = ServeFile(w, r, "application/octet-stream", file.string()))
        w.WriteHeader(500);
      return;
    }
    if (r.path == "/bogus") {  // a length that is no number is not passed on
      w.Header().Set("Content-Length", "12x");
      return w.WriteHeader(200);
    }
    ServeContent(w, r, "text/javascript", "console.log(1);\n");
  });
  TestClient c(s.addr);
  const struct {
    const char* path;
    RequestSpec::HeaderList headers;
    int status;
    std::string length;
  } cases[] = {
      {"/file", {}, 200, "254393"},
      {"/file", {{"Range", "bytes=100-"}}, 206, "254293"},
      {"/file", {{"Range", "bytes=999999-"}}, 416, "33"},
      {"/assets/index-abc.js", {}, 200, "16"},
      {"/assets/index-abc.js", {{"Range", "bytes=-4"}}, 206, "4"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(std::string(cs.path) + (cs.headers.empty() ? "" : " " + cs.headers[0].second));
    Result<ClientResponse> get = c.Do({"GET", cs.path, cs.headers});
    ASSERT_TRUE(get) << get.err().Text();
    Result<ClientResponse> head = c.Do({"HEAD", cs.path, cs.headers});
    ASSERT_TRUE(head) << head.err().Text();
    EXPECT_EQ(get->status, cs.status);
    EXPECT_EQ(head->status, cs.status);
    EXPECT_EQ(get->header.Get("Content-Length"), cs.length);
    EXPECT_EQ(head->header.Get("Content-Length"), cs.length);
    EXPECT_EQ(get->body.size(), std::stoul(cs.length));
    EXPECT_EQ(head->body, "");
  }
  Result<ClientResponse> bogus = c.Do({"HEAD", "/bogus"});
  ASSERT_TRUE(bogus) << bogus.err().Text();
  EXPECT_EQ(bogus->header.Get("Content-Length"), "0");
  Result<ClientResponse> after = c.Do({"GET", "/file"});  // nothing was left on the wire
  ASSERT_TRUE(after) << after.err().Text();
  EXPECT_EQ(after->body, bytes);
  std::filesystem::remove(file);
}

// Streamed answers one after another on one connection (a browser reuses it for a
// second download): each has its own status line and header; a HEAD gets the header
// alone, so the next answer is not read from its body.
TEST(HTTPServer, StreamedAnswersOnOneConnection) {
  Running s([](Response& w, Request& r) {
    w.Header().Set("Content-Type", "text/csv");
    w.Header().Set("Content-Length", "999");  // a streamed answer's framing is chunked
    if (r.path == "/part") {
      w.Header().Set("Content-Range", "bytes 0-3/10");
      w.WriteHeader(206);
    }
    w.Header().Set("Content-Disposition", "attachment; filename=\"" + r.path.substr(1) + ".csv\"");
    for (const char* part : {"a,b\n", "1,2\n"}) {
      w.Write(part);
      if (kel::Err err = w.Flush()) return;
    }
  });
  TestClient c(s.addr);
  const struct {
    const char* method;
    const char* path;
    int status;
    const char* body;
  } steps[] = {
      {"GET", "/one", 200, "a,b\n1,2\n"},   {"GET", "/two", 200, "a,b\n1,2\n"},
      {"GET", "/part", 206, "a,b\n1,2\n"},  {"HEAD", "/head", 200, ""},
      {"GET", "/three", 200, "a,b\n1,2\n"},
  };
  for (const auto& st : steps) {
    Result<ClientResponse> a = c.Do({st.method, st.path});
    ASSERT_TRUE(a) << st.path << ": " << a.err().Text();
    EXPECT_EQ(a->status, st.status) << st.path;
    EXPECT_EQ(a->body, st.body) << st.path;
    EXPECT_EQ(a->header.Get("Transfer-Encoding"), "chunked") << st.path;
    EXPECT_FALSE(a->header.Has("Content-Length")) << st.path;
    EXPECT_EQ(a->header.Get("Content-Disposition"),
              std::string("attachment; filename=\"") + (st.path + 1) + ".csv\"")
        << st.path;
  }
}

// The raw bytes the server sends until it closes the connection.
std::string rawExchange(const std::string& addr, const std::string& request) {
  net::io_context ioc;
  tcp::socket sock(ioc);
  beast::error_code ec;
  size_t colon = addr.rfind(':');
  sock.connect({net::ip::make_address(addr.substr(0, colon)),
                static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))},
               ec);
  if (ec) return "connect: " + ec.message();
  struct timeval tv {
    5, 0
  };
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  net::write(sock, net::buffer(request), ec);
  std::string out;
  char buf[4096];
  while (!ec) {
    size_t n = sock.read_some(net::buffer(buf), ec);
    out.append(buf, n);
  }
  return out;
}

// What Beast's own serializer makes of an answer, as the server sent it before it
// laid out headers itself.
std::string beastWire(unsigned version, int status, const Headers& fields, std::string body,
                      bool head, bool keepAlive) {
  http::response<http::string_body> res;
  res.result(static_cast<unsigned>(status));
  res.version(version);
  for (const auto& [k, v] : fields.Fields())
    if (!EqualFold(k, "Content-Length") && !EqualFold(k, "Transfer-Encoding") &&
        !EqualFold(k, "Connection"))
      res.insert(k, v);
  bool noBody = status == 204 || status == 304 || status < 200;
  if (noBody) body.clear();
  if (!body.empty() && res.find(http::field::content_type) == res.end())
    res.set(http::field::content_type, DetectContentType(body));
  size_t n = body.size();
  if (!head) res.body() = body;
  if (!noBody) res.content_length(n);
  res.keep_alive(keepAlive);
  std::ostringstream os;
  os << res;
  return os.str();
}

TEST(HTTPServer, AnswersOnTheWireMatchBeast) {
  // Fixed Date so that the bytes compare; repeated names, framing fields the server
  // replaces, blanks around values.
  auto fields = [](Headers& h) {
    h.Set("Date", "Mon, 01 Jan 2024 00:00:00 GMT");
    h.Add("X-A", "1");
    h.Add("Set-Cookie", "a=1");
    h.Add("x-a", " 2\t");
    h.Add("Content-Length", "999");
    h.Add("Connection", "keep-alive");
    h.Add("Transfer-Encoding", "chunked");
    h.Add("Set-Cookie", "b=2");
    h.Add("X-Empty", "");
  };
  Running s([&](Response& w, Request& r) {
    fields(w.Header());
    if (r.path == "/204") return w.WriteHeader(204);
    if (r.path == "/599") w.WriteHeader(599);
    if (r.path == "/typed") w.Header().Set("Content-Type", "text/csv");
    w.Write(r.path == "/html" ? "<html><p>x</p>" : "a,b\n");
  });
  Headers h;
  fields(h);
  Headers typed = h;
  typed.Set("Content-Type", "text/csv");
  struct Case {
    const char* name;
    std::string request;
    std::string want;
  } cases[] = {
      {"plain, closing", "GET /plain HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       beastWire(11, 200, h, "a,b\n", false, false)},
      {"sniffed type, then kept alive and closed",
       "GET /html HTTP/1.1\r\nHost: h\r\n\r\nGET /typed HTTP/1.1\r\nHost: h\r\nConnection: "
       "close\r\n\r\n",
       beastWire(11, 200, h, "<html><p>x</p>", false, true) +
           beastWire(11, 200, typed, "a,b\n", false, false)},
      {"no content", "GET /204 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       beastWire(11, 204, h, "", false, false)},
      {"unknown status", "GET /599 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       beastWire(11, 599, h, "a,b\n", false, false)},
      {"HEAD", "HEAD /plain HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       beastWire(11, 200, h, "a,b\n", true, false)},
      {"HTTP/1.0 kept alive, then closed",
       "GET /plain HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /plain HTTP/1.0\r\n\r\n",
       beastWire(10, 200, h, "a,b\n", false, true) + beastWire(10, 200, h, "a,b\n", false, false)},
  };
  for (const auto& c : cases) EXPECT_EQ(rawExchange(s.addr, c.request), c.want) << c.name;
}

// Handlers that block (a slow database) hold their workers only: other connections'
// requests are still answered, with and without spinning workers.
TEST(HTTPServer, BlockedHandlersDoNotStallOthers) {
  for (auto spin : {std::chrono::microseconds(0), HTTPServerOptions().spin}) {
    HTTPServerOptions opt;
    opt.workers = 3;
    opt.spin = spin;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> blocked{0};
    Running s(
        [&](Response& w, Request& r) {
          if (r.path == "/block") {
            ++blocked;
            released.wait();
          }
          w.Write("ok");
        },
        opt);
    std::vector<std::unique_ptr<TestClient>> slow;
    for (int i = 0; i < 2; ++i) {
      slow.push_back(std::make_unique<TestClient>(s.addr));
      ASSERT_FALSE(slow.back()->Send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n"));
    }
    for (int i = 0; i < 500 && blocked < 2; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(blocked, 2);
    // One worker is left; a stream of requests on other connections gets through it.
    for (int i = 0; i < 20; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      Result<ClientResponse> r = Fetch(s.addr, {"GET", "/"});
      ASSERT_TRUE(r) << "spin " << spin.count() << ": " << r.err().Text();
      EXPECT_EQ(r->body, "ok");
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    }
    release.set_value();
    for (auto& c : slow) {
      Result<ClientResponse> r = c->Read();
      ASSERT_TRUE(r) << r.err().Text();
      EXPECT_EQ(r->body, "ok");
    }
  }
}

// A peer that leaves while its handler runs cancels the request's context; bytes of a
// pipelined request are kept for the next request, not taken for a leave.
TEST(HTTPServer, PeerLeavingCancelsTheRequest) {
  std::promise<void> started;
  std::promise<bool> cancelled;
  std::atomic<int> calls{0};
  Running s([&](Response& w, Request& r) {
    if (r.path == "/wait") {
      started.set_value();
      cancelled.set_value(r.ctx.WaitFor(10s));
      return;
    }
    // The next request may be in the socket while this one runs: no leave.
    if (r.path == "/slow") {
      EXPECT_FALSE(r.ctx.Done());
    }
    ++calls;
    w.Write("ok");
  });
  {
    TestClient c(s.addr);
    ASSERT_FALSE(c.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
    started.get_future().wait();
  }  // closed
  auto f = cancelled.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());

  TestClient p(s.addr);
  ASSERT_FALSE(
      p.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\nGET /next HTTP/1.1\r\nHost: h\r\n\r\n"));
  for (int i = 0; i < 2; ++i) {
    Result<ClientResponse> r = p.Read();
    ASSERT_TRUE(r) << r.err().Text();
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_EQ(calls, 2);
}

TEST(HTTPServer, FaultsDoNotStopTheServer) {
  Running s([](Response& w, Request& r) {
    if (r.path == "/throw") throw std::runtime_error("bug");
    if (r.path == "/abort") throw AbortHandler{};
    w.Write("fine");
  });
  uint64_t before = core::Panics();
  Result<ClientResponse> t = Fetch(s.addr, {"GET", "/throw"});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->status, 500);
  EXPECT_EQ(core::Panics(), before + 1);
  TestClient ab(s.addr);
  ASSERT_FALSE(ab.Send("GET /abort HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_FALSE(ab.Read()) << "dropped without an answer";
  Result<ClientResponse> fine = Fetch(s.addr, {"GET", "/"});
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->body, "fine");
}

TEST(HTTPServer, ConnectionLimit) {
  HTTPServerOptions opt;
  opt.maxConnections = 2;
  Running s(echo, opt);
  TestClient a(s.addr), b(s.addr);
  ASSERT_TRUE(a.Do({"GET", "/"}));
  ASSERT_TRUE(b.Do({"GET", "/"}));
  TestClient c(s.addr);
  EXPECT_TRUE(c.ServerClosed(2s));
  EXPECT_EQ(s.srv.Connections(), 2u);
}

TEST(HTTPServer, ListenErrors) {
  HTTPServer srv;
  Result<std::string> first = srv.Listen("127.0.0.1:0", echo);
  ASSERT_TRUE(first);
  HTTPServer other;
  Result<std::string> taken = other.Listen(*first, echo);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.err().Text().rfind("listen on " + *first, 0), 0u) << taken.err().Text();
  EXPECT_FALSE(other.Listen("127.0.0.1", echo));
  EXPECT_FALSE(other.Listen("127.0.0.1:99999", echo));
  Result<std::string> any = other.Listen(":0", echo);
  ASSERT_TRUE(any) << any.err().Text();
}

// --- Connections kept by the worker that answered them --------------------------

// Every kind of request that follows an answer on a kept-alive connection, read by the
// worker that keeps the connection (a long wait, so that it always does) or by the I/O
// thread, with the same answers: requests split across packets, bodies, 100 Continue,
// HEAD, streamed answers, pipelined requests in order, and the refusals that end a
// connection.
TEST(HTTPServer, KeptConnectionsServeEveryKindOfRequest) {
  Handler h = [](Response& w, Request& r) {
    if (r.path == "/stream") {
      for (const char* part : {"s1,", "s2"}) {
        w.Write(part);
        if (kel::Err err = w.Flush()) return;
      }
      return;
    }
    echo(w, r);
  };
  auto get = [](const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n"; };
  auto post = [](const std::string& path, const std::string& body) {
    return "POST " + path +
           " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  auto seen = [](const std::string& method, const std::string& path, int len,
                 const std::string& body) {
    return method + " " + path + " q= len=" + std::to_string(len) +
           " tls=0 ip=127.0.0.1 host=h body=" + body;
  };
  struct Answer {
    int status;
    std::string body;
  };
  struct Step {
    const char* name;
    std::vector<std::string> sends;  // written with a pause between them
    std::vector<Answer> answers;
  };
  const std::string big(20000, 'x');  // more than the worker reads at once
  const Step steps[] = {
      {"plain", {get("/a")}, {{200, seen("GET", "/a", 0, "")}}},
      {"a body", {post("/b", "hello")}, {{200, seen("POST", "/b", 5, "hello")}}},
      {"header in two packets",
       {"GET /c HTTP/1.1\r\nHo", "st: h\r\n\r\n"},
       {{200, seen("GET", "/c", 0, "")}}},
      {"body in two packets",
       {"POST /d HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\nabc", "def"},
       {{200, seen("POST", "/d", 6, "abcdef")}}},
      {"a body larger than one read",
       {post("/big", big)},
       {{200, seen("POST", "/big", 20000, big)}}},
      {"chunked",
       {"PUT /e HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
       {{200, seen("PUT", "/e", -1, "abc")}}},
      {"100 Continue",
       {"POST /f HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n", "ok"},
       {{100, ""}, {200, seen("POST", "/f", 2, "ok")}}},
      {"streamed", {get("/stream")}, {{200, "s1,s2"}}},
      {"pipelined, answered in order",
       {get("/p1") + post("/p2", "two") + get("/p3")},
       {{200, seen("GET", "/p1", 0, "")},
        {200, seen("POST", "/p2", 3, "two")},
        {200, seen("GET", "/p3", 0, "")}}},
  };
  // The last request of a connection: refused, and the connection closes.
  const struct {
    const char* name;
    std::string bytes;
    int status;
  } endings[] = {
      {"body over the limit", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1001\r\n\r\n", 413},
      {"chunked body over the limit",
       "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3e9\r\n" +
           std::string(1001, 'a') + "\r\n0\r\n\r\n",
       413},
      {"header too large",
       "GET /x HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", 431},
      {"not HTTP", "GARBAGE\r\n\r\n", 400},
      {"bad escape in the path", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
  };
  for (auto keep : {std::chrono::microseconds(0), std::chrono::microseconds(10s)}) {
    SCOPED_TRACE("worker keeps " + std::to_string(keep.count()) + " us");
    HTTPServerOptions opt;
    opt.workerKeeps = keep;
    opt.maxHeaderBytes = 1024;
    opt.maxBodyBytes = 30000;
    opt.bodyLimit = [](std::string_view, std::string_view path) -> uint64_t {
      return path == "/x" ? 1000 : 30000;
    };
    Running s(h, opt);
    TestClient c(s.addr);
    ASSERT_TRUE(c.Do({"GET", "/first"}));
    for (const auto& st : steps) {
      SCOPED_TRACE(st.name);
      for (size_t i = 0; i < st.sends.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(30ms);
        ASSERT_FALSE(c.Send(st.sends[i]));
        // 100 Continue comes before the body is sent.
        if (i == 0 && st.answers.front().status == 100) {
          Result<ClientResponse> r = c.Read();
          ASSERT_TRUE(r) << r.err().Text();
          EXPECT_EQ(r->status, 100);
        }
      }
      for (const auto& a : st.answers) {
        if (a.status == 100) continue;
        Result<ClientResponse> r = c.Read();
        ASSERT_TRUE(r) << r.err().Text();
        EXPECT_EQ(r->status, a.status);
        EXPECT_EQ(r->body, a.body);
        EXPECT_TRUE(r->keepAlive);
      }
    }
    Result<ClientResponse> head = c.Do({"HEAD", "/h"});
    ASSERT_TRUE(head) << head.err().Text();
    EXPECT_EQ(head->body, "");
    Result<ClientResponse> afterHead = c.Do({"GET", "/h"});
    ASSERT_TRUE(afterHead) << afterHead.err().Text();
    EXPECT_EQ(head->header.Get("Content-Length"),
              std::to_string(afterHead->body.size() + 1));  // "HEAD" for "GET"
    for (const auto& e : endings) {
      SCOPED_TRACE(e.name);
      TestClient cl(s.addr);
      ASSERT_TRUE(cl.Do({"GET", "/first"}));
      ASSERT_FALSE(cl.Send(e.bytes));
      Result<ClientResponse> r = cl.Read();
      ASSERT_TRUE(r) << r.err().Text();
      EXPECT_EQ(r->status, e.status);
      EXPECT_TRUE(cl.ServerClosed(5s));
    }
  }
}

// A worker that waits for its connection's next request is called back when another
// connection's request finds no free worker, and a handler that blocks on a kept
// connection holds only its worker.
TEST(HTTPServer, WorkersKeepingConnectionsComeBackForOthers) {
  for (auto spin : {std::chrono::microseconds(0), HTTPServerOptions().spin}) {
    SCOPED_TRACE("spin " + std::to_string(spin.count()));
    HTTPServerOptions opt;
    opt.workers = 2;
    opt.spin = spin;
    opt.workerKeeps = 30s;  // far longer than any wait below
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> entered;
    Running s(
        [&](Response& w, Request& r) {
          if (r.path == "/block") {
            entered.set_value();
            released.wait();
          }
          w.Write("ok " + r.path);
        },
        opt);
    TestClient a(s.addr), b(s.addr);
    ASSERT_TRUE(a.Do({"GET", "/a"}));
    ASSERT_TRUE(b.Do({"GET", "/b"}));
    // Both workers may now wait on a and b; a's next request blocks its worker.
    ASSERT_FALSE(a.Send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n"));
    entered.get_future().wait();
    for (int i = 0; i < 5; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      Result<ClientResponse> r = Fetch(s.addr, {"GET", "/other"});
      ASSERT_TRUE(r) << r.err().Text();
      EXPECT_EQ(r->body, "ok /other");
      Result<ClientResponse> rb = b.Do({"GET", "/b"});
      ASSERT_TRUE(rb) << rb.err().Text();
      EXPECT_EQ(rb->body, "ok /b");
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    }
    release.set_value();
    Result<ClientResponse> ra = a.Read();
    ASSERT_TRUE(ra) << ra.err().Text();
    EXPECT_EQ(ra->body, "ok /block");
  }
}

// A request read by the worker that keeps the connection is watched as one read by
// the I/O thread: the peer leaving cancels it. The idle time-out and shut-down still
// close a connection a worker waits on.
TEST(HTTPServer, KeptConnectionsAreWatchedAndClosedOnTime) {
  HTTPServerOptions opt;
  opt.workerKeeps = 30s;
  opt.idleTimeout = 1s;
  std::promise<void> started;
  std::promise<bool> cancelled;
  auto srv = std::make_unique<Running>(
      [&](Response& w, Request& r) {
        if (r.path == "/wait") {
          started.set_value();
          cancelled.set_value(r.ctx.WaitFor(10s));
          return;
        }
        w.Write("ok");
      },
      opt);
  {
    TestClient c(srv->addr);
    ASSERT_TRUE(c.Do({"GET", "/"}));
    ASSERT_FALSE(c.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
    started.get_future().wait();
  }  // closed
  auto f = cancelled.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());

  TestClient idle(srv->addr);
  ASSERT_TRUE(idle.Do({"GET", "/"}));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.ServerClosed(5s));
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GT(waited, 800ms);
  EXPECT_LT(waited, 1800ms) << "the worker's wait counts as idle time";

  opt.idleTimeout = 60s;
  srv = std::make_unique<Running>([](Response& w, Request&) { w.Write("ok"); }, opt);
  TestClient kept(srv->addr);
  ASSERT_TRUE(kept.Do({"GET", "/"}));
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 10s);
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(srv->srv.Shutdown(ctx));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(kept.ServerClosed(2s));
  cancel();
}

// --- Shut-down -------------------------------------------------------------------

TEST(HTTPServer, ShutdownLetsRunningRequestsFinish) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> sawCancel{false};
  auto srv = std::make_unique<Running>([&](Response& w, Request& r) {
    if (r.path == "/slow") {
      entered.set_value();
      released.wait();
    }
    w.Write("done");
  });
  TestClient idle(srv->addr);
  ASSERT_TRUE(idle.Do({"GET", "/"}));
  TestClient slow(srv->addr);
  ASSERT_FALSE(slow.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  entered.get_future().wait();

  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 5s);
  std::future<kel::Err> down =
      std::async(std::launch::async, [&] { return srv->srv.Shutdown(ctx); });
  EXPECT_TRUE(idle.ServerClosed(2s)) << "idle connections close at once";
  EXPECT_EQ(down.wait_for(200ms), std::future_status::timeout) << "waits for the running request";
  release.set_value();
  Result<ClientResponse> r = slow.Read();
  ASSERT_TRUE(r) << r.err().Text();
  EXPECT_EQ(r->body, "done");
  EXPECT_FALSE(r->keepAlive);
  EXPECT_FALSE(down.get());
  EXPECT_TRUE(srv->srv.BaseContext().Done());
  EXPECT_FALSE(TestClient(srv->addr).Connected()) << "no longer listening";
  cancel();

  // A handler that outlives the deadline: Shutdown reports it and cancels the base
  // context, which ends the handler.
  entered = std::promise<void>();
  srv = std::make_unique<Running>([&](Response& w, Request& r) {
    entered.set_value();
    r.ctx.WaitFor(10s);
    sawCancel = r.ctx.Done();
    w.Write("late");
  });
  TestClient stubborn(srv->addr);
  ASSERT_FALSE(stubborn.Send("GET /stubborn HTTP/1.1\r\nHost: h\r\n\r\n"));
  entered.get_future().wait();
  auto [short_, cancel2] = core::WithTimeout(core::Context::Background(), 200ms);
  auto t0 = std::chrono::steady_clock::now();
  kel::Err err = srv->srv.Shutdown(short_);
  EXPECT_TRUE(kel::Is(err, core::DeadlineExceeded())) << err.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(sawCancel);
  cancel2();
}

// --- WebSocket -------------------------------------------------------------------

struct WsClient {
  net::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  http::response<http::string_body> upgrade;
  beast::error_code Connect(const std::string& addr, const std::string& target = "/ws") {
    size_t colon = addr.rfind(':');
    tcp::resolver res(ioc);
    beast::error_code ec;
    auto eps = res.resolve(addr.substr(0, colon), addr.substr(colon + 1), ec);
    if (ec) return ec;
    net::connect(ws.next_layer(), eps, ec);
    if (ec) return ec;
    websocket::response_type resp;
    ws.handshake(resp, addr, target, ec);
    upgrade = http::response<http::string_body>(resp);
    return ec;
  }
  std::string Read(beast::error_code& ec) {
    beast::flat_buffer b;
    ws.read(b, ec);
    return beast::buffers_to_string(b.data());
  }
};

// Echoes text; "close" makes the server close with 1008, "ping" pings the client first,
// "quiet" makes the next read time out.
Handler wsEcho(std::atomic<int>* sessionsEnded) {
  return [sessionsEnded](Response& w, Request& r) {
    w.Header().Set("X-Test", "upgraded");
    WebSocketOptions opts;
    opts.readLimit = 65536;
    if (kel::Err err = w.AcceptWebSocket(r, opts, [sessionsEnded](WebSocket& ws) {
          core::Duration timeout(0);
          while (true) {
            Result<WsMessage> m = ws.Read(core::Context::Background(), timeout);
            if (!m) break;
            if (m->data == "close") {
              ws.Close(1008, "signed out");
              continue;  // the read that follows sees the peer's answer
            }
            if (m->data == "ping") {
              // The pong is seen by the reader, so the ping waits on another thread.
              std::thread([&ws] {
                ws.WriteText(ws.Ping(2s) ? "no pong" : "pong seen", 2s);
              }).detach();
              continue;
            }
            if (m->data == "quiet") {
              timeout = std::chrono::milliseconds(200);
              continue;
            }
            ws.WriteText(m->data, 2s);
          }
          ++*sessionsEnded;
        })) {
      writeError(w, "UPGRADE_REQUIRED", err.Text());
    }
  };
}

TEST(WebSocket, EchoCloseAndLimits) {
  std::atomic<int> ended{0};
  Running s(wsEcho(&ended));

  WsClient c;
  ASSERT_FALSE(c.Connect(s.addr));
  EXPECT_EQ(c.upgrade[http::field::upgrade], "websocket");
  EXPECT_EQ(c.upgrade["X-Test"], "upgraded");
  beast::error_code ec;
  c.ws.write(net::buffer(std::string("hello")), ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(c.Read(ec), "hello");
  std::string big(60000, 'x');
  c.ws.write(net::buffer(big), ec);
  EXPECT_EQ(c.Read(ec), big);

  // The client answers the server's ping while it reads.
  c.ws.write(net::buffer(std::string("ping")), ec);
  EXPECT_EQ(c.Read(ec), "pong seen");

  // The server's closing handshake carries its status and reason.
  c.ws.write(net::buffer(std::string("close")), ec);
  c.Read(ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(c.ws.reason().code, 1008);
  EXPECT_EQ(std::string(c.ws.reason().reason.c_str()), "signed out");

  // A message over the read limit closes with 1009.
  WsClient big2;
  ASSERT_FALSE(big2.Connect(s.addr));
  big2.ws.write(net::buffer(std::string(70000, 'y')), ec);
  big2.Read(ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(big2.ws.reason().code, 1009);

  // A read time-out drops the socket without a closing handshake.
  WsClient quiet;
  ASSERT_FALSE(quiet.Connect(s.addr));
  quiet.ws.write(net::buffer(std::string("quiet")), ec);
  quiet.Read(ec);
  EXPECT_TRUE(ec && ec != websocket::error::closed) << ec.message();

  // The client's own close ends the session.
  WsClient polite;
  ASSERT_FALSE(polite.Connect(s.addr));
  polite.ws.close(websocket::close_code::normal, ec);
  EXPECT_FALSE(ec);
  for (int i = 0; i < 100 && ended < 4; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ended, 4);

  // A plain request to the same handler is refused by it.
  Result<ClientResponse> plain = Fetch(s.addr, {"GET", "/ws"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 426);
}

std::string frameBytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// A raw connection after the upgrade: what a client sends is not shaped by a client
// library. The upgrade answer is read up to its blank line.
int rawUpgrade(const std::string& addr) {
  int fd = kel::testing::DialLoopback(std::stoi(addr.substr(addr.rfind(':') + 1)), 2);
  if (fd < 0) return -1;
  std::string req =
      "GET /ws HTTP/1.1\r\nHost: " + addr +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  std::string got;
  char c;
  if (kel::testing::SendAll(fd, req)) {
    while (got.size() < 4096 && !got.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1)
      got.push_back(c);
  }
  if (!got.starts_with("HTTP/1.1 101")) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// RFC 6455 5.2 and 5.5: a frame head no endpoint may send fails the connection with
// 1002 (protocol error) at once, whatever the reader's time-out; a 64-bit length must
// have its most significant bit clear. Other connections go on.
TEST(WebSocket, MalformedFramesCloseWith1002AtOnce) {
  std::atomic<int> ended{0};
  Running s(wsEcho(&ended));
  WsClient other;
  ASSERT_FALSE(other.Connect(s.addr));

  const std::string mask = frameBytes({0x11, 0x22, 0x33, 0x44});
  struct Case {
    const char* name;
    std::string bytes;
    bool trickle = false;  // sent a byte at a time, so that each read holds a piece
  } cases[] = {
      {"64-bit length 2^63", frameBytes({0x81, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}) + mask + "abc"},
      {"2^63 after a message, a byte at a time",
       frameBytes({0x81, 0x81}) + mask + "a" + frameBytes({0x81, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 2}) +
           mask,
       true},
      {"64-bit length with every bit set",
       frameBytes({0x82, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}) + mask},
      {"continuation of length 2^63", frameBytes({0x01, 0x81}) + mask + "a" +
                                          frameBytes({0x80, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 1}) +
                                          mask},
      {"2^63 after a whole message", frameBytes({0x81, 0x82}) + mask + "ab" +
                                         frameBytes({0x81, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}) +
                                         mask},
      {"unmasked client frame", frameBytes({0x81, 0x02}) + "hi"},
      {"reserved bit set", frameBytes({0xC1, 0x80}) + mask},
      {"unknown opcode", frameBytes({0x83, 0x80}) + mask},
      {"16-bit length under 126", frameBytes({0x81, 0xFE, 0x00, 0x05}) + mask + "hello"},
      {"fragmented ping", frameBytes({0x09, 0x80}) + mask},
      {"continuation without a start", frameBytes({0x80, 0x80}) + mask},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int fd = rawUpgrade(s.addr);
    ASSERT_GE(fd, 0);
    auto t0 = std::chrono::steady_clock::now();
    if (tc.trickle) {
      for (char b : tc.bytes) {
        ASSERT_TRUE(kel::testing::SendAll(fd, std::string_view(&b, 1)));
        std::this_thread::sleep_for(2ms);
      }
      t0 = std::chrono::steady_clock::now();
    } else {
      ASSERT_TRUE(kel::testing::SendAll(fd, tc.bytes));
    }
    // Frames the server answered before the bad one (echoes) come first; the close
    // frame is the last thing on the wire.
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      got.append(buf, static_cast<size_t>(n));
    auto took = std::chrono::steady_clock::now() - t0;
    ::close(fd);
    EXPECT_LT(took, 1s);
    ASSERT_GE(got.size(), 4u);
    std::string close = got.substr(got.size() - 4);
    EXPECT_EQ(close, frameBytes({0x88, 0x02, 0x03, 0xEA}));  // close, status 1002
  }

  beast::error_code ec;
  other.ws.write(net::buffer(std::string("still here")), ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(other.Read(ec), "still here");
}

TEST(WebSocket, ShutdownClosesSessions) {
  std::atomic<int> ended{0};
  auto s = std::make_unique<Running>(wsEcho(&ended));
  WsClient c;
  ASSERT_FALSE(c.Connect(s->addr));
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 2s);
  EXPECT_FALSE(s->srv.Shutdown(ctx));
  cancel();
  EXPECT_EQ(ended, 1);
  beast::error_code ec;
  c.Read(ec);
  EXPECT_TRUE(ec);
}

// A session still winding down after its socket went (as the live channel waits for its
// running commands) is waited for: nothing of it runs on after Shutdown, even when the
// shut-down's own time is up.
TEST(WebSocket, ShutdownWaitsForSessionsWindingDown) {
  std::atomic<bool> ended{false};
  auto s = std::make_unique<Running>([&ended](Response& w, Request& r) {
    (void)w.AcceptWebSocket(r, {}, [&ended](WebSocket& ws) {
      while (ws.Read(core::Context::Background(), core::Duration(0))) {
      }
      std::this_thread::sleep_for(300ms);
      ended = true;
    });
  });
  WsClient c;
  ASSERT_FALSE(c.Connect(s->addr));
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 50ms);
  (void)s->srv.Shutdown(ctx);
  cancel();
  EXPECT_TRUE(ended);
}

// --- TLS -------------------------------------------------------------------------

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/kel_api_tls_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(HTTPServer, TLS) {
  TempDir dir;
  Result<selfcert::Ensured> cert = selfcert::Ensure(dir.path, selfcert::detail::NamesFrom("", {}),
                                                    std::chrono::system_clock::now());
  ASSERT_TRUE(cert) << cert.err().Text();
  TLSConfig tls{cert->cert.certPEM, cert->cert.keyPEM};
  EXPECT_FALSE(CheckTLS(tls));
  // Whole answers of any size, beside the echo.
  Running s(
      [](Response& w, Request& r) {
        if (r.path != "/big" && r.path != "/stream") return echo(w, r);
        w.Header().Set("Content-Type", "application/octet-stream");
        const size_t n = std::stoul(r.rawQuery);
        if (r.path == "/stream") {
          w.Write(std::string(n / 2, 'x'));
          (void)w.Flush();
          w.Write(std::string(n - n / 2, 'x'));
          return;
        }
        w.Write(std::string(n, 'x'));
      },
      {}, &tls);

  auto get = [&](ssl::context::method method, bool capAt11,
                 std::string target = "/secure") -> std::string {
    ssl::context ctx(method);
    ctx.set_verify_mode(ssl::verify_none);
    if (capAt11) SSL_CTX_set_max_proto_version(ctx.native_handle(), TLS1_1_VERSION);
    net::io_context ioc;
    beast::ssl_stream<beast::tcp_stream> stream(ioc, ctx);
    size_t colon = s.addr.rfind(':');
    tcp::resolver res(ioc);
    beast::error_code ec;
    beast::get_lowest_layer(stream).expires_after(5s);
    beast::get_lowest_layer(stream).connect(
        res.resolve(s.addr.substr(0, colon), s.addr.substr(colon + 1)), ec);
    if (ec) return "connect: " + ec.message();
    stream.handshake(ssl::stream_base::client, ec);
    if (ec) return "handshake failed";
    http::request<http::empty_body> req(http::verb::get, target, 11);
    req.set(http::field::host, "localhost");
    http::write(stream, req, ec);
    beast::flat_buffer buf;
    http::response<http::string_body> res2;
    http::read(stream, buf, res2, ec);
    if (ec) return "read: " + ec.message();
    return res2.body();
  };
  EXPECT_EQ(get(ssl::context::tls_client, false),
            "GET /secure q= len=0 tls=1 ip=127.0.0.1 host=localhost body=");
  EXPECT_EQ(get(ssl::context::tls_client, true), "handshake failed");
  // Answers over one TLS record, whole and streamed.
  for (const char* path : {"/big?", "/stream?"})
    for (size_t n : {16000u, 16385u, 20000u, 300000u, 1u << 20})
      EXPECT_EQ(get(ssl::context::tls_client, false, path + std::to_string(n)), std::string(n, 'x'))
          << path << n;

  // A plain listener's large answers go out in as many writes as the socket needs.
  {
    Running plainBig(
        [](Response& w, Request& r) { w.Write(std::string(std::stoul(r.rawQuery), 'p')); });
    for (size_t n : {20000u, 8u << 20}) {
      Result<ClientResponse> a = Fetch(plainBig.addr, {"GET", "/big?" + std::to_string(n)});
      ASSERT_TRUE(a) << a.err().Text();
      EXPECT_EQ(a->body.size(), n);
    }
  }

  // A WebSocket over TLS carries messages over one record both ways.
  {
    std::atomic<int> ended{0};
    Running ws(wsEcho(&ended), {}, &tls);
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_none);
    net::io_context ioc;
    websocket::stream<beast::ssl_stream<tcp::socket>> c(ioc, ctx);
    const size_t colon = ws.addr.rfind(':');
    tcp::resolver res(ioc);
    net::connect(beast::get_lowest_layer(c),
                 res.resolve(ws.addr.substr(0, colon), ws.addr.substr(colon + 1)));
    c.next_layer().handshake(ssl::stream_base::client);
    c.handshake(ws.addr, "/ws");
    for (size_t n : {5u, 16000u, 20000u, 60000u}) {
      const std::string msg(n, 'w');
      c.write(net::buffer(msg));
      beast::flat_buffer b;
      c.read(b);
      EXPECT_EQ(beast::buffers_to_string(b.data()), msg) << n;
    }
    // A close from the server: the closing handshake, then TLS's own shut-down, end the
    // session.
    c.write(net::buffer(std::string("close")));
    beast::flat_buffer b;
    beast::error_code ec;
    c.read(b, ec);
    EXPECT_EQ(ec, websocket::error::closed) << ec.message();
    EXPECT_EQ(c.reason().code, 1008);
    for (int i = 0; i < 500 && ended == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ended, 1);
  }

  // Plain HTTP to the TLS listener gets nowhere.
  TestClient plain(s.addr);
  ASSERT_FALSE(plain.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_FALSE(plain.Read());

  // Pairs that do not load or do not match are refused.
  Result<selfcert::detail::PEMPair> other = selfcert::detail::Generate(
      selfcert::detail::NamesFrom("", {}), std::chrono::system_clock::now());
  ASSERT_TRUE(other);
  EXPECT_TRUE(CheckTLS({cert->cert.certPEM, other->keyPEM}));
  EXPECT_TRUE(CheckTLS({"junk", cert->cert.keyPEM}));
  EXPECT_TRUE(LoadTLSFiles(dir.path + "/https-selfsigned.crt", dir.path + "/https-selfsigned.key"));
  EXPECT_FALSE(LoadTLSFiles(dir.path + "/missing.crt", dir.path + "/https-selfsigned.key"));
}

// A session that handed its HTTPS stream to a WebSocket may still be asked to stop by a
// shut-down, which posts to the stream's executor: the moved-from stream still has it.
TEST(HTTPServer, AMovedFromTLSStreamKeepsItsExecutor) {
  net::io_context ioc;
  ssl::context ctx(ssl::context::tls_server);
  AnyStream a = NewTLSStream(tcp::socket(ioc), ctx);
  AnyStream b = std::move(a);
  bool ran = false;
  net::post(a.get_executor(), [&] { ran = true; });
  ioc.run();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(a.get_executor() == b.get_executor());
  EXPECT_TRUE(b.IsTLS());
}

}  // namespace
}  // namespace kel::api
