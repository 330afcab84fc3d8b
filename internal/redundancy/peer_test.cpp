/*
 * Checks message signing, the replay cache, the heartbeat route and the pairing seal with the
 * fixed secret kSecret and the fixed time t0, so no test waits for a real clock. signedHeaders
 * signs as a sender would and getter hands the result to checkSig, while signedRequest packs the
 * same headers into an api::Request for Authorize, Reply and peerHandler. The replay cache lives
 * as long as the process and is shared by these tests, so a check with replay on needs a fresh
 * nonce from newNonce unless it expects the refusal of a repeat.
 */
#include "internal/redundancy/peer.hpp"

#include <gtest/gtest.h>

#include <map>

#include "internal/core/random.hpp"
#include "internal/redundancy/testing/fixed.hpp"

namespace kel::redundancy {
namespace {

using std::chrono::milliseconds;
using testing::kSecret;
using testing::t0;

using headerMap = std::map<std::string, std::string>;

// Runs setSig and copies its headers into a map, so that a test can alter or drop one of them by
// name before the check. A name set twice would keep its last value.
headerMap signedHeaders(std::string_view secret, std::string_view method, std::string_view uri,
                        std::string_view nonce, std::string_view body, core::WallTime at) {
  httpc::Headers h;
  setSig(h, secret, method, uri, nonce, body, at);
  headerMap m;
  for (auto& [k, v] : h) m[k] = v;
  return m;
}

// The returned function holds m by reference: the map must outlive it, and later edits to the map
// show through. An absent header reads as empty, as HeaderGet requires.
HeaderGet getter(const headerMap& m) {
  return [&m](std::string_view k) {
    auto it = m.find(std::string(k));
    return it == m.end() ? std::string() : it->second;
  };
}

api::Request signedRequest(std::string_view method, std::string target, std::string body,
                           core::WallTime at, std::string_view secret = kSecret) {
  api::Request r;
  r.method = std::string(method);
  // target and body are moved into r before signing, so the signature has to be made from r's
  // members; the parameters no longer hold the text.
  r.target = std::move(target);
  // Without a query, find gives npos and the path is the whole target. The signature below covers
  // r.target, query included, not this path.
  r.path = r.target.substr(0, r.target.find('?'));
  r.body = std::move(body);
  for (auto& [k, v] : signedHeaders(secret, method, r.target, newNonce(), r.body, at))
    r.header.Set(k, v);
  // Content-Type is not part of the signed text, so setting it after signing does no harm.
  r.header.Set("Content-Type", "application/json");
  return r;
}

TEST(Sign, PinnedValues) {
  // Computed apart from this code (HMAC-SHA256 of the base text), so the wire format and
  // the pairing label stay what older servers of a pair expect.
  EXPECT_EQ(sign(kSecret, "POST", "/peer/v1/heartbeat", "1767225600000",
                 "00112233445566778899aabbccddeeff", "{}"),
            "f6ded53aaaa96b75b53a6900ee5858e898d14a6a39da08a0ce4705a2ad8ce8b2");
  // pairingKey returns raw bytes, and 32 of them give the 64 hex characters compared here. If the
  // derivation changed, a bundle sealed by one server would no longer open on a partner that
  // derives the old key.
  EXPECT_EQ(core::HexEncode(pairingKey(kSecret).data(), 32),
            "57589eaf0abe181d72b33f4acc04c15a22e5c70c15c4a82c3fe4bec2b3be35fe");
  std::string n = newNonce();
  EXPECT_EQ(n.size(), 32u);
  EXPECT_EQ(n.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(n, newNonce());
}

// Each row signs with its own secret at t0, bends the headers, then checks with kSecret on a clock
// moved by receiverAheadMs. The new nonce per row keeps the shared replay cache out of the result.
TEST(CheckSig, Failures) {
  const std::string uri = "/peer/v1/files?x=%2F";
  struct row {
    std::string name = {};
    int64_t receiverAheadMs = 0;  // receiver's clock minus the sender's
    std::function<void(headerMap&)> mangle = nullptr;
    std::string secret = kSecret;
    std::string body = "{}";
    std::string want = {};  // empty: accepted
  };
  // The limit is inclusive: 30000 ms passes in both directions and 30001 ms fails, though the
  // message still reads 30s. Signature text that is not pairs of hex digits gets the short
  // message; an empty or wrong one gets the message that points at the secret. The last row puts a
  // plus sign before the time: it still reads as a time, but the signature covers the header's
  // text and not its number, so it fails there.
  const std::vector<row> rows = {
      {.name = "30 s behind", .receiverAheadMs = 30000},
      {.name = "30 s ahead", .receiverAheadMs = -30000},
      {.name = "30.001 s behind",
       .receiverAheadMs = 30001,
       .want = "clock differs from partner by 30s (max 30s): check NTP on both servers"},
      {.name = "45 s behind",
       .receiverAheadMs = 45000,
       .want = "clock differs from partner by 45s (max 30s): check NTP on both servers"},
      {.name = "sender 65 s ahead",
       .receiverAheadMs = -65000,
       .want = "clock differs from partner by -1m5s (max 30s): check NTP on both servers"},
      {.name = "no time",
       .mangle = [](headerMap& h) { h.erase(std::string(kTimeHeader)); },
       .want = "missing or bad timestamp"},
      {.name = "text time",
       .mangle = [](headerMap& h) { h[std::string(kTimeHeader)] = "12a"; },
       .want = "missing or bad timestamp"},
      {.name = "31-character nonce",
       .mangle = [](headerMap& h) { h[std::string(kNonceHeader)].pop_back(); },
       .want = "missing or bad nonce (partner runs an older version?)"},
      {.name = "33-character nonce",
       .mangle = [](headerMap& h) { h[std::string(kNonceHeader)] += "0"; },
       .want = "missing or bad nonce (partner runs an older version?)"},
      {.name = "odd-length signature",
       .mangle = [](headerMap& h) { h[std::string(kSigHeader)].pop_back(); },
       .want = "bad signature"},
      {.name = "signature not hex",
       .mangle = [](headerMap& h) { h[std::string(kSigHeader)].replace(0, 2, "zz"); },
       .want = "bad signature"},
      {.name = "empty signature",
       .mangle = [](headerMap& h) { h[std::string(kSigHeader)] = ""; },
       .want = "bad signature (pairing secret differs?)"},
      {.name = "another secret",
       .secret = "another secret of thirty-two bytes!",
       .want = "bad signature (pairing secret differs?)"},
      {.name = "another time text",
       .mangle =
           [](headerMap& h) { h[std::string(kTimeHeader)] = "+" + h[std::string(kTimeHeader)]; },
       .want = "bad signature (pairing secret differs?)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const core::WallTime sent = t0;
    headerMap h = signedHeaders(r.secret, "GET", uri, newNonce(), r.body, sent);
    if (r.mangle) r.mangle(h);
    // Read after mangle, so the expected nonce equals the one in the header. The 31 and 33
    // character rows therefore fail on length and not because the two differ.
    const std::string nonce = h[std::string(kNonceHeader)];
    Err e = checkSig(getter(h), kSecret, "GET", uri, true, nonce, r.body,
                     sent + milliseconds(r.receiverAheadMs));
    EXPECT_EQ(e.Text(), r.want);
  }
  // The method, URI and body are all signed.
  headerMap h = signedHeaders(kSecret, "GET", uri, newNonce(), "{}", t0);
  // The checks below reuse one set of headers, which works only because they pass replay as false.
  const std::string nonce = h[std::string(kNonceHeader)];
  // The second case has the same query with %2F decoded to a slash; it must fail, since the URI is
  // signed as sent.
  for (auto [m, u, b] :
       {std::tuple{"POST", uri, "{}"}, std::tuple{"GET", std::string("/peer/v1/files?x=/"), "{}"},
        std::tuple{"GET", uri, "{} "}})
    EXPECT_EQ(checkSig(getter(h), kSecret, m, u, false, nonce, b, t0).Text(),
              "bad signature (pairing secret differs?)");
  // An answer must repeat the request's own nonce.
  EXPECT_EQ(checkSig(getter(h), kSecret, "GET", uri, false, newNonce(), "{}", t0).Text(),
            "missing or bad nonce (partner runs an older version?)");
}

TEST(CheckSig, ReplayWindow) {
  headerMap h = signedHeaders(kSecret, "POST", "/peer/v1/takeover", newNonce(), "{}", t0);
  const std::string nonce = h[std::string(kNonceHeader)];
  // Only the receiver's clock moves; the headers and their nonce stay the same from call to call.
  auto check = [&](int64_t afterMs) {
    return checkSig(getter(h), kSecret, "POST", "/peer/v1/takeover", true, nonce, "{}",
                    t0 + milliseconds(afterMs))
        .Text();
  };
  EXPECT_EQ(check(0), "");
  EXPECT_EQ(check(10), "replayed request refused");
  // At the window's last moment the entry is still there.
  EXPECT_EQ(check(30000), "replayed request refused");
  // One millisecond later the clock check refuses the request before the replay cache has a say.
  // That is why the cache may forget a nonce once its time has left the window.
  EXPECT_EQ(check(30001), "clock differs from partner by 30s (max 30s): check NTP on both servers");
  // Another nonce at the same time is another request; answers skip the cache.
  headerMap h2 = signedHeaders(kSecret, "POST", "/peer/v1/takeover", newNonce(), "{}", t0);
  EXPECT_EQ(checkSig(getter(h2), kSecret, "POST", "/peer/v1/takeover", true,
                     h2[std::string(kNonceHeader)], "{}", t0)
                .Text(),
            "");
  EXPECT_EQ(
      checkSig(getter(h), kSecret, "POST", "/peer/v1/takeover", false, nonce, "{}", t0).Text(), "");
}

TEST(Authorize, TargetAsReceivedAndBodyLimit) {
  // The target keeps its escapes, %2F and %20. Were it decoded before the check, the text would
  // differ from what the sender signed.
  api::Request r = signedRequest("GET", "/peer/v1/file?path=reports%2Fa%20b.pdf", "", t0);
  r.path = "/peer/v1/file";
  auto body = Authorize(r, kSecret, t0 + milliseconds(20));
  ASSERT_TRUE(body) << body.err().Text();
  EXPECT_EQ(*body, "");

  // 1048577 bytes, one over the limit. The sender signs all of them, Authorize takes the first
  // 1048576, and the two signatures differ.
  std::string big(kPeerBodyLimit + 1, 'x');
  api::Request over = signedRequest("POST", "/peer/v1/pairing", big, t0);
  EXPECT_EQ(Authorize(over, kSecret, t0).err().Text(), "bad signature (pairing secret differs?)");
  // Exactly at the limit nothing is cut off, so the signature holds and the whole body comes back.
  std::string exact(kPeerBodyLimit, 'y');
  api::Request at = signedRequest("POST", "/peer/v1/pairing", exact, t0);
  auto got = Authorize(at, kSecret, t0);
  ASSERT_TRUE(got) << got.err().Text();
  EXPECT_EQ(got->size(), kPeerBodyLimit);
}

TEST(Reply, SignsTheAnswerToTheRequest) {
  api::Request r = signedRequest("POST", "/peer/v1/takeover", R"({"lsn":"0/1"})", t0);
  api::Response w;
  Reply(w, r, kSecret, t0 + milliseconds(5), R"({"ok":true})");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.Body(), R"({"ok":true})");
  HeaderGet get = [&](std::string_view k) { return std::string(w.Header().Get(k)); };
  // The answer is signed with the word response in place of the method, over the request's own
  // target and nonce, which ties it to this one request.
  EXPECT_EQ(checkSig(get, kSecret, "response", r.target, false,
                     std::string(r.header.Get(kNonceHeader)), w.Body(), t0)
                .Text(),
            "");
  // The same headers checked as a POST must fail, so an answer cannot be passed off as a request.
  EXPECT_EQ(checkSig(get, kSecret, "POST", r.target, false, std::string(r.header.Get(kNonceHeader)),
                     w.Body(), t0)
                .Text(),
            "bad signature (pairing secret differs?)");
}

TEST(PeerHandler, HeartbeatRoute) {
  std::vector<Status> heard;
  std::vector<std::string> rejected;
  peerHandler h;
  h.secret = kSecret;
  h.name = "A";
  h.now = [] { return t0; };
  h.self = [&] { return Status{"A", "1.0", "active", 3, true, true, true, 1767225600000}; };
  h.heard = [&](const Status& s) { heard.push_back(s); };
  h.reject = [&](const Err& e) { rejected.push_back(e.Text()); };

  struct row {
    std::string name = {};
    api::Request req;
    int status;
    std::string body;
  };
  // Properly signed, so the 405 is due to the method alone.
  api::Request get = signedRequest("GET", "/peer/v1/heartbeat", "", t0);
  api::Request unsigned_;
  unsigned_.method = "POST";
  unsigned_.target = "/peer/v1/heartbeat";
  unsigned_.body = "{}";
  std::vector<row> rows;
  rows.push_back({"GET", get, 405, "method not allowed\n"});
  rows.push_back({"unsigned", unsigned_, 403, "forbidden\n"});
  // The signature over the broken JSON is good, which takes the request past the 403 and on to
  // decoding the status.
  rows.push_back(
      {"bad status", signedRequest("POST", "/peer/v1/heartbeat", "[", t0), 400, "bad status\n"});
  rows.push_back({"own name",
                  signedRequest("POST", "/peer/v1/heartbeat",
                                EncodeStatus({"A", "1.0", "standby", 1, true, true, false, 0}), t0),
                  409, "same server name\n"});
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    api::Response w;
    h.ServeHTTP(w, r.req);
    EXPECT_EQ(w.Status(), r.status);
    EXPECT_EQ(w.Body(), r.body);
    EXPECT_FALSE(w.Header().Has(kSigHeader));
  }
  EXPECT_TRUE(heard.empty());
  // Only the unsigned request and the own-name one reach reject, in row order; the wrong method
  // and the unreadable status are answered without calling it.
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_EQ(rejected[0], "missing or bad timestamp");
  EXPECT_EQ(rejected[1], "partner uses this server's own name \"A\"");

  const Status b{"B", "1.0", "standby", 2, true, false, false, 7};
  api::Request ok = signedRequest("POST", "/peer/v1/heartbeat", EncodeStatus(b), t0);
  api::Response w;
  h.ServeHTTP(w, ok);
  EXPECT_EQ(w.Status(), 200);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], b);
  EXPECT_EQ(w.Body(), EncodeStatus(h.self()));
  HeaderGet g = [&](std::string_view k) { return std::string(w.Header().Get(k)); };
  // An Err converts to true on failure, so EXPECT_FALSE here means the signature was accepted.
  EXPECT_FALSE(checkSig(g, kSecret, "response", "/peer/v1/heartbeat", false,
                        std::string(ok.header.Get(kNonceHeader)), w.Body(), t0));
  // The same request again is a replay.
  api::Response again;
  h.ServeHTTP(again, ok);
  EXPECT_EQ(again.Status(), 403);
  EXPECT_EQ(rejected.back(), "replayed request refused");
}

TEST(Seal, RoundTripAndRefusals) {
  const std::string plain = R"({"secret":"x","replPass":"y"})";
  auto sealed = Seal(kSecret, plain);
  ASSERT_TRUE(sealed) << sealed.err().Text();
  // With 29 bytes of plain text this is 12 + 29 + 16 = 57.
  EXPECT_EQ(sealed->size(), 12 + plain.size() + 16);
  auto again = Seal(kSecret, plain);
  ASSERT_TRUE(again);
  // The first 12 bytes are the nonce. It must differ between two seals under the same key, because
  // AES-GCM loses its protection when a nonce is reused.
  EXPECT_NE(sealed->substr(0, 12), again->substr(0, 12));
  auto open = Unseal(kSecret, *sealed);
  ASSERT_TRUE(open) << open.err().Text();
  EXPECT_EQ(*open, plain);
  EXPECT_FALSE(Unseal("another secret of thirty-two bytes!", *sealed));
  std::string damaged = *sealed;
  // Index 14 lies past the nonce, in the third byte of ciphertext. One flipped bit there is enough
  // for the tag to fail.
  damaged[14] ^= 1;
  EXPECT_FALSE(Unseal(kSecret, damaged));
  // 11 bytes cannot even hold the nonce; the 20 bytes below hold it but not a full tag, as the
  // shortest valid bundle, an empty text, has 28.
  EXPECT_EQ(Unseal(kSecret, sealed->substr(0, 11)).err().Text(), "pairing data too short");
  EXPECT_FALSE(Unseal(kSecret, sealed->substr(0, 20)));
  auto empty = Seal(kSecret, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*Unseal(kSecret, *empty), "");
}

}  // namespace
}  // namespace kel::redundancy
