// libldap behind Conn: one LDAP handle per connection with its own TLS context, so
// the CA of one directory never leaks into another connection, and every option that
// matters set explicitly rather than taken from ldap.conf.
#include "internal/directory/ldapconn.hpp"
#include "internal/core/gofmt.hpp"

#include <ldap.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace kel::directory {

namespace {

kel::Err ldapErr(LDAP* ld, int code, std::string_view what) {
  std::string msg = fmt::format("{}: {}", what, ldap_err2string(code));
  if (ld) {
    char* diag = nullptr;
    if (ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS && diag) {
      if (*diag) msg += fmt::format(" ({})", diag);
      ldap_memfree(diag);
    }
  }
  return kel::Err::Of(LDAPError(code, std::move(msg)));
}

timeval toTimeval(core::Duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us < 1000) us = 1000;
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// A file holding PEM text for as long as the value lives: libldap reads trusted roots
// only from files, and reads them when the handle's TLS context is made.
class TempPEM {
 public:
  kel::Err Write(std::string_view pem) {
    const char* dir = std::getenv("TMPDIR");
    std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/kel-ldap-ca-XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) return kel::Err::New("write the CA certificate: cannot create a temporary file");
    path_ = tmpl;
    size_t off = 0;
    while (off < pem.size()) {
      ssize_t n = ::write(fd, pem.data() + off, pem.size() - off);
      if (n <= 0) {
        ::close(fd);
        return kel::Err::New("write the CA certificate: short write");
      }
      off += static_cast<size_t>(n);
    }
    ::close(fd);
    return {};
  }
  const std::string& Path() const { return path_; }
  ~TempPEM() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

 private:
  std::string path_;
};

// Records the socket of the handshake about to start. libldap runs TLS handshakes
// on a blocking socket without a deadline of its own (a server that takes the
// connection and stays silent would hold the caller for ever), so Watchdog below needs
// the socket to end an overrunning handshake.
int noteSocket(LDAP* ld, void*, void*, void* arg) {
  int fd = -1;
  if (ldap_get_option(ld, LDAP_OPT_DESC, &fd) == LDAP_OPT_SUCCESS && fd >= 0)
    static_cast<std::atomic<int>*>(arg)->store(fd);
  return 0;
}

// Shuts the noted socket down when the call it guards outlives the limit: the blocked
// read then ends and the handshake fails. Disarmed (and joined) when destroyed, which
// is before the socket can be closed.
class Watchdog {
 public:
  Watchdog(const std::atomic<int>& fd, core::Duration limit) : fd_(fd) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
      int fd = fd_.load();
      if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        fired_ = true;
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool Fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  const std::atomic<int>& fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

}  // namespace

int LDAPCode(const kel::Err& err) {
  const LDAPError* e = As<LDAPError>(err);
  return e ? e->Code : 0;
}

bool ParseURL(std::string_view url, URLParts& out) {
  std::string u(url);
  LDAPURLDesc* d = nullptr;
  if (ldap_url_parse(u.c_str(), &d) != LDAP_URL_SUCCESS || !d) return false;
  out.Scheme = d->lud_scheme ? d->lud_scheme : "";
  out.Host = d->lud_host ? d->lud_host : "";
  out.Port = d->lud_port;
  ldap_free_urldesc(d);
  for (char& c : out.Scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return true;
}

std::vector<std::string> PEMCertificates(std::string_view pem) {
  std::vector<std::string> out;
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!in) return out;
  while (X509* x = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
    BIO* o = BIO_new(BIO_s_mem());
    if (o && PEM_write_bio_X509(o, x) == 1) {
      char* data = nullptr;
      long n = BIO_get_mem_data(o, &data);
      out.emplace_back(data, static_cast<size_t>(n));
    }
    BIO_free(o);
    X509_free(x);
  }
  BIO_free(in);
  return out;
}

struct Conn::Impl {
  LDAP* ld = nullptr;
  core::Duration timeout;
  std::atomic<int> fd{-1};  // noteSocket's argument, alive as long as ld
  ~Impl() {
    if (ld) ldap_unbind_ext_s(ld, nullptr, nullptr);
  }
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;

Result<std::unique_ptr<Conn>> Conn::Open(const Dial& d) {
  URLParts p;
  if (!ParseURL(d.URL, p) || p.Host.empty() || (p.Scheme != "ldap" && p.Scheme != "ldaps"))
    return kel::Err::Newf("the directory address {} is not an ldap:// or ldaps:// address",
                          core::Quote(d.URL));
  std::string host = p.Host.find(':') != std::string::npos ? "[" + p.Host + "]" : p.Host;
  std::string uri = p.Scheme + "://" + host;
  if (p.Port > 0) uri += ":" + std::to_string(p.Port);

  auto impl = std::make_unique<Impl>();
  impl->timeout = d.Timeout;
  int rc = ldap_initialize(&impl->ld, uri.c_str());
  if (rc != LDAP_SUCCESS) return ldapErr(nullptr, rc, "connect");
  LDAP* ld = impl->ld;

  int version = LDAP_VERSION3;
  timeval tv = toTimeval(d.Timeout);
  int deref = LDAP_DEREF_NEVER;
  int demand = LDAP_OPT_X_TLS_DEMAND;
  int minTLS = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
  int isServer = 0;
  if (ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &tv) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_TIMEOUT, &tv) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_DEREF, &deref) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) != LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_X_TLS_PROTOCOL_MIN, &minTLS) != LDAP_OPT_SUCCESS)
    return kel::Err::New("connect: the LDAP library refused an option");
  if (ldap_set_option(ld, LDAP_OPT_X_TLS_CONNECT_CB, reinterpret_cast<void*>(&noteSocket)) !=
          LDAP_OPT_SUCCESS ||
      ldap_set_option(ld, LDAP_OPT_X_TLS_CONNECT_ARG, &impl->fd) != LDAP_OPT_SUCCESS)
    return kel::Err::New("connect: the LDAP library refused an option");

  TempPEM ca;
  if (!d.CACert.empty()) {
    std::vector<std::string> certs = PEMCertificates(d.CACert);
    if (certs.empty()) return kel::Err::New("the CA certificate is not valid");
    std::string all;
    for (const std::string& c : certs) all += c;
    if (kel::Err err = ca.Write(all)) return err;
    if (ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, ca.Path().c_str()) != LDAP_OPT_SUCCESS)
      return kel::Err::New("connect: the LDAP library refused the CA certificate");
  }
  // A TLS context of this handle's own, made now from the options above.
  rc = ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &isServer);
  if (rc != LDAP_OPT_SUCCESS) return ldapErr(ld, LDAP_LOCAL_ERROR, "set up TLS");

  // TCP connect (and for ldaps:// the TLS handshake) now, not at the first request.
  {
    Watchdog guard(impl->fd, d.Timeout);
    rc = ldap_connect(ld);
    if (rc != LDAP_SUCCESS && guard.Fired())
      return kel::Err::Of(LDAPError(
          LDAP_TIMEOUT,
          fmt::format("connect: no TLS answer within {}s",
                      std::chrono::duration_cast<std::chrono::seconds>(d.Timeout).count())));
  }
  if (rc != LDAP_SUCCESS) return ldapErr(ld, rc, "connect");
  if (d.StartTLS) {
    Watchdog guard(impl->fd, d.Timeout);
    rc = ldap_start_tls_s(ld, nullptr, nullptr);
    if (rc != LDAP_SUCCESS && guard.Fired())
      return kel::Err::Of(LDAPError(
          LDAP_TIMEOUT,
          fmt::format("StartTLS: no TLS answer within {}s",
                      std::chrono::duration_cast<std::chrono::seconds>(d.Timeout).count())));
    if (rc != LDAP_SUCCESS) return ldapErr(ld, rc, "StartTLS");
  }
  return std::unique_ptr<Conn>(new Conn(std::move(impl)));
}

kel::Err Conn::Bind(std::string_view dn, std::string_view password) {
  std::string who(dn);
  std::string pw(password);
  berval cred{static_cast<ber_len_t>(pw.size()), pw.data()};
  int rc =
      ldap_sasl_bind_s(impl_->ld, who.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
  if (rc != LDAP_SUCCESS) return ldapErr(impl_->ld, rc, "bind");
  return {};
}

kel::Err Conn::Search(const SearchRequest& req, std::vector<Entry>& out, bool* sizeLimited) {
  if (sizeLimited) *sizeLimited = false;
  std::vector<char*> attrs;
  for (const std::string& a : req.Attrs) attrs.push_back(const_cast<char*>(a.c_str()));
  attrs.push_back(nullptr);
  timeval tv = toTimeval(impl_->timeout);
  LDAPMessage* res = nullptr;
  int scope = req.Scope == SearchScope::Base ? LDAP_SCOPE_BASE : LDAP_SCOPE_SUBTREE;
  // libldap sends tv (in whole seconds) as the server's time limit and waits at most tv.
  int rc = ldap_search_ext_s(impl_->ld, req.Base.c_str(), scope, req.Filter.c_str(), attrs.data(),
                             0, nullptr, nullptr, &tv, req.SizeLimit, &res);
  std::unique_ptr<LDAPMessage, int (*)(LDAPMessage*)> hold(res, ldap_msgfree);
  if (rc == kLDAPSizeLimitExceeded) {
    if (sizeLimited) *sizeLimited = true;
  } else if (rc != LDAP_SUCCESS) {
    return ldapErr(impl_->ld, rc, "search");
  }
  for (LDAPMessage* e = ldap_first_entry(impl_->ld, res); e; e = ldap_next_entry(impl_->ld, e)) {
    Entry entry;
    if (char* dn = ldap_get_dn(impl_->ld, e)) {
      entry.DN = dn;
      ldap_memfree(dn);
    }
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(impl_->ld, e, &ber); a;
         a = ldap_next_attribute(impl_->ld, e, ber)) {
      std::vector<std::string> vals;
      if (berval** vs = ldap_get_values_len(impl_->ld, e, a)) {
        for (berval** v = vs; *v; ++v) vals.emplace_back((*v)->bv_val, (*v)->bv_len);
        ldap_value_free_len(vs);
      }
      entry.Attrs.emplace_back(a, std::move(vals));
      ldap_memfree(a);
    }
    if (ber) ber_free(ber, 0);
    out.push_back(std::move(entry));
  }
  return {};
}

}  // namespace kel::directory
