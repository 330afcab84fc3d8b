// sameConfig and sameWriteLayout: what makes the poller replace a runner, and whether
// the replacement may take over the queued writes.
#include "internal/poller/layout.hpp"

#include <openssl/evp.h>

#include <bit>
#include <memory>
#include <string_view>

#include "internal/poller/poller.hpp"

namespace kel::poller {

namespace detail {

namespace {

// Feeds fields to SHA-256 in a form that tells them apart: strings and lists carry their
// lengths, optionals whether they are set.
class hasher {
 public:
  hasher() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }

  void add(std::string_view s) {
    add(static_cast<uint64_t>(s.size()));
    EVP_DigestUpdate(ctx_.get(), s.data(), s.size());
  }
  void add(const char* s) { add(std::string_view(s)); }
  void add(const std::string& s) { add(std::string_view(s)); }
  void add(uint64_t v) { EVP_DigestUpdate(ctx_.get(), &v, sizeof v); }
  void add(int64_t v) { add(static_cast<uint64_t>(v)); }
  void add(bool v) { add(static_cast<uint64_t>(v)); }
  // Equal numbers digest alike (0 and -0 too).
  void add(double v) { add(std::bit_cast<uint64_t>(v == 0 ? 0.0 : v)); }
  template <class T>
  void add(const std::optional<T>& v) {
    add(v.has_value());
    if (v) add(*v);
  }
  void add(const model::Simulation& s) {
    add(s.Pattern);
    add(s.Min);
    add(s.Max);
    add(s.PeriodS);
    add(s.Initial);
    add(s.Noise);
    add(static_cast<uint64_t>(s.Values.size()));
    for (const std::string& v : s.Values) add(v);
    add(s.Source);
    add(s.LagS);
    add(s.Retentive);
    add(s.Expr);
  }

  std::array<unsigned char, 32> sum() {
    std::array<unsigned char, 32> out{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &n);
    return out;
  }

 private:
  struct freeCtx {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, freeCtx> ctx_;
};

// Every field that model::Tag's operator== compares.
void addTag(hasher& h, const model::Tag& t) {
  h.add(t.ID);
  h.add(t.GroupID);
  h.add(t.MachineID);
  h.add(t.Name);
  h.add(t.Address);
  h.add(t.Item);
  h.add(t.DataType.Name());
  h.add(t.BitIndex);
  h.add(t.ByteOrder.Name());
  h.add(t.StringLength);
  h.add(t.Scale);
  h.add(t.Offset);
  h.add(t.Unit);
  h.add(t.Description);
  h.add(t.Deadband);
  h.add(t.Writable);
  h.add(t.WriteMin);
  h.add(t.WriteMax);
  h.add(t.WriteStep);
  h.add(t.ConfirmRequired);
  h.add(t.BitWriteMode);
  h.add(t.StringPadding.Name());
  h.add(t.Formula);
  h.add(t.Simulation);
  h.add(t.WriteRole);
  h.add(t.writableSet);
}

void addLayout(hasher& h, const tagLayout& l) {
  h.add(l.RegisterType);
  h.add(l.Address);
  h.add(l.Item);
  h.add(l.DataType);
  h.add(l.BitIndex);
  h.add(l.ByteOrder);
  h.add(l.StringLength);
  h.add(l.Scale);
  h.add(l.Offset);
  h.add(l.Padding);
  h.add(l.Formula);
  h.add(l.BitWriteMode);
  h.add(l.Writable);
  h.add(l.WriteMin);
  h.add(l.WriteMax);
  h.add(l.HasMin);
  h.add(l.HasMax);
}

// m without its tags and without what a runner does not depend on. The copy of a machine
// that still holds its tags takes them along for a moment: that is the poller's one copy
// per comparison, off the scan path.
model::Machine blank(model::Machine m) {
  for (model::Group& g : m.Groups) std::vector<model::Tag>().swap(g.Tags);
  m.Description.clear();
  m.CreatedAt = {};
  m.UpdatedAt = {};
  m.LineName.clear();
  return m;
}

}  // namespace

writeLayout layoutOf(const model::Machine& m) {
  writeLayout l;
  l.Protocol = m.Protocol;
  l.IP = m.IP;
  l.BackupIP = m.BackupIP;
  l.Port = m.Port;
  l.UnitID = m.UnitID;
  l.AddressBase = m.AddressBase;
  l.Settings = m.Settings;
  l.Simulated = m.Simulated;
  l.Internal = m.Internal;
  for (const model::Group& g : m.Groups) {
    for (const model::Tag& t : g.Tags) {
      tagLayout& tl = l.Tags[t.ID];
      tl.RegisterType = g.RegisterType.Name();
      tl.Address = t.Address;
      tl.Item = t.Item;
      tl.DataType = t.DataType.Name();
      tl.BitIndex = t.BitIndex.value_or(-1);
      tl.ByteOrder = t.ByteOrder.Name();
      tl.StringLength = t.StringLength.value_or(0);
      tl.Scale = t.Scale;
      tl.Offset = t.Offset;
      tl.Padding = t.StringPadding.Name();
      tl.Formula = t.Formula;
      tl.BitWriteMode = t.BitWriteMode;
      tl.Writable = t.Writable;
      tl.HasMin = t.WriteMin.has_value();
      tl.HasMax = t.WriteMax.has_value();
      tl.WriteMin = t.WriteMin.value_or(0);
      tl.WriteMax = t.WriteMax.value_or(0);
    }
  }
  return l;
}

tagDigests digestOf(const model::Machine& m) {
  hasher config;
  size_t n = 0;
  for (const model::Group& g : m.Groups) n += g.Tags.size();
  config.add(static_cast<uint64_t>(n));
  for (const model::Group& g : m.Groups) {
    // Where one group's tags end and the next one's begin.
    config.add(static_cast<uint64_t>(g.Tags.size()));
    for (const model::Tag& t : g.Tags) addTag(config, t);
  }
  hasher layout;
  const writeLayout l = layoutOf(m);
  layout.add(static_cast<uint64_t>(l.Tags.size()));
  for (const auto& [id, tl] : l.Tags) {
    layout.add(id);
    addLayout(layout, tl);
  }
  return {config.sum(), layout.sum()};
}

bool sameConfig(const model::Machine& a, const tagDigests& da, const model::Machine& b,
                const tagDigests& db) {
  return da.config == db.config && blank(a) == blank(b);
}

bool sameWriteLayout(const model::Machine& a, const tagDigests& da, const model::Machine& b,
                     const tagDigests& db) {
  if (da.layout != db.layout) return false;
  return layoutOf(blank(a)) == layoutOf(blank(b));
}

}  // namespace detail

bool sameConfig(const model::Machine& a, const model::Machine& b) {
  return detail::sameConfig(a, detail::digestOf(a), b, detail::digestOf(b));
}

bool sameWriteLayout(const model::Machine& a, const model::Machine& b) {
  return detail::sameWriteLayout(a, detail::digestOf(a), b, detail::digestOf(b));
}

}  // namespace kel::poller
