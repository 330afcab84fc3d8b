// The read preview: whole register groups (or tag lists) read once, raw words beside
// the decoded value of every tag, each group failing on its own.
#include <fmt/format.h>

#include <boost/json.hpp>
#include <charconv>
#include <map>

#include "internal/api/machines/connection_internal.hpp"
#include "internal/api/machines/machines_internal.hpp"
#include "internal/api/respond.hpp"
#include "internal/core/json.hpp"
#include "internal/core/timefmt.hpp"
#include "internal/decode/decode.hpp"
#include "internal/driver/registry.hpp"
#include "internal/model/formula.hpp"
#include "internal/model/jsonread.hpp"
#include "internal/model/protocol.hpp"
#include "internal/model/text.hpp"
#include "internal/model/validate.hpp"

namespace kel::api {

namespace {

// Counts the addresses of all register groups together and is checked before the device is
// dialled.
constexpr int64_t kMaxAddresses = 10000;
// The message in previewItems spells this number out, so the two must be changed together.
constexpr size_t kMaxItemTags = 2000;
constexpr std::string_view kNotFinite =
    "Not a valid number in this byte order. Try another byte order.";

// Words per read as the protocols usually size them; only the deadline depends on it.
int64_t chunkOf(std::string_view registerType) {
  // Bits are packed, so far more of them fit in one read than the 125 words of a register read.
  if (registerType == model::kCoil || registerType == model::kDiscreteInput) return 2000;
  if (registerType == model::kItems) return 100;
  return 125;
}

// The index of a tag error path "g.tags[N]...", or none.
std::optional<size_t> tagIndex(std::string_view field) {
  // Must match the "g" that decodeGroup hands to ValidateTags. "g.tags[12].name" gives 12;
  // "g.name" gives none.
  constexpr std::string_view prefix = "g.tags[";
  if (field.substr(0, prefix.size()) != prefix) return std::nullopt;
  field.remove_prefix(prefix.size());
  size_t close = field.find(']');
  // Turns away both "g.tags[]" and a path without a closing bracket.
  if (close == 0 || close == std::string_view::npos) return std::nullopt;
  size_t i = 0;
  auto [p, ec] = std::from_chars(field.data(), field.data() + close, i);
  // The number has to reach right up to the bracket, so "g.tags[1x]" gives none instead of 1.
  if (ec != std::errc() || p != field.data() + close) return std::nullopt;
  return i;
}

// Picks the types for which the preview also shows the value in every byte order. Canon comes
// first so that other spellings of a type are recognised; types not listed get no such table.
bool wideType(const decode::DataType& t) {
  using T = decode::Type;
  switch (t.Canon().Id()) {
    case T::BCD32:
    case T::INT32:
    case T::INT64:
    case T::UINT32:
    case T::UINT64:
    case T::FLOAT32:
    case T::FLOAT64:
    case T::DATETIME:
      return true;
    default:
      return false;
  }
}

std::string decodeError(const kel::Err& e) {
  // Only a non-finite result gets the hint about the byte order; other failures keep the codec's
  // text.
  return kel::Is(e, decode::ErrNotFinite()) ? std::string(kNotFinite) : e.Text();
}

// Fills either the value or the error, so a tag does not show both.
void setDecoded(tagValue& tv, const Result<decode::Value>& v) {
  if (v)
    tv.value = *v;
  else
    tv.error = decodeError(v.err());
}

void writeValue(core::JsonWriter& j, const std::optional<decode::Value>& v) {
  // Null stands for a missing value and also for one WriteJSON turns down by returning false. Some
  // JSON must be written here in either case, because the key is already out.
  if (!v || !decode::WriteJSON(j, *v)) j.Null();
}

// error is written even when null, while errorCode, hex and allByteOrders appear only when there
// is something to show.
void writeGroup(core::JsonWriter& j, const groupResult& g) {
  j.BeginObject();
  j.Key("groupKey").String(g.groupKey);
  j.Key("ok").Bool(g.ok);
  j.Key("error");
  // The casts give both branches the type void, since the writer's result is not needed.
  g.error ? (void)j.String(*g.error) : (void)j.Null();
  if (!g.code.empty()) j.Key("errorCode").String(g.code);
  j.Key("raw").BeginArray();
  for (const rawValue& rv : g.raw) {
    j.BeginObject();
    j.Key("address").Int(rv.address);
    j.Key("dec").Int(rv.dec);
    if (!rv.hex.empty()) j.Key("hex").String(rv.hex);
    j.EndObject();
  }
  j.EndArray();
  j.Key("tags").BeginArray();
  for (const tagValue& t : g.tags) {
    j.BeginObject();
    j.Key("name").String(t.name);
    j.Key("value");
    writeValue(j, t.value);
    j.Key("error");
    t.error ? (void)j.String(*t.error) : (void)j.Null();
    if (t.allByteOrders) {
      j.Key("allByteOrders").BeginObject();
      for (const auto& [order, v] : *t.allByteOrders) {
        j.Key(order);
        writeValue(j, v);
      }
      j.EndObject();
    }
    j.EndObject();
  }
  j.EndArray();
  j.EndObject();
}

// ok is left at its default and raw and tags stay empty, so the client gets the message and the
// driver's code under the group's key.
groupResult failedGroup(std::string key, const kel::Err& e) {
  groupResult g;
  g.groupKey = std::move(key);
  g.error = errorMessage(e);
  g.code = driver::CodeOf(e);
  return g;
}

void answer(Response& w, const std::vector<groupResult>& groups, core::WallTime readAt,
            int64_t latency) {
  // True only if every group could be read. A tag that fails to decode does not count against it,
  // as its group stays ok, and a request without groups gives true. The status is 200 either way.
  bool ok = true;
  for (const groupResult& g : groups) ok = ok && g.ok;
  writeJSON(w, 200, [&](core::JsonWriter& j) {
    j.BeginObject();
    j.Key("ok").Bool(ok);
    j.Key("readAt").String(core::FormatTime(readAt));
    j.Key("latencyMs").Int(latency);
    j.Key("groups").BeginArray();
    for (const groupResult& g : groups) writeGroup(j, g);
    j.EndArray();
    j.EndObject();
  });
}

// One busy item is enough for previewRead to try the whole list again.
bool anyBusy(const std::vector<driver::ItemValue>& vals) {
  for (const driver::ItemValue& v : vals)
    if (v.Err && driver::CodeView(v.Err) == driver::kCodeDeviceBusy) return true;
  return false;
}

}  // namespace

// g holds stored addresses; base is added back only for the raw list and in the tag checks. With
// Start 0 and base 1 the first raw entry shows address 1. Whatever goes wrong with a tag lands in
// that tag's error, and the group stays ok.
groupResult decodeGroup(std::string_view key, int64_t base, const model::Group& g,
                        const driver::RawRange& read) {
  groupResult out;
  out.groupKey = std::string(key);
  out.ok = true;
  const bool bits = g.RegisterType.Bits();
  if (bits) {
    for (size_t i = 0; i < read.Bits.size(); ++i)
      out.raw.push_back({int64_t(i) + g.Start + base, read.Bits[i] ? 1 : 0, ""});
  } else {
    for (size_t i = 0; i < read.Words.size(); ++i)
      out.raw.push_back(
          {int64_t(i) + g.Start + base, read.Words[i], fmt::format("0x{:04X}", read.Words[i])});
  }

  std::map<size_t, std::string> refused;  // the first message per tag
  // Errors whose path names no tag are passed over here. emplace leaves an existing entry alone,
  // which is what keeps the first message for each tag.
  for (const model::FieldError& e : model::ValidateTags(base, "g", g))
    if (auto i = tagIndex(e.Field)) refused.emplace(*i, e.Message);

  for (size_t i = 0; i < g.Tags.size(); ++i) {
    const model::Tag& t = g.Tags[i];
    tagValue tv;
    tv.name = t.Name;
    // A refused tag is not decoded but still takes its place, so the answer has the tags in
    // request order.
    if (auto it = refused.find(i); it != refused.end()) {
      tv.error = it->second;
      out.tags.push_back(std::move(tv));
      continue;
    }
    const int64_t off = t.Address - g.Start;  // inside the group: the tag checks saw to it
    const decode::Spec spec = t.Spec();
    if (bits) {
      if (off >= 0 && size_t(off) < read.Bits.size())
        tv.value = decode::Bit(read.Bits[size_t(off)]);
      else
        setDecoded(tv, decode::Words({}, spec, model::ApplyFormula));  // the driver gave fewer bits
    } else {
      // Never past what the driver returned: a short answer is the codec's too-few error.
      std::span<const uint16_t> words(read.Words);
      // An offset equal to the size gives an empty span, which is allowed; one beyond it would be
      // undefined for subspan, hence the test. With 10 words from address 0, a tag at 8 gets words
      // 8 and 9.
      words = off >= 0 && size_t(off) <= words.size() ? words.subspan(size_t(off))
                                                      : std::span<const uint16_t>();
      // Gets all words up to the end of the group; the codec takes as many as the type needs.
      setDecoded(tv, decode::Words(words, spec, model::ApplyFormula));
      if (wideType(t.DataType)) {
        // Creates the list even before there is an entry, so the key appears for every wide type.
        tv.allByteOrders.emplace();
        for (const decode::OrderValue& ov : decode::AllByteOrders(words, spec, model::ApplyFormula))
          tv.allByteOrders->emplace_back(std::string(ov.order), ov.value);
      }
    }
    out.tags.push_back(std::move(tv));
  }
  return out;
}

// Reads once and, while an item reports busy, up to three times more, with pauses of 200, 400 and
// 600 ms: at most four reads and 1.2 seconds of waiting. Each retry reads the full list, so all
// values come from the same answer.
Result<std::vector<driver::ItemValue>> previewRead(const core::Context& ctx,
                                                   const core::Clock& clock, driver::ItemDriver& d,
                                                   std::span<const driver::Item> items) {
  auto res = d.ReadItems(ctx, items);
  for (int pause : {200, 400, 600}) {
    // A read that failed as a whole is not repeated; only busy items are a reason to wait.
    if (!res || !anyBusy(*res)) break;
    if (!clock.Sleep(ctx, std::chrono::milliseconds(pause))) break;  // the last answer stands
    res = d.ReadItems(ctx, items);
  }
  return res;
}

namespace conn {

struct Routes::previewGroup {
  std::string key;
  model::Group group;  // stored form
};

// Collects the groups from the body, converts and checks them, then dials and reads one group
// after another. Refusals of the request happen before dialling; from the first read on, failures
// go into the groups of a 200 answer.
void Routes::preview(Response& w, Request& r) {
  connRequest c;
  struct rawGroup {
    std::string key, registerType;
    int64_t start = 0, end = 0;
    std::vector<model::Tag> tags;
  };
  // Held as sent, because the address base that turns them into stored form is only certain once
  // the whole body has been read.
  std::vector<rawGroup> raw;
  kel::Err badTags;  // the first group whose tags could not be read
  if (!read(w, r, c, [&](JsonIn& in) {
        in.Array("groups", [&](JsonIn& g) {
          rawGroup rg;
          g.Str("key", rg.key)
              .Str("registerType", rg.registerType)
              .Int("startAddress", rg.start)
              .Int("endAddress", rg.end);
          const boost::json::value* tags = g.Get("tags");
          // Once a group's tags have failed, those of later groups are not read, so badTags keeps
          // the first failure.
          if (tags != nullptr && !tags->is_null() && !badTags) {
            // raw.size() is this group's own index, as it is pushed only below: the first group
            // reports "groups[0].tags".
            auto list = model::FromJSON<std::vector<model::Tag>>(
                *tags, fmt::format("groups[{}].tags", raw.size()));
            if (list)
              rg.tags = std::move(*list);
            else
              badTags = list.err();
          }
          // Pushed even when its tags failed, so the indexes stay in step with the body.
          raw.push_back(std::move(rg));
        });
      }))
    return;
  if (badTags) return machinesarea::badBody(w, badTags);

  std::vector<previewGroup> groups;
  int64_t addresses = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    previewGroup pg;
    // A group without a key is named by position, starting at g1, so the client can still match
    // the answers.
    pg.key = raw[i].key.empty() ? fmt::format("g{}", i + 1) : raw[i].key;
    model::Group& g = pg.group;
    g.RegisterType = model::RegisterType(raw[i].registerType);
    // Addresses come from the request: saturating, so a hostile one is refused below
    // instead of overflowing.
    g.Start = model::detail::SatSub(raw[i].start, c.addressBase);
    g.End = model::detail::SatSub(raw[i].end, c.addressBase);
    g.Tags = std::move(raw[i].tags);
    // Tags shift by the same base as their group, so the offsets in decodeGroup stay right: with
    // base 1, address 1 becomes 0.
    for (model::Tag& t : g.Tags) t.Address = model::detail::SatSub(t.Address, c.addressBase);

    // Checked without its tags, so a bad tag does not refuse the request; decodeGroup reports it
    // beside the values of the others.
    model::Group alone = g;
    alone.Tags.clear();
    model::Errors errs = model::ValidateGroups({alone}, c.addressBase);
    if (!errs.empty()) {
      model::Errors fixed;
      const std::string at = fmt::format("groups[{}]", i);
      // The group was checked as a list of one, so paths say groups[0]. The 9 characters of that
      // text are replaced by the real index: for the third group, groups[2].
      for (const model::FieldError& e : errs) {
        std::string f = e.Field;
        if (size_t p = f.find("groups[0]"); p != std::string::npos) f.replace(p, 9, at);
        fixed.add(std::move(f), e.Message);
      }
      return fail(w, r, model::AsError(std::move(fixed)));
    }
    // The saturating sum keeps many huge groups from wrapping round to a total below the limit.
    addresses = model::detail::SatAdd(addresses, std::max<int64_t>(0, g.Size()));
    groups.push_back(std::move(pg));
  }

  const model::ProtocolInfo* row = model::Protocol(c.protocol);
  // Protocols that read by item leave here, before the address limit, which means nothing to them.
  // An unknown protocol has no row and goes on to dial.
  if (row != nullptr && row->Items) return previewItems(w, r, c, groups);

  if (addresses > kMaxAddresses)
    return validationError(
        w, "groups", fmt::format("Preview reads at most {} addresses at a time", kMaxAddresses));
  Driver d = dial(w, c);
  // dial has already written the answer when it gives no driver.
  if (!d) return;
  int64_t reads = 0;
  for (const previewGroup& pg : groups) {
    const int64_t n = pg.group.Size();
    if (n > 0) {
      const int64_t chunk = chunkOf(pg.group.RegisterType.Name());
      // Rounds up: 300 words at 125 each are (300 + 124) / 125 = 3 reads.
      reads += (n + chunk - 1) / chunk;
    }
  }
  // One deadline for all groups, sized by the total number of reads.
  auto [ctx, cancel] = requestContext(r.ctx, reads, c);
  // The steady clock, so setting the system time during the read cannot distort the latency.
  const core::SteadyTime t0 = clock().Steady();
  std::optional<core::WallTime> readAt;
  std::vector<groupResult> out;
  for (const previewGroup& pg : groups) {
    const model::Group& g = pg.group;
    auto res =
        d->ReadRange(ctx, driver::Range{g.RegisterType.Name(), uint16_t(g.Start), uint16_t(g.End)});
    // A failed group does not end the loop; the next ones are still read.
    if (!res) {
      out.push_back(failedGroup(pg.key, res.err()));
      continue;
    }
    // The time of the first group that could be read; if none could, the answer falls back to the
    // current time.
    if (!readAt) readAt = res->ReadAt;
    out.push_back(decodeGroup(pg.key, c.addressBase, g, *res));
  }
  const int64_t latency = msSince(t0);
  cancel();
  answer(w, out, readAt.value_or(clock().Now()), latency);
}

// The same preview for protocols that read tags by item. Addresses play no part, so there is no
// raw list, and the driver must be an ItemDriver.
void Routes::previewItems(Response& w, Request& r, const connRequest& c,
                          const std::vector<previewGroup>& groups) {
  size_t total = 0;
  for (size_t i = 0; i < groups.size(); ++i) {
    const auto& tags = groups[i].group.Tags;
    total += tags.size();
    for (size_t j = 0; j < tags.size(); ++j) {
      // Every item is parsed before dialling, so a typing error costs no connection. Without a
      // registry every tag is refused.
      kel::Err e = d_.drivers ? d_.drivers->ParseItem(c.protocol, tags[j].Item)
                              : Err::New("no tags by address");
      if (e) return validationError(w, fmt::format("groups[{}].tags[{}].item", i, j), e.Text());
    }
  }
  // Comes after the loop, so a bad item is reported before too many tags.
  if (total > kMaxItemTags)
    return validationError(w, "groups", "Preview reads at most 2000 tags at a time");
  Driver d = dial(w, c);
  if (!d) return;
  // dial returns the general driver type; only an ItemDriver has ReadItems.
  auto* items = dynamic_cast<driver::ItemDriver*>(d.get());
  if (items == nullptr)
    return validationError(w, "protocol", "The driver does not read tags by address");
  // One read per group and one to spare for sizing the deadline.
  auto [ctx, cancel] = requestContext(r.ctx, int64_t(groups.size()) + 1, c);
  // Taken before the first read, because item values bring no read time of their own into this
  // answer.
  const core::WallTime readAt = clock().Now();
  const core::SteadyTime t0 = clock().Steady();
  std::vector<groupResult> out;
  for (const previewGroup& pg : groups) {
    std::vector<driver::Item> list;
    // Built in tag order, since the values are matched to the tags by index below.
    for (const model::Tag& t : pg.group.Tags)
      list.push_back({t.Item, t.DataType.Canon(), t.StringLength.value_or(0)});
    auto res = previewRead(ctx, clock(), *items, list);
    // Fewer values than items would let the loop below index past the end, so a wrong count fails
    // the whole group.
    if (res && res->size() != list.size())
      res = Err::Newf("driver returned {} values for {} items", res->size(), list.size());
    if (!res) {
      out.push_back(failedGroup(pg.key, res.err()));
      continue;
    }
    groupResult g;
    g.groupKey = pg.key;
    g.ok = true;
    for (size_t i = 0; i < list.size(); ++i) {
      const model::Tag& t = pg.group.Tags[i];
      tagValue tv;
      tv.name = t.Name;
      const driver::ItemValue& v = (*res)[i];
      // An item's error stays with its tag; the group remains ok and the other tags keep their
      // values.
      if (v.Err) {
        tv.error = errorMessage(v.Err);
      } else {
        decode::Spec spec = t.Spec();
        spec.ByteOrder = decode::ByteOrder("ABCD");  // drivers deliver item words so
        // Like the byte order, the tag's own bit index is set aside here: it describes a place
        // within a register, not an item's words.
        spec.BitIndex = 0;
        setDecoded(tv, decode::Words(v.Words, spec, model::ApplyFormula));
      }
      g.tags.push_back(std::move(tv));
    }
    out.push_back(std::move(g));
  }
  // Taken before the answer is written, so it covers the reads and the pauses between retries but
  // not dialling.
  const int64_t latency = msSince(t0);
  cancel();
  answer(w, out, readAt, latency);
}

}  // namespace conn

}  // namespace kel::api
