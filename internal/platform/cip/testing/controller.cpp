// The scripted controller: accept loop, one thread per connection, its own request
// parser and the answers.
#include "internal/platform/cip/testing/controller.hpp"

#include <algorithm>
#include <cstring>

namespace kel::platform::cip::testing {

namespace {

uint16_t u16(const std::vector<uint8_t>& b, size_t at) {
  return at + 2 <= b.size() ? static_cast<uint16_t>(b[at] | (b[at + 1] << 8)) : 0;
}
uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
  return at + 4 <= b.size() ? static_cast<uint32_t>(u16(b, at) | (u16(b, at + 2) << 16)) : 0;
}
void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v));
  put16(b, static_cast<uint16_t>(v >> 16));
}

// Splits a CPF payload into its items (type, data).
std::vector<std::pair<uint16_t, std::vector<uint8_t>>> items(const std::vector<uint8_t>& p) {
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> out;
  if (p.size() < 8) return out;
  const uint16_t n = u16(p, 6);
  size_t at = 8;
  for (uint16_t i = 0; i < n && at + 4 <= p.size(); ++i) {
    const uint16_t type = u16(p, at), len = u16(p, at + 2);
    at += 4;
    if (at + len > p.size()) break;
    out.emplace_back(type, std::vector<uint8_t>(p.begin() + at, p.begin() + at + len));
    at += len;
  }
  return out;
}

std::vector<uint8_t> frame(uint16_t cmd, uint32_t session, uint32_t status,
                           const std::vector<uint8_t>& req, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> b;
  put16(b, cmd);
  put16(b, static_cast<uint16_t>(payload.size()));
  put32(b, session);
  put32(b, status);
  b.insert(b.end(), req.begin() + 12, req.begin() + 20);  // sender context
  put32(b, 0);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

std::vector<uint8_t> cpf(std::vector<std::pair<uint16_t, std::vector<uint8_t>>> its) {
  std::vector<uint8_t> b;
  put32(b, 0);
  put16(b, 0);
  put16(b, static_cast<uint16_t>(its.size()));
  for (auto& [t, d] : its) {
    put16(b, t);
    put16(b, static_cast<uint16_t>(d.size()));
    b.insert(b.end(), d.begin(), d.end());
  }
  return b;
}

}  // namespace

ScriptedController::ScriptedController() {
  auto ln = platform::netx::Listener::Listen("127.0.0.1:0");
  if (!ln) return;
  ln_ = std::move(*ln);
  addr_ = ln_->Addr();
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedController::~ScriptedController() {
  if (ln_) ln_->Close();
  if (acceptor_.joinable()) acceptor_.join();
  DropConnections();
  std::vector<std::thread> ts;
  {
    std::lock_guard lk(mu_);
    ts.swap(threads_);
  }
  for (auto& t : ts) t.join();
}

int ScriptedController::Port() const { return std::stoi(addr_.substr(addr_.rfind(':') + 1)); }

void ScriptedController::Script(std::function<Action(const Request&)> script) {
  std::lock_guard lk(mu_);
  script_ = std::move(script);
}
void ScriptedController::SetRevision(uint8_t major) {
  std::lock_guard lk(mu_);
  revision_ = major;
}
void ScriptedController::SetHandler(Handler h) {
  std::lock_guard lk(mu_);
  handler_ = std::move(h);
}
std::vector<Request> ScriptedController::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}
std::vector<Request> ScriptedController::Requests(uint8_t service) const {
  std::lock_guard lk(mu_);
  std::vector<Request> out;
  for (const auto& r : requests_)
    if (r.command != 0x65 && r.service == service) out.push_back(r);
  return out;
}
void ScriptedController::ClearRequests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}
int ScriptedController::Connections() const {
  std::lock_guard lk(mu_);
  return connections_;
}
void ScriptedController::DropConnections() {
  std::lock_guard lk(mu_);
  for (platform::netx::Conn* c : open_) c->Interrupt();
}

void ScriptedController::acceptLoop() {
  for (;;) {
    auto c = ln_->Accept();
    if (!c) return;
    std::lock_guard lk(mu_);
    ++connections_;
    std::shared_ptr<platform::netx::Conn> conn(std::move(*c));
    open_.push_back(conn.get());
    threads_.emplace_back([this, conn] {
      serve(*conn);
      std::lock_guard lk2(mu_);
      open_.erase(std::find(open_.begin(), open_.end(), conn.get()));
      conn->Close();
    });
  }
}

std::vector<uint8_t> ScriptedController::Status(uint8_t service, uint8_t status,
                                                std::vector<uint8_t> data) {
  std::vector<uint8_t> b{static_cast<uint8_t>(service | 0x80), 0, status, 0};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

void ScriptedController::serve(platform::netx::Conn& c) {
  Session s;
  for (int n = 0; n < 100000; ++n) {
    Request r;
    r.frame.resize(24);
    if (platform::netx::ReadFull(c, r.frame).err) return;
    const uint16_t len = u16(r.frame, 2);
    r.command = u16(r.frame, 0);
    r.session = u32(r.frame, 4);
    std::vector<uint8_t> payload(len);
    if (len && platform::netx::ReadFull(c, payload).err) return;
    r.frame.insert(r.frame.end(), payload.begin(), payload.end());
    if (r.command == 0x6F || r.command == 0x70) {
      auto its = items(payload);
      for (auto& [t, d] : its) {
        if (t == 0xA1) r.connectionID = u32(d, 0);
        if (t == 0xB1 || t == 0xB2) {
          size_t at = 0;
          if (t == 0xB1) {
            r.connected = true;
            r.sequence = u16(d, 0);
            at = 2;
          }
          r.cip.assign(d.begin() + static_cast<ptrdiff_t>(std::min(at, d.size())), d.end());
          if (r.cip.size() >= 2) {
            r.service = r.cip[0];
            const size_t pl = std::min<size_t>(r.cip[1] * 2u, r.cip.size() - 2);
            r.path.assign(r.cip.begin() + 2, r.cip.begin() + 2 + static_cast<ptrdiff_t>(pl));
            r.data.assign(r.cip.begin() + 2 + static_cast<ptrdiff_t>(pl), r.cip.end());
          }
        }
      }
    }
    Action a;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(r);
      if (script_) a = script_(r);
    }
    if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
    if (a.what == Action::Silent) continue;
    if (a.what == Action::Close) return;
    auto reply = answer(s, r, a);
    if (reply.empty()) continue;
    if (a.what == Action::Cut) {
      (void)c.Write(std::span(reply).first(reply.size() / 2));
      return;
    }
    if (!c.Write(reply)) return;
  }
}

std::vector<uint8_t> ScriptedController::answer(Session& s, const Request& r, const Action& a) {
  if (r.command == 0x65) {
    std::lock_guard lk(mu_);
    s.handle = nextConn_++;
    std::vector<uint8_t> p(r.frame.begin() + 24, r.frame.end());
    return frame(0x65, s.handle, a.encapStatus, r.frame, p);
  }
  if (a.encapStatus != 0) return frame(r.command, s.handle, a.encapStatus, r.frame, {});
  std::vector<uint8_t> reply;
  if (r.command == 0x6F) {
    if (r.service == 0x54 || r.service == 0x5B) {
      const size_t base = 6;  // after service, path size, 20 06 24 01
      const auto& d = r.cip;
      std::vector<uint8_t> body;
      uint32_t ot;
      {
        std::lock_guard lk(mu_);
        ot = nextConn_++;
      }
      s.toID = u32(d, base + 6);
      put32(body, ot);
      put32(body, s.toID);
      body.insert(body.end(), d.begin() + base + 10,
                  d.begin() + base + 18);  // serial, vendor, orig
      const size_t rpiAt = base + 22;
      put32(body, u32(d, rpiAt));
      put32(body, u32(d, rpiAt));
      body.push_back(0);
      body.push_back(0);
      reply = Status(r.service, a.generalStatus.value_or(0), body);
    } else if (r.service == 0x4E) {
      std::vector<uint8_t> body(r.cip.begin() + 8, r.cip.begin() + 16);
      body.push_back(0);
      body.push_back(0);
      reply = Status(0x4E, a.generalStatus.value_or(0), body);
    } else {
      reply = Status(r.service, 0x08);
    }
    return frame(0x6F, s.handle, 0, r.frame, cpf({{0, {}}, {0xB2, reply}}));
  }
  if (r.command == 0x70) {
    Handler h;
    uint8_t rev;
    {
      std::lock_guard lk(mu_);
      h = handler_;
      rev = revision_;
    }
    std::optional<std::vector<uint8_t>> got;
    if (h) got = h(r);
    if (got) {
      reply = std::move(*got);
    } else if (r.service == 0x0E &&
               r.path == std::vector<uint8_t>{0x20, 0x01, 0x24, 0x01, 0x30, 0x04}) {
      reply = Status(0x0E, 0, {rev, 11});
    } else {
      std::lock_guard lk(mu_);
      reply = service(r);
    }
    if (a.generalStatus && reply.size() >= 3) reply[2] = *a.generalStatus;
    std::vector<uint8_t> addr, data;
    put32(addr, s.toID);
    put16(data, r.sequence);
    data.insert(data.end(), reply.begin(), reply.end());
    return frame(0x70, s.handle, 0, r.frame, cpf({{0xA1, addr}, {0xB1, data}}));
  }
  return {};
}

// --- The tag table ---

namespace {

std::string lowered(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

size_t elemSize(uint8_t type) {
  switch (type) {
    case 0xC1:
    case 0xC2:
    case 0xC6:
    case 0xD1:
      return 1;
    case 0xC3:
    case 0xC7:
    case 0xD2:
      return 2;
    case 0xC4:
    case 0xC8:
    case 0xCA:
    case 0xD3:
      return 4;
    case 0xC5:
    case 0xC9:
    case 0xCB:
    case 0xD4:
      return 8;
    default:
      return 0;
  }
}

// A sub-request of a Multiple Service Packet, parsed as a request of its own.
Request embedded(const Request& outer, const std::vector<uint8_t>& cip) {
  Request r;
  r.command = outer.command;
  r.connected = true;
  r.cip = cip;
  if (cip.size() >= 2) {
    r.service = cip[0];
    const size_t pl = std::min<size_t>(cip[1] * 2u, cip.size() - 2);
    r.path.assign(cip.begin() + 2, cip.begin() + 2 + static_cast<ptrdiff_t>(pl));
    r.data.assign(cip.begin() + 2 + static_cast<ptrdiff_t>(pl), cip.end());
  }
  return r;
}

}  // namespace

void ScriptedController::SetTag(std::string name, uint8_t type, std::vector<uint8_t> bytes,
                                uint32_t instance) {
  std::lock_guard lk(mu_);
  tags_[lowered(std::move(name))] = Tag{type, 0, std::move(bytes), instance};
}

void ScriptedController::SetStruct(std::string name, uint16_t handle, std::vector<uint8_t> bytes,
                                   uint32_t instance) {
  std::lock_guard lk(mu_);
  tags_[lowered(std::move(name))] = Tag{0xA0, handle, std::move(bytes), instance};
}

void ScriptedController::SetString(std::string name, std::string_view text, uint32_t instance) {
  std::vector<uint8_t> b;
  put32(b, static_cast<uint32_t>(text.size()));
  b.insert(b.end(), text.begin(), text.end());
  b.resize(4 + 82 + 2, 0);
  SetStruct(std::move(name), 0x0FCE, std::move(b), instance);
}

std::vector<uint8_t> ScriptedController::TagBytes(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = tags_.find(lowered(name));
  return it == tags_.end() ? std::vector<uint8_t>{} : it->second.bytes;
}

void ScriptedController::SetFragmentSize(size_t n) {
  std::lock_guard lk(mu_);
  frag_ = n;
}
void ScriptedController::Refuse(uint8_t service, uint8_t status) {
  std::lock_guard lk(mu_);
  refuse_[service] = status;
}
void ScriptedController::AddSymbol(const std::string& program, Symbol s) {
  std::lock_guard lk(mu_);
  auto& v = symbols_[program];
  v.push_back(std::move(s));
  std::sort(v.begin(), v.end(),
            [](const Symbol& a, const Symbol& b) { return a.instance < b.instance; });
}
void ScriptedController::AddProgram(uint16_t instance, std::string name) {
  std::lock_guard lk(mu_);
  programs_[instance] = std::move(name);
}
void ScriptedController::AddTemplate(uint16_t instance, Template t) {
  std::lock_guard lk(mu_);
  templates_[instance] = std::move(t);
}
void ScriptedController::SetPageSize(size_t n) {
  std::lock_guard lk(mu_);
  page_ = n;
}

// The tag a request path names: symbolic parts joined by ".", an index on the last
// part as an element offset; or the symbol instance form 20 6B 24 nn.
ScriptedController::Tag* ScriptedController::lookup(const std::vector<uint8_t>& path,
                                                    size_t* offset, size_t* elem) {
  std::string name;
  std::vector<uint32_t> idx;
  *offset = 0;
  *elem = 0;
  size_t at = 0;
  if (path.size() >= 4 && path[0] == 0x20 && path[1] == 0x6B && path[2] == 0x24) {
    for (auto& [n, t] : tags_)
      if (t.instance == path[3] && t.instance != 0) return &t;
    return nullptr;
  }
  while (at < path.size()) {
    const uint8_t seg = path[at];
    if (seg == 0x91 && at + 1 < path.size()) {
      const size_t n = path[at + 1];
      if (at + 2 + n > path.size()) return nullptr;
      if (!name.empty()) name += '.';
      if (!idx.empty()) return nullptr;  // members of array elements are not kept here
      name.append(path.begin() + static_cast<ptrdiff_t>(at + 2),
                  path.begin() + static_cast<ptrdiff_t>(at + 2 + n));
      at += 2 + n + (n % 2);
    } else if (seg == 0x28 && at + 1 < path.size()) {
      idx.push_back(path[at + 1]);
      at += 2;
    } else if (seg == 0x29 && at + 3 < path.size()) {
      idx.push_back(u16(path, at + 2));
      at += 4;
    } else if (seg == 0x2A && at + 5 < path.size()) {
      idx.push_back(u32(path, at + 2));
      at += 6;
    } else {
      return nullptr;
    }
  }
  auto it = tags_.find(name);
  if (it == tags_.end()) return nullptr;
  Tag& t = it->second;
  if (!idx.empty()) {
    const size_t es = elemSize(t.type);
    if (es == 0) return nullptr;
    *elem = idx[0];
    *offset = static_cast<size_t>(idx[0]) * es;
    if (*offset >= t.bytes.size()) return nullptr;
  }
  return &t;
}

std::vector<uint8_t> ScriptedController::service(const Request& r) {
  if (auto it = refuse_.find(r.service); it != refuse_.end()) return Status(r.service, it->second);
  switch (r.service) {
    case 0x4C:
      if (r.path.size() >= 2 && r.path[0] == 0x20 && r.path[1] == 0x6C) return templateRead(r);
      return readTag(r, false);
    case 0x52:
      return readTag(r, true);
    case 0x4D:
      return writeTag(r);
    case 0x0A:
      return multi(r);
    case 0x55:
      return listing(r);
    case 0x03:
      if (r.path.size() >= 2 && r.path[0] == 0x20 && r.path[1] == 0x6C) return templateAttrs(r);
      return Status(r.service, 0x08);
    default:
      return Status(r.service, 0x08);
  }
}

std::vector<uint8_t> ScriptedController::readTag(const Request& r, bool frag) {
  size_t offset = 0, elem = 0;
  Tag* t = lookup(r.path, &offset, &elem);
  if (!t) return Status(r.service, 0x05);
  const uint16_t count = u16(r.data, 0);
  std::vector<uint8_t> body;
  std::vector<uint8_t> data;
  if (t->type == 0xA0) {
    body = {0xA0, 0x02, static_cast<uint8_t>(t->handle), static_cast<uint8_t>(t->handle >> 8)};
    data = t->bytes;
  } else {
    body = {t->type, 0x00};
    const size_t es = elemSize(t->type);
    const size_t want = std::max<size_t>(count, 1) * es;
    if (offset + want > t->bytes.size()) return Status(r.service, 0x05);
    data.assign(t->bytes.begin() + static_cast<ptrdiff_t>(offset),
                t->bytes.begin() + static_cast<ptrdiff_t>(offset + want));
  }
  size_t from = frag ? u32(r.data, 2) : 0;
  if (from > data.size()) return Status(r.service, 0x05);
  uint8_t status = 0;
  size_t to = data.size();
  if (frag_ > 0 && to - from > frag_) {
    to = from + frag_;
    status = 0x06;
  }
  body.insert(body.end(), data.begin() + static_cast<ptrdiff_t>(from),
              data.begin() + static_cast<ptrdiff_t>(to));
  return Status(r.service, status, body);
}

std::vector<uint8_t> ScriptedController::writeTag(const Request& r) {
  size_t offset = 0, elem = 0;
  Tag* t = lookup(r.path, &offset, &elem);
  if (!t) return Status(r.service, 0x05);
  const auto& d = r.data;
  if (d.size() >= 6 && d[0] == 0xA0 && d[1] == 0x02) {
    const uint16_t handle = u16(d, 2);
    if (t->type != 0xA0 || t->handle != handle) return Status(r.service, 0xFF, {0x07, 0x21});
    std::vector<uint8_t> v(d.begin() + 6, d.end());
    if (handle == 0x0FCE) {
      // 32-bit length and 84 bytes in; LEN, 82 characters and 2 pad bytes kept.
      v.resize(88, 0);
      v[86] = v[87] = 0;
    }
    t->bytes = std::move(v);
    return Status(r.service, 0);
  }
  if (d.size() < 4) return Status(r.service, 0x13);
  const uint8_t type = d[0];
  const uint16_t count = u16(d, 2);
  if (type != t->type) {
    auto b = Status(r.service, 0xFF);
    b[3] = 1;
    b.push_back(0x07);
    b.push_back(0x21);
    return b;
  }
  const size_t es = elemSize(type);
  if (count == 0) return Status(r.service, 0x13);
  if (d.size() < 4 + count * es) return Status(r.service, 0x13);
  if (offset + count * es > t->bytes.size()) return Status(r.service, 0x05);
  std::copy(d.begin() + 4, d.begin() + 4 + static_cast<ptrdiff_t>(count * es),
            t->bytes.begin() + static_cast<ptrdiff_t>(offset));
  return Status(r.service, 0);
}

std::vector<uint8_t> ScriptedController::multi(const Request& r) {
  const auto& d = r.data;
  const uint16_t n = u16(d, 0);
  std::vector<std::vector<uint8_t>> replies;
  bool failed = false;
  for (uint16_t i = 0; i < n; ++i) {
    const size_t start = u16(d, 2 + 2u * i);
    const size_t end = i + 1 < n ? u16(d, 2 + 2u * (i + 1)) : d.size();
    if (start > d.size() || end > d.size() || end < start) return Status(r.service, 0x04);
    std::vector<uint8_t> sub(d.begin() + static_cast<ptrdiff_t>(start),
                             d.begin() + static_cast<ptrdiff_t>(end));
    auto reply = service(embedded(r, sub));
    if (reply.size() >= 3 && reply[2] != 0) failed = true;
    replies.push_back(std::move(reply));
  }
  std::vector<uint8_t> body;
  put16(body, n);
  size_t at = 2 + 2u * n;
  for (const auto& rep : replies) {
    put16(body, static_cast<uint16_t>(at));
    at += rep.size();
  }
  for (const auto& rep : replies) body.insert(body.end(), rep.begin(), rep.end());
  return Status(r.service, failed ? 0x1E : 0, body);
}

std::vector<uint8_t> ScriptedController::listing(const Request& r) {
  const auto& p = r.path;
  // Programs: 20 68 24 00.
  if (p.size() >= 2 && p[0] == 0x20 && p[1] == 0x68 && !(p.size() >= 6 && p[4] == 0x20)) {
    std::vector<uint8_t> body;
    for (auto& [id, name] : programs_) {
      put16(body, id);
      put16(body, 0);
      put32(body, static_cast<uint32_t>(name.size()));
      body.insert(body.end(), name.begin(), name.end());
    }
    return Status(r.service, 0, body);
  }
  // Symbols: [program path] 20 6B 24/25 start.
  std::string program;
  size_t at = 0;
  if (p.size() >= 2 && p[0] == 0x20 && p[1] == 0x68) {
    const uint16_t id = p[2] == 0x24 ? p[3] : u16(p, 4);
    auto it = programs_.find(id);
    if (it == programs_.end()) return Status(r.service, 0x05);
    program = it->second;
    at = p[2] == 0x24 ? 4 : 6;
  } else if (p.size() >= 2 && p[0] == 0x91) {
    const size_t n = p[1];
    std::string text(p.begin() + 2,
                     p.begin() + 2 + static_cast<ptrdiff_t>(std::min(n, p.size() - 2)));
    program = text.substr(std::min<size_t>(8, text.size()));  // after "Program:"
    at = 2 + n + n % 2;
  }
  if (at + 3 >= p.size() || p[at] != 0x20 || p[at + 1] != 0x6B) return Status(r.service, 0x05);
  uint32_t start = p[at + 2] == 0x24   ? p[at + 3]
                   : p[at + 2] == 0x25 ? u16(p, at + 4)
                                       : u32(p, at + 4);
  auto it = symbols_.find(program);
  if (it == symbols_.end()) return Status(r.service, 0);
  std::vector<uint8_t> body;
  size_t n = 0;
  bool more = false;
  for (const auto& s : it->second) {
    if (s.instance < start) continue;
    if (n == page_) {
      more = true;
      break;
    }
    put32(body, s.instance);
    put16(body, static_cast<uint16_t>(s.name.size()));
    body.insert(body.end(), s.name.begin(), s.name.end());
    put16(body, s.type);
    for (uint32_t dim : s.dims) put32(body, dim);
    ++n;
  }
  return Status(r.service, more ? 0x06 : 0, body);
}

std::vector<uint8_t> ScriptedController::templateAttrs(const Request& r) {
  const auto& p = r.path;
  const uint16_t id = p.size() >= 4 && p[2] == 0x24 ? p[3] : u16(p, 4);
  auto it = templates_.find(id);
  if (it == templates_.end()) return Status(r.service, 0x05);
  const Template& t = it->second;
  // Definition size in 32-bit words: member records, then the names with zero bytes,
  // plus the 23 bytes the read leaves out.
  size_t def = t.members.size() * 8 + t.name.size() + 1;
  for (const auto& m : t.members) def += m.name.size() + 1;
  const uint32_t words = static_cast<uint32_t>((def + 23 + 3) / 4);
  std::vector<uint8_t> b;
  put16(b, 4);
  put16(b, 4);
  put16(b, 0);
  put32(b, words);
  put16(b, 5);
  put16(b, 0);
  put32(b, t.sizeBytes);
  put16(b, 2);
  put16(b, 0);
  put16(b, static_cast<uint16_t>(t.members.size()));
  put16(b, 1);
  put16(b, 0);
  put16(b, t.handle);
  return Status(r.service, 0, b);
}

std::vector<uint8_t> ScriptedController::templateRead(const Request& r) {
  const auto& p = r.path;
  const uint16_t id = p.size() >= 4 && p[2] == 0x24 ? p[3] : u16(p, 4);
  auto it = templates_.find(id);
  if (it == templates_.end()) return Status(r.service, 0x05);
  const Template& t = it->second;
  std::vector<uint8_t> b;
  for (const auto& m : t.members) {
    put16(b, m.info);
    put16(b, m.type);
    put32(b, m.offset);
  }
  b.insert(b.end(), t.name.begin(), t.name.end());
  b.push_back(0);
  for (const auto& m : t.members) {
    b.insert(b.end(), m.name.begin(), m.name.end());
    b.push_back(0);
  }
  const size_t want = u16(r.data, 4);
  if (b.size() > want) b.resize(want);
  return Status(r.service, 0, b);
}

}  // namespace kel::platform::cip::testing
