// Tag names to request paths: symbolic segments for names and members, element
// segments for indexes, a bit number kept aside, and the instance form of listed tags
// on newer controllers. Built paths are cached per client by lower-cased name.
#include "internal/platform/cip/ioi.hpp"
#include "internal/core/gofmt.hpp"

#include <algorithm>
#include <charconv>

#include "internal/platform/cip/client.hpp"

namespace kel::platform::cip {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal number below 32.
bool bitNumber(std::string_view s, uint64_t& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && v < 32;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Err atoiErr(std::string_view s, bool range) {
  return Err::New(fmt::format("strconv.Atoi: parsing {}: {}", core::Quote(s),
                              range ? "value out of range" : "invalid syntax"));
}

void appendElement(std::vector<uint8_t>& out, uint32_t idx) {
  if (idx < 256) {
    out.push_back(0x28);
    out.push_back(static_cast<uint8_t>(idx));
  } else if (idx <= 0xFFFF) {
    out.push_back(0x29);
    out.push_back(0);
    PutLE(out, static_cast<uint16_t>(idx));
  } else {
    out.push_back(0x2A);
    out.push_back(0);
    PutLE(out, idx);
  }
}

}  // namespace

Err tagPartDescriptor::Parse(std::string_view part) {
  FullPath = std::string(part);
  BasePath = std::string(part);
  ArrayIDs.clear();
  HasBit = false;
  BitNumber = 0;
  // A trailing ".digits" is a bit number.
  if (const size_t dot = BasePath.rfind('.'); dot != std::string::npos) {
    const std::string digits = BasePath.substr(dot + 1);
    if (allDigits(digits)) {
      HasBit = true;
      BasePath.resize(dot);
      int v = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (ec != std::errc()) {
        Err cause = atoiErr(digits, ec == std::errc::result_out_of_range);
        return Errorf(Kind::Local, cause, "could't parse {} to a bit portion of tag. {}",
                      Name{digits}, W{cause});
      }
      BitNumber = v;
    }
  }
  // A trailing bracket group of digits, commas and blanks holds the indexes.
  if (!BasePath.empty() && BasePath.back() == ']') {
    const size_t open = BasePath.rfind('[');
    if (open != std::string::npos) {
      const std::string inner = BasePath.substr(open + 1, BasePath.size() - open - 2);
      const bool ok = std::all_of(inner.begin(), inner.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == ',' || c == ' ' || c == '\t';
      });
      if (ok) {
        BasePath = BasePath.substr(0, open + 1) + "]";
        std::vector<std::string_view> pieces;
        std::string_view rest(inner);
        for (;;) {
          const size_t comma = rest.find(',');
          pieces.push_back(trim(rest.substr(0, comma)));
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
        ArrayIDs.assign(pieces.size(), 0);
        for (size_t i = 0; i < pieces.size(); ++i) {
          uint32_t v = 0;
          const auto s = pieces[i];
          auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
          if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
            Err cause = atoiErr(s, ec == std::errc::result_out_of_range);
            return Errorf(Kind::Local, cause, "could't parse {} to an array position. {}",
                          Name{inner}, W{cause});
          }
          ArrayIDs[i] = v;
        }
      }
    }
  }
  return {};
}

Result<std::vector<uint8_t>> marshalIOIPart(std::string_view text) {
  tagPartDescriptor d;
  if (Err e = d.Parse(text)) return Errorf(Kind::Inherit, e, "could not parse tag path: {}", W{e});
  if (d.BasePath.size() > 255)
    return Errorf(Kind::Local, {}, "name part of {} bytes is longer than 255 bytes",
                  d.BasePath.size());
  std::vector<uint8_t> out;
  AppendSymbolic(out, d.BasePath);
  return out;
}

std::vector<uint8_t> KnownProgram::Bytes() const {
  if (ID != 0) {
    std::vector<uint8_t> b{0x20, 0x68};
    auto i = CIPInstance{ID}.Bytes();
    b.insert(b.end(), i.begin(), i.end());
    return b;
  }
  auto b = marshalIOIPart("Program:" + Name);
  if (!b) {
    core::Logger().Warn("could not marshal to bytes", {{"KnownProgram", Name}});
    return {};
  }
  return *b;
}

std::vector<uint8_t> KnownTag::Bytes() const {
  std::vector<uint8_t> b;
  if (Parent) b = Parent->Bytes();
  b.insert(b.end(), {0x20, 0x6B});
  auto i = CIPInstance{Instance}.Bytes();
  b.insert(b.end(), i.begin(), i.end());
  return b;
}

Result<std::shared_ptr<const tagIOI>> Client::newIOI(std::string_view tag, uint8_t type) {
  std::lock_guard lk(ioiCacheMu_);
  if (!ioiCache_) ioiCache_.emplace();
  const std::string name = lower(tag);

  if (firmware() > 20 && type != 0 && type != 0xA0 && type != 0xFF) {
    if (auto it = knownTags_.find(name); it != knownTags_.end() && it->second.Info.Type != 0) {
      auto ioi = std::make_shared<tagIOI>();
      ioi->Buffer = it->second.Bytes();
      return std::shared_ptr<const tagIOI>(std::move(ioi));
    }
  }
  if (auto it = ioiCache_->find(name); it != ioiCache_->end()) return it->second;

  auto ioi = std::make_shared<tagIOI>();
  ioi->Path = name;
  ioi->Type = type;
  ioi->Buffer.reserve(256);
  std::string_view rest(name);
  for (;;) {
    const size_t dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    if (!part.empty() && part.back() == ']') {
      const size_t open = part.find('[');
      if (open == std::string_view::npos)
        return Errorf(Kind::Local, {}, "tag {}: index without a name", QName{tag});
      const std::string_view base = part.substr(0, open);
      if (base.size() > 255)
        return Errorf(Kind::Local, {}, "tag {}: name part longer than 255 bytes", QName{tag});
      AppendSymbolic(ioi->Buffer, base);
      tagPartDescriptor d;
      if (Err e = d.Parse(part)) opts_.Logger->Warn("problem parsing path", {{"error", e}});
      for (uint32_t idx : d.ArrayIDs) appendElement(ioi->Buffer, idx);
    } else if (uint64_t bit = 0; allDigits(part) && bitNumber(part, bit)) {
      ioi->BitAccess = true;
      ioi->BitPosition = static_cast<int>(bit);
    } else {
      if (part.size() > 255)
        return Errorf(Kind::Local, {}, "tag {}: name part longer than 255 bytes", QName{tag});
      auto seg = marshalIOIPart(part);
      if (!seg)
        return Errorf(Kind::Inherit, seg.err(), "could not parse tag path: {}", W{seg.err()});
      ioi->Buffer.insert(ioi->Buffer.end(), seg->begin(), seg->end());
    }
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  std::shared_ptr<const tagIOI> out = std::move(ioi);
  ioiCache_->emplace(name, out);
  return out;
}

}  // namespace kel::platform::cip
