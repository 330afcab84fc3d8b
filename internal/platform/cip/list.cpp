// Listing of symbols, programs and structure templates into the client's caches.
// Continued listings (status 6) are loops that must make progress; nested templates are
// read under the caller's Context with a bounded, cycle-free nesting chain.
#include <algorithm>

#include "internal/core/gofmt.hpp"
#include "internal/platform/cip/client.hpp"
#include "internal/platform/cip/read.hpp"

namespace kel::platform::cip {

namespace {

constexpr int kMaxTemplateDepth = 16;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<int> arrayOrder(const TagInfo& i) {
  if (i.Dimension3 != 0)
    return {static_cast<int>(i.Dimension1), static_cast<int>(i.Dimension2),
            static_cast<int>(i.Dimension3)};
  if (i.Dimension2 != 0) return {static_cast<int>(i.Dimension1), static_cast<int>(i.Dimension2)};
  if (i.Dimension1 != 0) return {static_cast<int>(i.Dimension1)};
  return {};
}

// The template instance of a 16-bit type word; 0 for none.
uint32_t templateOf(uint16_t type) {
  return (type & 0x8000) != 0 && (type & 0x1000) == 0 ? (type & 0x0FFFu) : 0;
}

TagInfo infoOf(const listedSymbol& s) {
  TagInfo i;
  i.Type = s.type;
  i.TypeInfo = s.typeInfo;
  i.Dimension1 = s.dims[0];
  i.Dimension2 = s.dims[1];
  i.Dimension3 = s.dims[2];
  return i;
}

std::vector<uint8_t> symbolRequestData() {
  std::vector<uint8_t> d;
  for (uint16_t v : {uint16_t{3}, uint16_t{1}, uint16_t{2}, uint16_t{8}}) PutLE(d, v);
  return d;
}

}  // namespace

Err readSymbol(CIPItem& it, listedSymbol& s, const char* headerText, const char* nameText) {
  uint16_t n = 0;
  if (Err e = it.ReadLE(s.instance); e) return Errorf(Kind::Malformed, e, headerText, W{e});
  if (Err e = it.ReadLE(n); e) return Errorf(Kind::Malformed, e, headerText, W{e});
  s.name.assign(n, '\0');
  if (Err e = it.ReadFull(std::span(reinterpret_cast<uint8_t*>(s.name.data()), n)); e)
    return Errorf(Kind::Malformed, e, nameText, W{e});
  uint8_t f[14];
  if (Err e = it.ReadFull(f); e)
    return Errorf(Kind::Malformed, e, "problem reading tag footer. {}", W{e});
  s.type = f[0];
  s.typeInfo = f[1];
  std::memcpy(&s.dims[0], f + 2, 4);
  std::memcpy(&s.dims[1], f + 6, 4);
  std::memcpy(&s.dims[2], f + 10, 4);
  return {};
}

uint32_t UDTDescriptor::Size() const {
  uint32_t most = 0;
  for (const auto& m : Members)
    most = std::max(most, m.Info.Offset + static_cast<uint32_t>(
                                              CIPType{static_cast<uint8_t>(m.Info.Type)}.Size()));
  return most;
}

bool isValidTag(std::string_view name) {
  if (name.empty()) return false;
  if (name.substr(0, 2) == "__") return false;
  if (name.find(':') != std::string_view::npos && name.substr(0, 7) != "Program") return false;
  return true;
}

std::string cleanTemplateName(std::string_view s) {
  if (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return std::string(s.substr(0, s.find(';')));
}

Result<std::map<std::string, std::shared_ptr<KnownProgram>>> decodeProgramList(
    CIPItem& it, LoggerInterface* log) {
  std::map<std::string, std::shared_ptr<KnownProgram>> progs;
  for (;;) {
    uint8_t h[8];
    if (it.Remaining() < sizeof h) {
      if (log) log->Debug("got last item");
      break;
    }
    (void)it.ReadFull(h);
    uint16_t id;
    uint32_t len;
    std::memcpy(&id, h, 2);
    std::memcpy(&len, h + 4, 4);
    if (len > it.Remaining()) {
      if (log)
        log->Warn("program list reply is not valid",
                  {{"nameLen", len}, {"remaining", it.Remaining()}});
      return Err::Of(CIPStatusError(CIPStatus{0x00}, CIPStatus{0x11}));
    }
    std::string name(len, '\0');
    (void)it.ReadFull(std::span(reinterpret_cast<uint8_t*>(name.data()), len));
    const std::string trimmed(core::TrimSpace(name));
    auto p = std::make_shared<KnownProgram>();
    p->Name = trimmed;
    p->ID = id;
    progs[lower(trimmed)] = std::move(p);
  }
  return progs;
}

Result<msgGetTemplateAttrListResponse> decodeTemplateAttrs(CIPItem& it) {
  it.Pos = 0;
  uint8_t b[36];
  if (Err e = it.ReadFull(b)) return Errorf(Kind::Malformed, e, "problem reading result. {}", W{e});
  msgGetTemplateAttrListResponse m;
  size_t at = 0;
  auto get = [&](auto& v) {
    std::memcpy(&v, b + at, sizeof v);
    at += sizeof v;
  };
  get(m.SequenceCount);
  get(m.Service);
  get(m.Reserved);
  get(m.Status);
  get(m.Status_extended);
  get(m.Count);
  get(m.SizeWords_ID);
  get(m.SizeWords_Status);
  get(m.SizeWords);
  get(m.SizeBytes_ID);
  get(m.SizeBytes_Status);
  get(m.SizeBytes);
  get(m.MemberCount_ID);
  get(m.MemberCount_Status);
  get(m.MemberCount);
  get(m.Handle_ID);
  get(m.Handle_Status);
  get(m.Handle);
  return m;
}

Result<UDTDescriptor> decodeTemplate(CIPItem& it, uint32_t instance,
                                     const msgGetTemplateAttrListResponse& attrs) {
  std::vector<msgMemberInfo> infos(attrs.MemberCount);
  for (auto& m : infos) {
    uint8_t b[8];
    if (Err e = it.ReadFull(b))
      return Errorf(Kind::Malformed, e, "couldn't read memberinfos. {}", W{e});
    std::memcpy(&m.Info, b, 2);
    std::memcpy(&m.Type, b + 2, 2);
    std::memcpy(&m.Offset, b + 4, 4);
  }
  auto rest = it.Rest();
  const auto zero = std::find(rest.begin(), rest.end(), uint8_t{0});
  if (zero == rest.end())
    return Errorf(Kind::Malformed, platform::netx::ErrUnexpectedEndOfStream(),
                  "couldn't read struct name. {}", "unexpected EOF");
  UDTDescriptor d;
  d.Instance_ID = instance;
  d.Name = cleanTemplateName(std::string(rest.begin(), zero + 1));
  d.Info = attrs;
  auto at = zero + 1;
  for (const auto& m : infos) {
    if (at == rest.end())
      return Errorf(Kind::Malformed, platform::netx::ErrEndOfStream(),
                    "couldn't read field name. {}", "EOF");
    auto z = std::find(at, rest.end(), uint8_t{0});
    UDTMemberDescriptor md;
    md.Name.assign(at, z);
    md.Info = m;
    at = z == rest.end() ? z : z + 1;
    d.Members.push_back(std::move(md));
  }
  return d;
}

Result<std::pair<CIPItem, uint16_t>> Client::listRequest(const core::Context& ctx, uint8_t service,
                                                         std::span<const uint8_t> path,
                                                         std::span<const uint8_t> data,
                                                         std::string_view headText) {
  CIPItem it = CIPItem::NewConnectedData();
  putServiceReq(it, static_cast<uint16_t>(NextConnectedSequence()), service,
                static_cast<uint8_t>(path.size() / 2));
  it.Write(path);
  it.Write(data);
  auto r = sendConnected(ctx, it);
  if (!r) return r.err();
  if (r->Payload.Data.empty())
    return Errorf(Kind::Malformed, platform::netx::ErrEndOfStream(), "couldn't parse items. {}",
                  "EOF");
  r->Payload.Pos = std::min<size_t>(6, r->Payload.Data.size());
  auto items = readItems(r->Payload);
  if (!items) return Errorf(Kind::Inherit, items.err(), "couldn't parse items. {}", W{items.err()});
  if (items->size() < 2)
    return Errorf(Kind::Malformed, {}, "reply has {} items, expected 2", items->size());
  CIPItem reply = std::move((*items)[1]);
  uint8_t head[6];
  if (Err e = reply.ReadFull(head)) return Errorf(Kind::Malformed, e, headText, W{e});
  return std::make_pair(std::move(reply), static_cast<uint16_t>(head[4] | head[5] << 8));
}

Err Client::ListAllProgramsWithContext(const core::Context& ctx) {
  opts_.Logger->Debug("listing all programs");
  const std::vector<uint8_t> path{0x20, 0x68, 0x24, 0x00};
  std::vector<uint8_t> data;
  PutLE(data, uint16_t{1});
  PutLE(data, uint16_t{0x1C});
  auto r = GenericCIPMessageWithContext(ctx, 0x55, path, data);
  if (r.err) {
    opts_.Logger->Warn(
        "problem reading programs directly  Some controllers don't support this method. Use "
        "ListAllTags to attempt fallback.",
        {{"error", r.err}});
    return Errorf(Kind::Inherit, r.err, "problem reading programs: {}", W{r.err});
  }
  auto progs = decodeProgramList(*r.item, opts_.Logger.get());
  if (!progs) return progs.err();
  knownPrograms_ = std::move(*progs);
  ++listings_;
  return {};
}

Result<std::vector<KnownTag>> Client::ListSubTagsWithContext(const core::Context& ctx,
                                                             const KnownProgram& program,
                                                             uint32_t start) {
  if (start == 0) start = 1;
  std::vector<KnownTag> out;
  out.reserve(100);
  auto parent = std::make_shared<KnownProgram>(program);
  for (bool first = true;; first = false) {
    opts_.Logger->Debug("readall", {{"start id", start}});
    std::vector<uint8_t> path = program.Bytes();
    path.insert(path.end(), {0x20, 0x6B});
    auto inst = CIPInstance{start}.Bytes();
    path.insert(path.end(), inst.begin(), inst.end());
    auto r = listRequest(ctx, 0x55, path, symbolRequestData(), "problem reading tag header. {}");
    if (!r) {
      if (first) return r.err();
      return Errorf(Kind::Inherit, r.err(), "problem listing subtags. {}", W{r.err()});
    }
    CIPItem& it = r->first;
    uint32_t last = start;
    size_t entries = 0;
    while (it.Remaining() > 0) {
      listedSymbol s;
      if (Err e =
              readSymbol(it, s, "problem reading tag header. {}", "problem reading tag header. {}"))
        return e;
      last = s.instance;
      ++entries;
      KnownTag t;
      t.Name = "program:" + program.Name + "." + s.name;
      t.Info = infoOf(s);
      t.Instance = s.instance;
      t.Array_Order = arrayOrder(infoOf(s));
      t.Parent = parent;
      if (!isValidTag(s.name)) continue;
      knownTags_[lower(t.Name)] = t;
      ++listings_;
      if (first) out.push_back(std::move(t));
    }
    if (r->second != 6) break;
    if (entries == 0 || last <= start)
      return Errorf(Kind::Malformed, {}, "symbol listing made no progress at instance {}", start);
    start = last;
  }
  return out;
}

Err Client::ListAllTagsWithContext(const core::Context& ctx, uint32_t start) {
  if (start == 0) start = 1;
  bool fallback = false;
  if (start == 1) {
    if (Err e = ListAllProgramsWithContext(ctx)) {
      if (!As<CIPStatusError>(e))
        return Errorf(Kind::Inherit, e, "problem listing programs: {}", W{e});
      knownPrograms_.emplace();
      fallback = true;
    }
    std::vector<std::shared_ptr<KnownProgram>> progs;
    for (auto& [k, p] : *knownPrograms_) progs.push_back(p);
    for (const auto& p : progs)
      if (auto sub = ListSubTagsWithContext(ctx, *p, 1); !sub)
        return Errorf(Kind::Inherit, sub.err(), "problem listing sub tags for {}: {}",
                      Name{p->Name}, W{sub.err()});
  }
  for (;;) {
    std::vector<uint8_t> path{0x20, 0x6B};
    auto inst = CIPInstance{start}.Bytes();
    path.insert(path.end(), inst.begin(), inst.end());
    auto r = listRequest(ctx, 0x55, path, symbolRequestData(),
                         "problem reading list instance header. {}");
    if (!r) return r.err();
    CIPItem& it = r->first;
    uint32_t last = start;
    size_t entries = 0;
    while (it.Remaining() > 0) {
      listedSymbol s;
      if (Err e =
              readSymbol(it, s, "problem reading tag header. {}", "problem reading tag name. {}"))
        return e;
      last = s.instance;
      ++entries;
      KnownTag t;
      t.Name = s.name;
      t.Info = infoOf(s);
      t.Instance = s.instance;
      t.Array_Order = arrayOrder(infoOf(s));
      if (!isValidTag(s.name)) continue;
      if (s.name.rfind("Program:", 0) == 0 && s.name.size() > 8) {
        if (!fallback) continue;
        auto p = std::make_shared<KnownProgram>();
        p->Name = s.name.substr(8);
        (*knownPrograms_)[lower(p->Name)] = p;
        if (auto sub = ListSubTagsWithContext(ctx, *p, 1); !sub)
          return Errorf(Kind::Inherit, sub.err(), "problem listing sub tags for {}: {}",
                        Name{p->Name}, W{sub.err()});
      }
      const uint16_t word = static_cast<uint16_t>(s.type | (s.typeInfo << 8));
      if (const uint32_t tmpl = templateOf(word); tmpl != 0) {
        opts_.Logger->Debug("Looking up template", {{"tag name", s.name}});
        auto udt = std::make_shared<UDTDescriptor>();
        if (Err e = ListMembersWithContext(ctx, tmpl, *udt)) {
          opts_.Logger->Error("problem reading member list",
                              {{"string", s.name}, {"template ID", tmpl}, {"error", e}});
        } else {
          opts_.Logger->Debug("found UDT of some sort", {{"name", udt->Name}});
          t.UDT = udt;
          knownTypes_[udt->Name] = udt;
        }
      }
      knownTags_[lower(t.Name)] = std::move(t);
      ++listings_;
    }
    if (r->second != 6) return {};
    if (entries == 0 || last <= start)
      return Errorf(Kind::Malformed, {}, "symbol listing made no progress at instance {}", start);
    start = last;
  }
}

Result<msgGetTemplateAttrListResponse> Client::GetTemplateInstanceAttrWithContext(
    const core::Context& ctx, uint32_t instance) {
  if (instance == 0) instance = 1;
  opts_.Logger->Debug("list members", {{"instance", instance}});
  std::vector<uint8_t> path{0x20, 0x6C};
  auto inst = CIPInstance{instance}.Bytes();
  path.insert(path.end(), inst.begin(), inst.end());
  std::vector<uint8_t> data;
  for (uint16_t v : {uint16_t{4}, uint16_t{4}, uint16_t{5}, uint16_t{2}, uint16_t{1}})
    PutLE(data, v);
  auto r = listRequest(ctx, 0x03, path, data, "problem reading result. {}");
  if (!r) return r.err();
  // The 36-byte record starts at the reply data's head.
  return decodeTemplateAttrs(r->first);
}

Err Client::ListMembersWithContext(const core::Context& ctx, uint32_t instance,
                                   UDTDescriptor& out) {
  std::vector<uint32_t> chain;
  return listMembers(ctx, instance, out, chain);
}

Err Client::listMembers(const core::Context& ctx, uint32_t instance, UDTDescriptor& out,
                        std::vector<uint32_t>& chain) {
  if (auto it = knownTypesByID_.find(instance); it != knownTypesByID_.end()) {
    out = *it->second;
    return {};
  }
  auto attrs = GetTemplateInstanceAttrWithContext(ctx, instance);
  if (!attrs)
    return Errorf(Kind::Inherit, attrs.err(), "couldn't get template info. {}", W{attrs.err()});
  if (attrs->SizeWords < 6)
    return Errorf(Kind::Malformed, {}, "template {}: definition of {} words is too short", instance,
                  attrs->SizeWords);
  opts_.Logger->Debug("list members", {{"instance", instance}});
  std::vector<uint8_t> path{0x20, 0x6C};
  auto inst = CIPInstance{instance}.Bytes();
  path.insert(path.end(), inst.begin(), inst.end());
  std::vector<uint8_t> data;
  PutLE(data, uint32_t{0});
  PutLE(data, static_cast<uint16_t>(attrs->SizeWords * 4 - 23));
  auto r = listRequest(ctx, 0x4C, path, data, "couldn't read member info header. {}");
  if (!r) return r.err();
  auto decoded = decodeTemplate(r->first, instance, *attrs);
  if (!decoded) return decoded.err();
  UDTDescriptor d = std::move(*decoded);
  chain.push_back(instance);
  for (auto& md : d.Members) {
    const uint32_t nested = templateOf(md.Info.Type);
    if (nested == 0) continue;
    const bool cycle = std::find(chain.begin(), chain.end(), nested) != chain.end();
    auto sub = std::make_shared<UDTDescriptor>();
    if (cycle || static_cast<int>(chain.size()) >= kMaxTemplateDepth ||
        listMembers(ctx, nested, *sub, chain)) {
      opts_.Logger->Debug("couldn't get udt", {{"name", md.Name}, {"type", md.Info.Type}});
      continue;
    }
    md.UDT = sub;
  }
  chain.pop_back();
  auto stored = std::make_shared<UDTDescriptor>(d);
  knownTypesByID_[instance] = stored;
  out = std::move(d);
  return {};
}

}  // namespace kel::platform::cip
