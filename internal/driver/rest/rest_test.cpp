// The REST driver: settings and addresses, then reads, limits, redirects and refusals
// against a scripted HTTP and HTTPS server on loopback.
#include "internal/driver/rest/rest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/core/gofmt.hpp"
#include "internal/core/testing/ports.hpp"
#include "internal/core/testing/program.hpp"

namespace kel::driver::rest {
namespace {

using namespace std::chrono_literals;
// Sets no time limit of its own in these tests; get() adds the driver's timeout to it.
const core::Context bg;

// The endpoint is written last, so it wins over an "endpoint" entry in s.
MachineConfig config(std::string endpoint, std::map<std::string, std::string> s = {}) {
  MachineConfig c;
  c.Protocol = "rest";
  c.Settings = std::move(s);
  c.Settings["endpoint"] = std::move(endpoint);
  return c;
}

// Needs no server, as Parse and New judge the text alone. An empty err in a case means that the
// input must be accepted.
TEST(Settings, AddressesAndEndpoints) {
  struct Case {
    std::string in, err;
  } cases[] = {
      {"api/x#v",
       "\"api/x#v\" is not a REST address: use a path and a value, e.g. "
       "/api/line1/status#temperature"},
      {"//host/x#v",
       "\"//host/x#v\" is not a REST address: use a path and a value, e.g. "
       "/api/line1/status#temperature"},
      {"#",
       "\"#\" is not a REST address: use a path and a value, e.g. /api/line1/status#temperature"},
      {"",
       "\"\" is not a REST address: use a path and a value, e.g. /api/line1/status#temperature"},
      {"/api/x#",
       "\"/api/x#\": after # give the path in the JSON reply, e.g. values.temp or items[0].v"},
      {"/api/x#a..b",
       "\"/api/x#a..b\": after # give the path in the JSON reply, e.g. values.temp or items[0].v"},
      {"?id=3#v", ""},
      {"#values.temp", ""},
      {"/api/s#$.data[2][0]", ""},
      {"/api/s#[3]", ""},
      {"/api/s#$values.temp", ""},
  };
  // A successful Parse has an empty error whose text is "", so one comparison serves accepted and
  // refused addresses.
  for (const auto& c : cases) EXPECT_EQ(Parse(c.in).err().Text(), c.err) << c.in;

  // Each refusal names the setting it is about, for the machine form.
  struct NewCase {
    MachineConfig cfg;
    std::string err, setting;
  } news[] = {
      {config("https://user:pw@10.0.0.5/api"),
       "put the user name and password in their own fields, not in the address", "endpoint"},
      {config("http://@10.0.0.5/api"),
       "put the user name and password in their own fields, not in the address", "endpoint"},
      // An "@" after the host is data.
      {config("http://10.0.0.5/api?mail=a@b.c"), "", ""},
      {config("http://10.0.0.5/users/a@b.c"), "", ""},
      {config("ftp://10.0.0.5"), "no REST address set: use e.g. https://192.168.1.60/api",
       "endpoint"},
      {config(""), "no REST address set: use e.g. https://192.168.1.60/api", "endpoint"},
      {config("http://10.0.0.5", {{"authType", "digest"}}),
       "authentication must be none, basic, bearer or apiKey", "authType"},
      {config("http://10.0.0.5", {{"authType", "apiKey"}, {"apiKeyHeader", "bad name"}}),
       "the API key header name is not valid", "apiKeyHeader"},
      {config("http://10.0.0.5", {{"headers", "novalue"}}),
       "extra headers: use Name: value, one per line or separated by ;", "headers"},
      {config(" https://10.0.0.5/api// "), "", ""},
  };
  for (const auto& c : news) {
    auto d = New(c.cfg);
    EXPECT_EQ(d ? "" : d.err().Text(), c.err);
    // Stays null for an accepted configuration and also for an error that is not a SettingError.
    // The second case would then fail below, because a refused case expects a setting name.
    const auto* se = d ? nullptr : As<SettingError>(d.err());
    EXPECT_EQ(se ? se->Setting : "", c.setting) << c.err;
  }
}

TEST(JSONReader, NumbersKeepTheirDigits) {
  auto v = DecodeJSON(R"({"v": 9007199254740993, "s": "a\u00e9", "l": [1, 2.5e3]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Member("v")->text, "9007199254740993");
  EXPECT_EQ(v->Member("s")->text, "a\xc3\xa9");
  EXPECT_EQ(v->Member("l")->items[1].text, "2.5e3");
  EXPECT_TRUE(DecodeJSON("1 }"));  // a closing bracket may follow
  EXPECT_FALSE(DecodeJSON("1 2"));
  EXPECT_FALSE(DecodeJSON("hello"));
  // 200 nested arrays exceed the limit of 128 levels, although the brackets match.
  EXPECT_FALSE(DecodeJSON(std::string(200, '[') + std::string(200, ']')));  // too deep
}

// Gives each test its own certificates and server process. It needs openssl and node on the path,
// and a failed ASSERT in SetUp keeps the test body from running.
class Peer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() / ("kel-rest-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // Each command runs in a new shell, hence the cd every time, and its output is dropped. Zero
    // means that both the cd and the command succeeded.
    auto sh = [&](const std::string& cmd) {
      return std::system(("cd " + dir_.string() + " && " + cmd + " >/dev/null 2>&1").c_str());
    };
    ASSERT_EQ(sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 "
                 "-subj /CN=kel-test-ca"),
              0);
    ASSERT_EQ(sh("openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr "
                 "-subj /CN=127.0.0.1"),
              0);
    // The address is checked against the certificate's subjectAltName, so the common name alone
    // would not do for 127.0.0.1. The temporary stream closes at the end of the statement, before
    // openssl reads the file.
    std::ofstream(dir_ / "ext") << "subjectAltName=IP:127.0.0.1\n";
    ASSERT_EQ(sh("openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial "
                 "-out srv.crt -days 2 -extfile ext"),
              0);
    // Names the right address but is not signed by ca.crt, so a refusal can only come from missing
    // trust, not from a wrong name.
    ASSERT_EQ(sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.crt "
                 "-days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"),
              0);
    server_ = std::make_unique<kel::testing::Program>(std::vector<std::string>{
        "node", KEL_REST_SERVER, (dir_ / "srv.key").string(), (dir_ / "srv.crt").string(),
        (dir_ / "self.key").string(), (dir_ / "self.crt").string()});
    // The server reports its ports in one line, "ports" and three numbers. Waiting for it also
    // keeps the tests from sending requests before the ports are known.
    auto line = server_->ReadLine(20s);
    ASSERT_TRUE(line);
    std::istringstream in(*line);
    std::string word;
    in >> word >> http_ >> https_ >> untrusted_;
    ASSERT_EQ(word, "ports");
  }
  void TearDown() override {
    // Stops the server before its key and certificate files are removed.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Builds a driver that trusts the fixture's own authority. The timeout is set to 2 s, which also
  // bounds how long the slow reply in the last test can take. A refused configuration fails the
  // expectation and gives null.
  std::unique_ptr<Driver> make(std::string endpoint, std::map<std::string, std::string> s = {}) {
    MachineConfig c = config(std::move(endpoint), std::move(s));
    c.Timeout = 2s;
    auto d = New(c, (dir_ / "ca.crt").string());
    EXPECT_TRUE(d) << d.err().Text();
    return d ? std::move(*d) : nullptr;
  }
  std::string httpBase() { return "http://127.0.0.1:" + std::to_string(http_); }
  std::string httpsBase() { return "https://127.0.0.1:" + std::to_string(https_); }

  // "CODE: message" for an item error or a failed read, else the value as text.
  static std::vector<std::string> read(Driver& d, std::vector<Item> items) {
    // The cast to a reference throws if the driver cannot read items, so such a mistake fails the
    // test at once.
    auto r = dynamic_cast<ItemDriver&>(d).ReadItems(bg, items);
    // A failed call gives one line whatever the number of items, with a prefix that tells it from
    // an item's own error.
    if (!r) return {"read failed: " + r.err().Text()};
    std::vector<std::string> out;
    for (size_t i = 0; i < items.size(); ++i) {
      const auto& v = (*r)[i];
      if (v.Err) {
        out.push_back(v.Err.Text());
        continue;
      }
      // Decodes the words with the same item that produced them, so the comparison covers the way
      // into words and back.
      auto x = FromWords(items[i], v.Words);
      if (!x) {
        out.push_back(x.err().Text());
      } else if (x->IsFloat()) {
        // Formatting with 32 bits gives the shortest text for a float; with 64 bits a FLOAT32
        // could show digits that come from widening it.
        out.push_back(core::FormatFloatV(x->Float(), items[i].DataType == "FLOAT32" ? 32 : 64));
      } else if (x->IsInt()) {
        out.push_back(std::to_string(x->Int()));
      } else if (x->IsUint()) {
        out.push_back(std::to_string(x->Uint()));
      } else if (x->IsBool()) {
        out.push_back(x->Bool() ? "true" : "false");
      } else {
        out.push_back(x->String());
      }
    }
    return out;
  }

  std::filesystem::path dir_;
  int http_ = 0, https_ = 0, untrusted_ = 0;
  std::unique_ptr<kel::testing::Program> server_;
};

// Reads good and bad items in one call, which shows that an item's error leaves its neighbours
// alone.
TEST_F(Peer, ReadsAsANewUserWould) {
  // The slash at the end must be dropped by New, or the paths below would start with two.
  auto d = make(httpBase() + "/");
  auto got = read(*d, {{"/api/temp", "FLOAT32", 0},
                       {"/api/status#temperature", "FLOAT32", 0},
                       {"/api/status#items[0].value", "INT16", 0},
                       {"/api/big#v", "INT64", 0},
                       {"/api/x#v", "FLOAT32", 0},
                       {"/api/busy", "FLOAT32", 0},
                       {"/api/status", "FLOAT32", 0},
                       {"/api/status#nothing", "FLOAT32", 0},
                       {"/api/q?id=3#id", "STRING", 4},
                       {"api/x", "FLOAT32", 0}});
  EXPECT_EQ(got, (std::vector<std::string>{
                     "21.5", "21.5", "3", "9007199254740993",
                     "ILLEGAL_DATA_ADDRESS: The server has nothing at /api/x (HTTP 404). Check "
                     "the address.",
                     "DEVICE_BUSY: The server asks for fewer requests (HTTP 429). Use a longer "
                     "scan time.",
                     "ILLEGAL_DATA_VALUE: The reply is JSON: add the path to the value after #, "
                     "e.g. /api/status#temperature.",
                     "ILLEGAL_DATA_ADDRESS: The reply has nothing at nothing.", "3",
                     "ILLEGAL_DATA_ADDRESS: \"api/x\" is not a REST address: use a path and a "
                     "value, e.g. /api/line1/status#temperature"}));
  // Four item errors came from replies or from the address check, none from a failed request, so
  // the driver stays connected and counts nothing.
  EXPECT_TRUE(d->Health().Connected);
  EXPECT_EQ(d->Health().ErrorCount, 0);

  // An endpoint whose query holds an "@" reads as any other.
  auto mail = make(httpBase() + "/api/q?mail=a@b.c");
  ASSERT_TRUE(mail);
  // The address has no path before "#", so the request is the endpoint as configured, query
  // included.
  EXPECT_EQ(read(*mail, {{"#mail", "STRING", 8}}), (std::vector<std::string>{"a@b.c"}));

  // The "#a" is accepted but does not narrow the list: nodes under e appear as well. Numbers come
  // as FLOAT64, and the result is in address order.
  auto nodes = dynamic_cast<Browser&>(*d).Browse(bg, "/api/s#a");
  ASSERT_TRUE(nodes);
  std::vector<std::string> names;
  for (auto& n : *nodes) names.push_back(n.Address + " " + n.DataType);
  EXPECT_EQ(names, (std::vector<std::string>{"/api/s#a.b FLOAT64", "/api/s#e[0] BOOL",
                                             "/api/s#e[1] STRING"}));
}

TEST_F(Peer, HeadersAndAuthentication) {
  // The server answers with the request headers it received, as JSON under lower-case names, so
  // the paths must be lower-case although the driver sends "X-Site".
  auto headersOf = [&](std::map<std::string, std::string> s) {
    auto d = make(httpBase(), std::move(s));
    auto got = read(*d, {{"/api/headers#x-site", "STRING", 10},
                         {"/api/headers#accept", "STRING", 20},
                         {"/api/headers#authorization", "STRING", 40},
                         {"/api/headers#x-api-key", "STRING", 20}});
    return got;
  };
  // Both entries share one line, parted by a semicolon. The lower-case "accept" must replace the
  // default Accept and not stand beside it.
  auto a = headersOf({{"headers", "X-Site: 7; accept: text/plain"}});
  EXPECT_EQ(a[0], "7");
  EXPECT_EQ(a[1], "text/plain");
  // No header name is set, so the key must arrive under the default X-API-Key, and Accept keeps
  // its default.
  auto b = headersOf({{"authType", "apiKey"}, {"apiKey", "k1"}});
  EXPECT_EQ(b[3], "k1");
  EXPECT_EQ(b[1], "application/json");
  // The bearer login is applied after the extra headers, so it replaces the Authorization entry
  // given there.
  auto c = headersOf({{"authType", "bearer"}, {"token", "t"}, {"headers", "Authorization: x"}});
  EXPECT_EQ(c[2], "Bearer t");
}

TEST_F(Peer, LimitsRedirectsAndRefusals) {
  auto d = make(httpBase());
  EXPECT_EQ(read(*d, {{"/api/exact", "INT16", 0}}), (std::vector<std::string>{"5"}));
  // A reply past the cap fails the whole read, not just its item, because get() reports it as an
  // error and not as a status.
  EXPECT_EQ(read(*d, {{"/api/over", "INT16", 0}}),
            (std::vector<std::string>{"read failed: DEVICE_FAILURE: The reply is too large: the "
                                      "reply is larger than 16 MB."}));
  // Four redirects need five requests, exactly kMaxRequests.
  EXPECT_EQ(read(*d, {{"/api/redir/4#v", "INT16", 0}}), (std::vector<std::string>{"7"}));
  // One more redirect would need a sixth request, so the fifth reply ends the read. No sentence
  // exists for this fault, hence UNKNOWN and the raw text.
  EXPECT_EQ(read(*d, {{"/api/redir/5#v", "INT16", 0}}),
            (std::vector<std::string>{"read failed: UNKNOWN: REST API: too many redirects"}));
  EXPECT_EQ(read(*d, {{"/api/away", "INT16", 0}}),
            (std::vector<std::string>{
                "read failed: NOT_SUPPORTED: The server redirected to another host or away from "
                "HTTPS, which Kelvanor does not follow. Use the final address."}));
  auto s = make(httpsBase());
  EXPECT_EQ(read(*s, {{"/api/temp", "FLOAT32", 0}}), (std::vector<std::string>{"21.5"}));
  // Starts on HTTPS, so a redirect to plain HTTP must be refused.
  EXPECT_EQ(read(*s, {{"/api/tohttp", "FLOAT32", 0}}),
            (std::vector<std::string>{
                "read failed: NOT_SUPPORTED: The server redirected to another host or away from "
                "HTTPS, which Kelvanor does not follow. Use the final address."}));
  // This port uses the self-signed certificate, which the driver's ca.crt does not vouch for.
  auto u = make("https://127.0.0.1:" + std::to_string(untrusted_));
  EXPECT_EQ(read(*u, {{"/api/temp", "FLOAT32", 0}}),
            (std::vector<std::string>{
                "read failed: NOT_SUPPORTED: The server's HTTPS certificate is not trusted by "
                "this computer. Install its certificate authority in the system's trust store, or "
                "use HTTP on a trusted network."}));
  // The port was free a moment ago, so nothing is expected to listen there and the connection is
  // refused at once.
  auto closed = make("http://127.0.0.1:" + std::to_string(kel::testing::FreePort()));
  EXPECT_EQ(read(*closed, {{"/api/temp", "FLOAT32", 0}}),
            (std::vector<std::string>{"read failed: CONNECTION_REFUSED: The server refused the "
                                      "connection. Check the port and that the service is "
                                      "running."}));
  // Unlike an item's error, a failed request goes through recordLocked: it clears Connected and
  // adds one to the count.
  EXPECT_FALSE(closed->Health().Connected);
  EXPECT_EQ(closed->Health().ErrorCount, 1);
  // The reply must take longer than the 2 s that make() sets, so the deadline in get() ends the
  // request.
  auto slow = make(httpBase());
  EXPECT_EQ(read(*slow, {{"/api/slow", "FLOAT32", 0}}),
            (std::vector<std::string>{"read failed: TIMEOUT: No reply from the server in time. "
                                      "Check the address, or use a longer timeout."}));
}

}  // namespace
}  // namespace kel::driver::rest
