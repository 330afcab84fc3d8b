// Frames of the live channel: value tuples and reply objects with sorted keys.
#include "internal/api/channel.hpp"

#include <cmath>

#include "internal/core/json.hpp"
#include "internal/live/live.hpp"

namespace kel::api {

namespace {

// The operator access view does not exist yet: nothing is hidden from anybody.
class Permissive final : public TagAccess {
 public:
  // Null stands for every tag; an empty set would mean the opposite and hide them all.
  std::shared_ptr<const TagSet> AllowedTags(const WritePrincipal&) override { return nullptr; }
};

}  // namespace

TagAccess& PermissiveTagAccess() {
  // Built on the first call, which the language makes thread-safe, and shared by all callers; it
  // holds no state.
  static Permissive p;
  return p;
}

int QualityCode(std::string_view q) {
  if (q == live::kGood) return 0;
  if (q == live::kStale) return 2;
  return 1;
}

void AppendValueTuple(std::string& out, const live::Value& v) {
  core::JsonWriter w(out);
  w.BeginArray().Int(v.TagID);
  int q = QualityCode(v.Q);
  // A false result means JSON cannot carry the value. The null keeps the tuple at four places,
  // which readers tell apart by position, and the quality is overruled: a NaN marked good goes out
  // as 1, not 0.
  if (!decode::WriteJSON(w, v.V)) {
    w.Null();
    q = 1;
  }
  w.Int(q).Int(v.TS).EndArray();
}

// The exact types pick the variant's alternative, here text and whole number, and with it the
// branch Encode takes.
Reply::Reply(std::string_view type) {
  fields_.emplace("t", std::string(type));
  fields_.emplace("v", int64_t{1});
}

// Like the other setters, replaces what the key held before, even a value of another type, and
// returns the reply for chaining.
Reply& Reply::Str(std::string_view key, std::string_view v) {
  fields_.insert_or_assign(std::string(key), std::string(v));
  return *this;
}
Reply& Reply::Int(std::string_view key, int64_t v) {
  fields_.insert_or_assign(std::string(key), v);
  return *this;
}
Reply& Reply::Bool(std::string_view key, bool v) {
  fields_.insert_or_assign(std::string(key), v);
  return *this;
}
Reply& Reply::Null(std::string_view key) {
  fields_.insert_or_assign(std::string(key), nullptr);
  return *this;
}
Reply& Reply::Val(std::string_view key, const decode::Value& v) {
  fields_.insert_or_assign(std::string(key), v);
  return *this;
}
// The wrapper type keeps this apart from Str, so Encode writes the text without quotes or escapes.
Reply& Reply::Raw(std::string_view key, std::string_view json) {
  fields_.insert_or_assign(std::string(key), RawJSON{std::string(json)});
  return *this;
}
Reply& Reply::Ints(std::string_view key, std::vector<int64_t> ids) {
  fields_.insert_or_assign(std::string(key), IntList{std::move(ids)});
  return *this;
}

// The view points into the stored text, so it must not outlive the reply or a change to that key.
std::string_view Reply::Text(std::string_view key) const {
  auto it = fields_.find(key);
  if (it == fields_.end()) return {};
  const std::string* s = std::get_if<std::string>(&it->second);
  return s ? std::string_view(*s) : std::string_view();
}

// Looks at the text alternative alone: an empty Raw value stays and is encoded as null.
void Reply::DropEmpty() {
  std::erase_if(fields_, [](const auto& kv) {
    const std::string* s = std::get_if<std::string>(&kv.second);
    return s && s->empty();
  });
}

std::string Reply::Encode() const {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  // The map already iterates in byte order, so no sorting is needed here.
  for (const auto& [k, f] : fields_) {
    w.Key(k);
    std::visit(
        [&w](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            w.String(v);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            w.Int(v);
          } else if constexpr (std::is_same_v<T, bool>) {
            w.Bool(v);
          } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
            w.Null();
          } else if constexpr (std::is_same_v<T, decode::Value>) {
            if (!decode::WriteJSON(w, v)) w.Null();
          } else if constexpr (std::is_same_v<T, RawJSON>) {
            if (v.text.empty())
              w.Null();
            else
              w.Raw(v.text);
          } else {
            // What remains is IntList, written in the order given. A new alternative in Field
            // needs its own branch above.
            w.BeginArray();
            for (int64_t id : v.ids) w.Int(id);
            w.EndArray();
          }
        },
        f);
  }
  w.EndObject();
  return out;
}

}  // namespace kel::api
