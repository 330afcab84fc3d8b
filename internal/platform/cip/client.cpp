// The client's lifecycle: NewClient, Connect, Disconnect, checkConnection, and the
// library logger.
#include "internal/platform/cip/client.hpp"
#include "internal/core/gofmt.hpp"

#include <charconv>
#include <random>

namespace kel::platform::cip {

namespace {

uint32_t randomU32() {
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  // The generator changes its state on each call and is not thread-safe by itself, hence the lock.
  std::lock_guard lk(mu);
  return static_cast<uint32_t>(gen());
}

// One counter for the whole process, shared by its clients and started at a random value. A
// function-local static is initialised on first use, so it is ready no matter when the first
// request comes.
std::atomic<uint32_t>& connectedSequence() {
  static std::atomic<uint32_t> seq{randomU32()};
  return seq;
}

core::Logger withKV(const core::Logger& l, std::vector<core::Attr> kv) {
  // Without attributes the logger is handed back as it is.
  return kv.empty() ? l : l.With(std::move(kv));
}

// host:port, "[v6]:port", or "host:" with an empty port; false without a port.
bool splitHostPort(std::string_view addr, std::string& host, std::string& port) {
  // The bracket form allows colons in the host: "[::1]:2222" gives "::1" and "2222". Brackets
  // without a following colon count as having no port.
  if (!addr.empty() && addr.front() == '[') {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return false;
    host = std::string(addr.substr(1, close - 1));
    port = std::string(addr.substr(close + 2));
    return port.find(':') == std::string::npos;
  }
  const size_t colon = addr.find(':');
  // Exactly one colon is accepted. A bare IPv6 address has several, so it is refused here and
  // NewClient() takes the whole text as the host.
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos)
    return false;
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  return true;
}

}  // namespace

// fetch_add() returns the old value, hence the + 1. The counter wraps at 32 bits, and requests
// carry its low 16 bits.
uint32_t NextConnectedSequence() { return connectedSequence().fetch_add(1) + 1; }

void Logger::Debug(std::string_view msg, std::vector<core::Attr> kv) {
  l_.LogAttrs(core::Context(), core::Level::Debug, msg, std::move(kv));
}
void Logger::Info(std::string_view msg, std::vector<core::Attr> kv) {
  l_.LogAttrs(core::Context(), core::Level::Info, msg, std::move(kv));
}
void Logger::Warn(std::string_view msg, std::vector<core::Attr> kv) {
  l_.LogAttrs(core::Context(), core::Level::Warn, msg, std::move(kv));
}
void Logger::Error(std::string_view msg, std::vector<core::Attr> kv) {
  l_.LogAttrs(core::Context(), core::Level::Error, msg, std::move(kv));
}
std::shared_ptr<LoggerInterface> Logger::With(std::vector<core::Attr> kv) {
  return std::make_shared<cip::Logger>(withKV(l_, std::move(kv)));
}

namespace {
std::atomic<uint64_t> clientIds{0};
}  // namespace

// Ids start at 1, and the atomic increment keeps them distinct across threads. A default logger is
// filled in because later code uses opts_.Logger without a null check.
Client::Client(ClientOptions options) : opts_(std::move(options)), id_(++clientIds) {
  if (!opts_.Logger) opts_.Logger = std::make_shared<cip::Logger>(core::DefaultLogger());
}

// Closes the connection without the forwardClose() that Disconnect() performs.
Client::~Client() {
  stopKeepAlive();
  std::lock_guard lk(mu_);
  if (conn_) conn_->Close();
}

// Prepares a client without connecting it. A bad port is logged but not fatal: "plc", "plc:" and
// "plc:70000" all end up as host plc with port 44818, the first with an info line and the last
// with a warning.
std::unique_ptr<Client> NewClient(std::string_view addr, ClientOptions o) {
  if (!o.Logger) o.Logger = std::make_shared<cip::Logger>(core::DefaultLogger());
  if (!o.Controller.Path) o.Controller.Path = *ParsePath("1,0");
  std::string host, port;
  uint16_t p = 44818;
  if (!splitHostPort(addr, host, port)) {
    o.Logger->Info("failed to extract port. Using default port (44818)",
                   {{"err", fmt::format("address {}: missing port in address", addr)}});
    host = std::string(addr);
  } else if (!port.empty()) {
    unsigned v = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // from_chars() stops at the first character that is not a digit, so the end pointer is
    // compared too; otherwise "22x" would pass as 22.
    if (ec != std::errc() || ptr != port.data() + port.size() || v > 0xFFFF) {
      o.Logger->Warn("failed to parse port",
                     {{"err", fmt::format("strconv.ParseUint: parsing {}: {}", core::Quote(port),
                                          ec == std::errc() && v > 0xFFFF ? "value out of range"
                                                                          : "invalid syntax")}});
    } else {
      p = static_cast<uint16_t>(v);
    }
  }
  o.Controller.IpAddress = host;
  o.Controller.Port = p;
  // Each client gets a random serial number, replacing one given in the options. This generator
  // does not produce 0. The static generator is shared, so it has its own lock.
  o.SerialNumber = [] {
    static std::mutex mu;
    static std::minstd_rand gen{std::random_device{}()};
    std::lock_guard lk(mu);
    return static_cast<uint32_t>(gen());
  }();
  return std::make_unique<Client>(std::move(o));
}

bool Client::Connected() {
  std::lock_guard lk(mu_);
  return status_ == connected;
}

// Testing and setting the state under one lock lets just one of several concurrent Connect() calls
// go on; the others get an error at once.
Err Client::startConnect() {
  std::lock_guard lk(mu_);
  switch (status_) {
    case disconnected:
      status_ = connecting;
      return {};
    case connecting:
      return Errorf(Kind::Local, {}, "connection is already in progress");
    case connected:
      return Errorf(Kind::Local, {}, "already connected");
    case disconnecting:
      return Errorf(Kind::Local, {}, "connection is currently disconnecting");
  }
  return Errorf(Kind::Local, {}, "unknown connection status: {}", static_cast<int>(status_));
}

Err Client::Connect(const core::Context& ctx) {
  if (Err e = startConnect()) return e;
  // Runs without mu_ held, so network waits do not block Connected(). The connecting state set
  // above keeps a second attempt out meanwhile.
  Err e = connectSteps(ctx);
  std::unique_ptr<platform::netx::Conn> drop;
  {
    std::lock_guard lk(mu_);
    // State, connection and generation change under one lock, so firmware() cannot see the new
    // connected state with the old generation. A failed attempt goes back to disconnected and can
    // be retried.
    if (e) {
      status_ = disconnected;
      drop = std::move(conn_);  // never used again
    } else {
      status_ = connected;
      ++generation_;
    }
  }
  // Closed outside the lock. drop is null when the dial itself failed.
  if (drop) drop->Close();
  if (e) return e;
  startKeepAlive();
  return {};
}

Err Client::connectSteps(const core::Context& ctx) {
  // The flag keeps a reconnect from adding the address to the logger again. A logger that does not
  // offer With() stays unchanged.
  if (!loggerIPSet_) {
    if (auto* w = dynamic_cast<LoggerInterfaceWith*>(opts_.Logger.get()))
      opts_.Logger = w->With({{"controllerIp", opts_.Controller.IpAddress}});
    loggerIPSet_ = true;
  }
  // Zero means unset. The defaults are written into opts_, so they also hold for later
  // connections.
  if (opts_.ConnectionSize == 0) opts_.ConnectionSize = 4000;
  if (opts_.Controller.Port == 0) opts_.Controller.Port = 44818;
  if (opts_.Controller.VendorId == 0) opts_.Controller.VendorId = 0x9999;
  if (opts_.SocketTimeout.count() == 0) opts_.SocketTimeout = 10s;
  if (opts_.RPI.count() == 0) opts_.RPI = 2500ms;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Moves the sequence on by the low 32 bits of the clock in milliseconds.
  sequence_.fetch_add(static_cast<uint32_t>(ms));
  if (!opts_.Controller.Path) opts_.Controller.Path = std::vector<uint8_t>{0x01, 0x00};
  if (!ioiCache_) {
    std::lock_guard lk(ioiCacheMu_);
    if (!ioiCache_) ioiCache_.emplace();
  }

  auto c = opts_.Dial(
      ctx, platform::netx::JoinHostPort(opts_.Controller.IpAddress, opts_.Controller.Port),
      opts_.SocketTimeout);
  if (!c) {
    opts_.Logger->Error("cannot connect to controller", {{"err", c.err()}});
    return Errorf(Kind::Transport, c.err(), "cannot connect to controller: {}", W{c.err()});
  }
  {
    std::lock_guard lk(mu_);
    conn_ = std::move(*c);
  }
  // The session comes first because the forward open requests below are sent within it.
  if (Err e = registerSession(ctx)) return e;

  // A standard forward open has nine bits for the connection size, so 511 is its limit and larger
  // sizes need the large form. The default of 4000 starts here, while a configured 500 goes
  // straight to the standard request.
  if (opts_.ConnectionSize >= 512) {
    auto fwd = newForwardOpenLarge();
    if (!fwd) return fwd.err();
    if (Err e = forwardOpen(ctx, *fwd)) {
      opts_.Logger->Warn(
          "Large forward open failed. Not all devices support this.  Falling back to standard "
          "forward open",
          {{"err", e}});
      // Lowering the size makes the next block run. The value stays in opts_, so a later Connect()
      // skips the large attempt.
      opts_.ConnectionSize = 511;
    }
  }
  if (opts_.ConnectionSize < 512) {
    auto fwd = newForwardOpenStandard();
    if (!fwd) return fwd.err();
    if (Err e = forwardOpen(ctx, *fwd)) {
      opts_.Logger->Error("unable to open connection", {{"err", e}});
      return e;
    }
  }
  return {};
}

Err Client::registerSession(const core::Context& ctx) {
  std::vector<uint8_t> payload;
  // Protocol version 1, then option flags of 0, as EtherNet/IP defines the registration.
  PutLE(payload, uint16_t{1});
  PutLE(payload, uint16_t{0});
  auto r = sendRecvData(ctx, kCmdRegisterSession, payload);
  if (!r) {
    opts_.Logger->Error("cannot get connect response", {{"err", r.err()}});
    return Errorf(Kind::Inherit, r.err(), "cannot get connect response: {}", W{r.err()});
  }
  sessionHandle_ = r->Header.SessionHandle;
  opts_.Logger->Info("Session connected", {{"sessionHandle", sessionHandle_}});
  return {};
}

Err Client::startDisconnect() {
  std::lock_guard lk(mu_);
  switch (status_) {
    case disconnected:
      return Errorf(Kind::Local, {}, "client is already disconnected");
    case connecting:
      return Errorf(Kind::Local, {}, "client is still connecting, cannot disconnect");
    case disconnecting:
      return Errorf(Kind::Local, {}, "client is already disconnecting");
    // Only the connected state is left. Leaving it under the lock means a second Disconnect() gets
    // an error.
    default:
      status_ = disconnecting;
      return {};
  }
}

Err Client::Disconnect() {
  if (Err e = startDisconnect()) return e;
  opts_.Logger->Info("starting disconnection");
  stopKeepAlive();
  // Needs the connection, so it runs before conn_ is moved out below.
  Err built = forwardClose();
  std::unique_ptr<platform::netx::Conn> c;
  {
    std::lock_guard lk(mu_);
    if (!built) c = std::move(conn_);
    status_ = disconnected;
  }
  if (built) return built;
  if (c) {
    // A failed close is logged and the call still succeeds, as the client has already given up the
    // connection.
    if (Err e = c->Close()) opts_.Logger->Error("error closing connection", {{"err", e}});
  }
  opts_.Logger->Info("successfully disconnected from controller");
  return {};
}

// Does not wait for a change already under way: while another thread is connecting or
// disconnecting, Connect() fails at once in startConnect() and that error is returned, wrapped.
Err Client::checkConnection() {
  if (Connected()) return {};
  if (!opts_.AutoConnect)
    return Errorf(Kind::Local, {}, "not connected and AutoConnect not enabled");
  if (Err e = Connect())
    return Errorf(Kind::Inherit, e, "not connected and connect attempt failed: {}", W{e});
  return {};
}

}  // namespace kel::platform::cip
