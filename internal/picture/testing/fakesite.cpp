// The fake site: an authority and a leaf certificate made with OpenSSL for this run
// only, the server's own HTTPS listener on 127.0.0.1, and a table of canned routes.
#include "internal/picture/testing/fakesite.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>

#include "internal/api/http.hpp"
#include "internal/api/transport/httpserver.hpp"

namespace kel::picture::testing {
namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF.
std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// Owns both pointers. The OpenSSL free functions accept null, so a pair that makeCert filled only
// in part is released properly. Pass it by reference, because a copy would free the same objects
// twice.
struct keyCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~keyCert() {
    EVP_PKEY_free(key);
    X509_free(cert);
  }
};

// The context names issuer and subject so that OpenSSL can work out values such as "hash" and
// "keyid" from their keys. X509_add_ext stores a copy, so the extension is freed here whether or
// not adding it worked.
bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A P-256 key and a certificate for cn, signed by issuer (itself when null).
bool makeCert(keyCert& out, const char* cn, const keyCert* issuer, bool ca, long serial) {
  out.key = EVP_EC_gen("P-256");
  out.cert = X509_new();
  if (!out.key || !out.cert) return false;
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(out.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial);
  // Valid from one hour ago, which tolerates a clock that runs slightly behind, until seven days
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), 7L * 24 * 3600);
  // The key has to be set before the extensions, because the subject key identifier is a hash of
  // it.
  X509_set_pubkey(out.cert, out.key);
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* issuerCert = issuer ? issuer->cert : out.cert;
  EVP_PKEY* issuerKey = issuer ? issuer->key : out.key;
  // Comes after the subject is filled in: for a self-signed certificate issuerCert is this same
  // certificate, and its name would still be empty earlier.
  X509_set_issuer_name(out.cert, X509_get_subject_name(issuerCert));
  bool ok = true;
  if (ca) {
    ok = ok && addExt(out.cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && addExt(out.cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    ok = ok && addExt(out.cert, issuerCert, NID_subject_key_identifier, "hash");
  } else {
    ok = ok && addExt(out.cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && addExt(out.cert, issuerCert, NID_key_usage, "critical,digitalSignature");
    ok = ok && addExt(out.cert, issuerCert, NID_ext_key_usage, "serverAuth");
    ok = ok &&
         addExt(out.cert, issuerCert, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    // Taken from the issuer's subject key identifier, so the authority has to be finished before a
    // leaf is made.
    ok = ok && addExt(out.cert, issuerCert, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers every field set above. X509_sign returns the
  // signature's length, hence the test for more than 0.
  return ok && X509_sign(out.cert, issuerKey, EVP_sha256()) > 0;
}

// The pointer from BIO_get_mem_data belongs to the BIO, so the text is copied out before the BIO
// is freed.
std::string pemOf(X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// No cipher is given, so the key is written unencrypted and loads without a passphrase.
std::string pemOf(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

}  // namespace

// Ignores letter case, as HTTP header names require. The first of several equal names wins, and an
// absent header looks the same as an empty one.
std::string Seen::Header(std::string_view name) const {
  const std::string n = lower(name);
  for (const auto& [k, v] : headers)
    if (lower(k) == n) return v;
  return {};
}

// mu guards routes and seen, which the server's handler and the test's own calls both use. The
// other fields are set while the site is being constructed.
struct FakeSite::Impl {
  kel::Err startErr;
  std::string caFile, address;
  std::unique_ptr<api::HTTPServer> server;
  mutable std::mutex mu;
  std::map<std::string, std::function<Answer(const Seen&)>, std::less<>> routes;
  std::vector<Seen> seen;

  // Answers one request: records it, finds the route, runs its function and writes the answer
  // after any delay.
  void serve(api::Response& w, api::Request& r) {
    Seen s;
    s.method = r.method;
    s.target = r.target;
    s.path = r.path;
    s.query = r.rawQuery;
    s.headers = r.header.Fields();
    // The function is copied under the lock and called after its release, so a slow one does not
    // hold up other requests and may itself call methods that take mu.
    std::function<Answer(const Seen&)> fn;
    {
      std::lock_guard lk(mu);
      // Recorded before the lookup, so requests that end in 404 are counted too.
      seen.push_back(s);
      auto it = routes.end();
      // A route registered with its query wins over the bare path: "/a?p=2" is tried first, then
      // "/a" answers for any other query.
      if (!s.query.empty()) it = routes.find(s.path + "?" + s.query);
      if (it == routes.end()) it = routes.find(s.path);
      if (it != routes.end()) fn = it->second;
    }
    Answer a;
    if (fn) {
      a = fn(s);
    } else {
      a.status = 404;
      a.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
      a.body = "404 page not found\n";
    }
    // When WaitFor returns true, the request ends here with nothing written.
    if (a.delay.count() > 0 && r.ctx.WaitFor(a.delay)) return;
    for (const auto& [k, v] : a.headers) w.Header().Add(k, v);
    w.WriteHeader(a.status);
    // Larger bodies go out streamed, in pieces: a whole answer of more than about 16 KB
    // does not get past the HTTP server's TLS writer (its header does).
    constexpr size_t kPiece = 16 * 1024;
    if (a.body.size() <= kPiece) return w.Write(a.body);
    // A body of 40,000 bytes goes out as 16,384, 16,384 and 7,232 bytes, since substr shortens the
    // last piece.
    for (size_t at = 0; at < a.body.size(); at += kPiece) {
      w.Write(std::string_view(a.body).substr(at, kPiece));
      if (w.Flush()) return;
    }
  }
};

// A failed step is kept in startErr and ends the setup, so a test should check startError() before
// using the site. address() stays empty until listening has succeeded.
FakeSite::FakeSite() : impl_(std::make_unique<Impl>()) {
  keyCert ca, leaf;
  if (!makeCert(ca, "Kelvanor test authority", nullptr, true, 1) ||
      !makeCert(leaf, "127.0.0.1", &ca, false, 2)) {
    impl_->startErr = Err::New("fake site: cannot make the certificates");
    return;
  }
  // mkstemp writes the chosen name over the X characters, so this has to be a writable array. The
  // unique name keeps parallel runs apart.
  char path[] = "/tmp/kel-fakesite-ca-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    impl_->startErr = Err::New("fake site: cannot make the authority file");
    return;
  }
  const std::string caPEM = pemOf(ca.cert);
  const bool written =
      ::write(fd, caPEM.data(), caPEM.size()) == static_cast<ssize_t>(caPEM.size());
  ::close(fd);
  // Set before the write is checked, so that the destructor removes the file after a failed write
  // as well.
  impl_->caFile = path;
  if (!written) {
    impl_->startErr = Err::New("fake site: cannot write the authority file");
    return;
  }
  api::HTTPServerOptions opt;
  opt.ioThreads = 1;
  opt.workers = 16;
  opt.spin = std::chrono::microseconds(0);
  impl_->server = std::make_unique<api::HTTPServer>(opt);
  // The server's own certificate comes first and the authority after it, the order TLS expects in
  // a chain.
  api::TLSConfig tls{pemOf(leaf.cert) + caPEM, pemOf(leaf.key)};
  // The handler keeps this raw pointer, so the Impl has to outlive the server's work. Port 0 lets
  // the system pick a free port, and the address comes from Listen's result.
  Impl* impl = impl_.get();
  auto bound = impl_->server->Listen(
      "127.0.0.1:0", [impl](api::Response& w, api::Request& r) { impl->serve(w, r); }, &tls);
  if (!bound) {
    impl_->startErr = Err::Wrap(bound.err(), "fake site: listen");
    return;
  }
  impl_->address = *bound;
  if (kel::Err e = impl_->server->Start()) impl_->startErr = Err::Wrap(e, "fake site: start");
}

// Stops the server before the members go away, because its handler points into impl_. Shutdown
// gets a deadline of two seconds. There is no server when the certificates or the authority file
// failed.
FakeSite::~FakeSite() {
  if (impl_->server) {
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(2));
    (void)impl_->server->Shutdown(ctx);
    impl_->server->Wait();
    cancel();
  }
  if (!impl_->caFile.empty()) std::remove(impl_->caFile.c_str());
}

kel::Err FakeSite::startError() const { return impl_->startErr; }
const std::string& FakeSite::caFile() const { return impl_->caFile; }
const std::string& FakeSite::address() const { return impl_->address; }
std::string FakeSite::base() const { return "https://" + impl_->address; }
std::string FakeSite::url(std::string_view pathAndQuery) const {
  return base() + std::string(pathAndQuery);
}

// The key is a path, with or without its query. Setting it again replaces the earlier route, even
// while the server is running.
void FakeSite::route(std::string key, std::function<Answer(const Seen&)> fn) {
  std::lock_guard lk(impl_->mu);
  impl_->routes[std::move(key)] = std::move(fn);
}
// Each request gets its own copy of the answer, so a route can be used any number of times.
void FakeSite::route(std::string key, Answer a) {
  route(std::move(key), [a = std::move(a)](const Seen&) { return a; });
}
void FakeSite::json(std::string key, std::string body, int status) {
  route(std::move(key), Answer{status, {{"Content-Type", "application/json"}}, std::move(body)});
}
void FakeSite::file(std::string key, std::string body, std::string contentType) {
  route(std::move(key), Answer{200, {{"Content-Type", std::move(contentType)}}, std::move(body)});
}
void FakeSite::status(std::string key, int status) {
  route(std::move(key),
        Answer{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::to_string(status)});
}
void FakeSite::redirect(std::string key, std::string location, int status) {
  route(std::move(key), Answer{status, {{"Location", std::move(location)}}, {}});
}
// Makes exactly hops redirects: "/a" with 3 hops goes to "/a/1", then "/a/2", then the target.
// With 0 hops nothing is registered. The target is sent as given, while the steps between are full
// addresses of this site.
void FakeSite::redirectChain(std::string key, int hops, std::string target) {
  std::string from = key;
  for (int i = 1; i < hops; ++i) {
    std::string next = key + "/" + std::to_string(i);
    redirect(from, url(next));
    from = next;
  }
  if (hops >= 1) redirect(from, std::move(target));
}
void FakeSite::slow(std::string key, std::chrono::milliseconds delay, Answer a) {
  a.delay = delay;
  route(std::move(key), std::move(a));
}
// Drops the routes and the recorded requests under one lock, so no request sees one cleared
// without the other.
void FakeSite::clear() {
  std::lock_guard lk(impl_->mu);
  impl_->routes.clear();
  impl_->seen.clear();
}
// Returns a copy, which later requests do not change.
std::vector<Seen> FakeSite::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}
// Compares the path without its query, so "/a" and "/a?p=2" are counted together.
size_t FakeSite::hits(std::string_view path) const {
  std::lock_guard lk(impl_->mu);
  size_t n = 0;
  for (const auto& s : impl_->seen) n += s.path == path;
  return n;
}

}  // namespace kel::picture::testing
