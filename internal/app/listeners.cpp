// Listeners and the HTTPS redirect (see listeners.hpp).
#include "internal/app/listeners.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/api/assistant/ai.hpp"
#include "internal/api/designer/designer.hpp"
#include "internal/api/exchange/exchange.hpp"
#include "internal/api/machines/commissioning.hpp"
#include "internal/api/transport/httpserver.hpp"
#include "internal/config/url.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/selfcert/selfcert.hpp"

namespace kel::app {

namespace {

constexpr std::string_view kHealthPath = "/api/v1/health";

}  // namespace

api::HTTPServerOptions ServerOptions(core::Logger log, std::function<void(Err)> onServeError) {
  api::HTTPServerOptions o;
  o.readHeaderTimeout = std::chrono::seconds(10);
  o.idleTimeout = std::chrono::seconds(120);
  o.log = std::move(log);
  o.onServeError = std::move(onServeError);
  // Oversized bodies reach the handler empty, so the refusal is the usual JSON envelope.
  o.tooLargeToHandler = true;
  // Tag files are uploaded as Base64 inside JSON: their route takes more than 8 MiB.
  const uint64_t normal = o.maxBodyBytes;
  o.bodyLimit = [normal](std::string_view method, std::string_view path) -> uint64_t {
    if (method == "POST" && path == "/api/v1/admin/tags/import-file") return api::kTagFileBodyLimit;
    if (method == "POST" && path == "/api/v1/admin/assets") return api::kAssetUploadBodyLimit;
    if (method == "POST" && path == "/api/v1/admin/import") return api::kProjectImportBodyLimit;
    if (method == "POST" && path == "/api/v1/ai/chat") return api::kAIChatBodyLimit;
    return normal;
  };
  return o;
}

namespace {

api::HTTPServerOptions serverOptions(const ListenerOptions& opt) {
  return ServerOptions(opt.log, opt.onServeError);
}

}  // namespace

std::string DataPath(const std::string& dataDir, const std::string& path) {
  std::filesystem::path p(path);
  if (p.is_absolute()) return path;
  return (std::filesystem::path(dataDir) / p).string();
}

api::Handler RedirectToHTTPS(api::Handler next, std::string_view tlsListen) {
  std::string port;
  if (auto hp = config::detail::SplitHostPort(tlsListen)) port = hp->port;
  return [next = std::move(next), port](api::Response& w, api::Request& r) {
    if (r.tls || r.path == kHealthPath) return next(w, r);
    std::string host(api::SplitHost(r.host));
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    w.Header().Set("Location", "https://" + host + ":" + port + r.target);
    w.WriteHeader(308);
  };
}

Listeners::Listeners(ListenerOptions opt) : opt_(std::move(opt)) {}

Listeners::~Listeners() {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(1));
  Shutdown(ctx);
  cancel();
}

bool Listeners::selfSigned(const api::Handler& handler) {
  const core::Logger& log = opt_.log;
  Result<selfcert::Ensured> ens =
      selfcert::Ensure(opt_.dataDir, selfcert::LocalNames(), core::RealClock().Now());
  if (!ens) {
    log.Error("HTTPS is off: cannot make the server certificate", {{"err", ens.err()}});
    return false;
  }
  auto srv = std::make_unique<api::HTTPServer>(serverOptions(opt_));
  api::TLSConfig tls{ens->cert.certPEM, ens->cert.keyPEM};
  Result<std::string> addr = srv->Listen(opt_.http.TLSListen, handler, &tls);
  if (!addr) {
    log.Warn("HTTPS is off: cannot listen", {{"listen", opt_.http.TLSListen}, {"err", addr.err()}});
    return false;
  }
  if (Err e = srv->Start()) {
    log.Warn("HTTPS is off: cannot listen", {{"listen", opt_.http.TLSListen}, {"err", e}});
    return false;
  }
  if (ens->made) {
    log.Info("made the server's HTTPS certificate",
             {{"names", fmt::format("{}", fmt::join(ens->cert.dnsNames, ","))},
              {"ips", static_cast<int64_t>(ens->cert.ipAddresses.size())},
              {"expires", core::FormatTime(ens->cert.notAfter)}});
  }
  log.Info("HTTPS ready", {{"listen", *addr}, {"fingerprint", selfcert::Fingerprint(ens->cert)}});
  tls_ = std::move(srv);
  httpsAddr_ = *addr;
  return true;
}

Err Listeners::Open(api::Handler handler) {
  const config::HTTPConfig& h = opt_.http;
  auto plain = std::make_unique<api::HTTPServer>(serverOptions(opt_));
  api::Handler plainHandler = handler;
  std::optional<api::TLSConfig> files;
  Err certErr;
  if (!h.CertFile.empty()) {
    Result<api::TLSConfig> t =
        api::LoadTLSFiles(DataPath(opt_.dataDir, h.CertFile), DataPath(opt_.dataDir, h.KeyFile));
    if (t)
      files = std::move(*t);
    else
      certErr = t.err();
  } else if (!h.TLSListen.empty()) {
    if (selfSigned(handler)) {
      https_ = true;
      if (h.RedirectToHTTPS) plainHandler = RedirectToHTTPS(handler, h.TLSListen);
    }
  }
  // Without usable certificate files the plain address is still tried first, so a
  // taken port is reported before a bad certificate.
  Result<std::string> addr = plain->Listen(h.Listen, plainHandler, files ? &*files : nullptr);
  if (!addr) {
    tls_.reset();  // the HTTPS server started above goes down with it
    return Err::Wrap(addr.err(), "listen on {}", h.Listen);
  }
  if (certErr) {
    tls_.reset();
    return Err::Wrap(certErr, "https certificate");
  }
  if (files) https_ = true;
  plainAddr_ = *addr;
  if (opt_.setOwnAddress) {
    if (files)
      opt_.setOwnAddress("https", plainAddr_);
    else if (tls_)
      opt_.setOwnAddress("https", httpsAddr_);
    else
      opt_.setOwnAddress("http", plainAddr_);
  }
  if (Err e = plain->Start()) {
    tls_.reset();
    return Err::Wrap(e, "listen on {}", h.Listen);
  }
  plain_ = std::move(plain);
  opt_.log.Info("Kelvanor started",
                {{"version", opt_.version}, {"listen", plainAddr_}, {"https", https_}});
  return {};
}

Err Listeners::Shutdown(const core::Context& ctx) {
  if (down_) return {};
  down_ = true;
  if (tls_) tls_->Shutdown(ctx);
  if (!plain_) return {};
  return plain_->Shutdown(ctx);
}

void Listeners::BreakForTest() {
  if (plain_) plain_->BreakListenersForTest();
}

}  // namespace kel::app
