// Segments and the route text.
#include "internal/platform/cip/segments.hpp"
#include "internal/core/gofmt.hpp"

#include <charconv>

#include "internal/platform/cip/errors.hpp"

namespace kel::platform::cip {

std::vector<uint8_t> CIPClass::Bytes() const {
  std::vector<uint8_t> b;
  if (v < 256) return {0x20, static_cast<uint8_t>(v)};
  b = {0x21, 0x00};
  PutLE(b, v);
  return b;
}

std::vector<uint8_t> CIPInstance::Bytes() const {
  std::vector<uint8_t> b;
  if (v < 256) return {0x24, static_cast<uint8_t>(v)};
  if (v <= 0xFFFF) {
    b = {0x25, 0x00};
    PutLE(b, static_cast<uint16_t>(v));
    return b;
  }
  b = {0x26, 0x00};
  PutLE(b, v);
  return b;
}

std::vector<uint8_t> CIPAttribute::Bytes() const {
  std::vector<uint8_t> b;
  if (v < 256) return {0x30, static_cast<uint8_t>(v)};
  b = {0x31, 0x00};
  PutLE(b, v);
  return b;
}

std::vector<uint8_t> CIPPort::Bytes() const {
  if (ExtensionLen == 0) return {PortNo};
  return {PortNo, ExtensionLen};
}

std::vector<uint8_t> msgCIPWriteIOIFooter::Bytes() const {
  std::vector<uint8_t> b;
  if (DataType == 0xFF) {
    b = {0xA0, 0x02, 0xCE, 0x0F};
  } else {
    PutLE(b, DataType);
  }
  PutLE(b, Elements);
  return b;
}

void AppendSymbolic(std::vector<uint8_t>& out, std::string_view name) {
  out.push_back(0x91);
  out.push_back(static_cast<uint8_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  if (name.size() % 2 == 1) out.push_back(0);
}

Result<std::vector<uint8_t>> ParsePath(std::string_view path) {
  std::vector<uint8_t> out;
  std::string clean;
  for (char c : path)
    if (c != ' ' && c != '[' && c != ']') clean += c;
  if (clean.empty()) return out;
  size_t start = 0;
  bool first = true;
  for (;;) {
    const size_t comma = clean.find(',', start);
    const std::string part =
        clean.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (part.find('.') != std::string::npos) {
      if (first)
        return Errorf(Kind::Local, {}, "path {}: a link address needs a port number before it",
                      QName{path});
      if (part.size() > 255)
        return Errorf(Kind::Local, {}, "path {}: link address longer than 255 characters",
                      QName{path});
      out.back() |= 0x10;
      out.push_back(static_cast<uint8_t>(part.size()));
      out.insert(out.end(), part.begin(), part.end());
      if (part.size() % 2 == 1) out.push_back(0);
    } else {
      int64_t n = 0;
      auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
      if (ec == std::errc::result_out_of_range) {
        return Errorf(Kind::Local, {}, "number out of range. {}", Name{part});
      }
      if (ec != std::errc() || p != part.data() + part.size() || part.empty()) {
        Err cause =
            Err::New(fmt::format("strconv.Atoi: parsing {}: invalid syntax", core::Quote(part)));
        return Errorf(Kind::Local, cause, "problem converting {} to number. {}", Name{part},
                      W{cause});
      }
      if (n < 0 || n > 255) return Errorf(Kind::Local, {}, "number out of range. {}", Name{part});
      out.push_back(static_cast<uint8_t>(n));
    }
    first = false;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace kel::platform::cip
