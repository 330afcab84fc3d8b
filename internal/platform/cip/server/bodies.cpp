#include "internal/platform/cip/server/bodies.hpp"

#include <algorithm>

#include "internal/platform/cip/errors.hpp"

namespace kel::platform::cip::server {

namespace {

const char* TypeNameOf(const AttributeTable& a, uint16_t n) {
  auto it = a.find(n);
  return it == a.end() ? "<nil>" : TypeName(it->second);
}

template <class T>
Err take(const AttributeTable& a, uint16_t n, const char* what, T& out) {
  auto it = a.find(n);
  if (it != a.end())
    if (const T* v = it->second.Get<T>()) {
      out = *v;
      return {};
    }
  return Errorf(Kind::Local, {}, "attribute {} ({}) missing or wrong type: {}", n, what,
                TypeNameOf(a, n));
}

void shortString(std::vector<uint8_t>& b, const std::string& s) {
  const size_t n = std::min<size_t>(s.size(), 255);
  b.push_back(static_cast<uint8_t>(n));
  b.insert(b.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

Result<identity> readIdentity(const AttributeTable& a) {
  identity id;
  if (Err e = take(a, 1, "VendorID", id.vendor)) return e;
  if (Err e = take(a, 2, "DeviceType", id.deviceType)) return e;
  if (Err e = take(a, 3, "ProductCode", id.productCode)) return e;
  if (Err e = take(a, 4, "Revision", id.revision)) return e;
  if (Err e = take(a, 5, "Status", id.status)) return e;
  if (Err e = take(a, 6, "SerialNumber", id.serial)) return e;
  if (Err e = take(a, 7, "ProductName", id.name)) return e;
  return id;
}

Result<std::vector<uint8_t>> buildIdentityGetAttributesAllResponse(const AttributeTable& attrs) {
  auto id = readIdentity(attrs);
  if (!id) return id.err();
  std::vector<uint8_t> b;
  for (int16_t v : {id->vendor, id->deviceType, id->productCode, id->revision, id->status})
    PutLE(b, v);
  PutLE(b, id->serial);
  shortString(b, id->name);
  return b;
}

Result<std::vector<uint8_t>> buildProgramObjectGetAttributesAllResponse(
    const AttributeTable& attrs) {
  auto it = attrs.find(7);
  const std::string* name = it == attrs.end() ? nullptr : it->second.Get<std::string>();
  if (!name)
    return Errorf(Kind::Local, {},
                  "program object: identity attribute 7 (ProductName) missing or wrong type: {}",
                  TypeNameOf(attrs, 7));
  std::vector<uint8_t> b;
  shortString(b, *name);
  return b;
}

std::vector<ServerTagInfo> sortedSymbols(std::vector<ServerTagInfo> tags) {
  // std::string compares by char, which may be signed: compare as unsigned bytes.
  std::sort(tags.begin(), tags.end(), [](const ServerTagInfo& a, const ServerTagInfo& b) {
    return std::lexicographical_compare(
        a.Name.begin(), a.Name.end(), b.Name.begin(), b.Name.end(),
        [](char x, char y) { return static_cast<uint8_t>(x) < static_cast<uint8_t>(y); });
  });
  return tags;
}

std::vector<uint8_t> buildSymbolObjectInstanceListResponse(std::vector<ServerTagInfo> tags,
                                                           uint32_t start) {
  tags = sortedSymbols(std::move(tags));
  std::vector<uint8_t> b;
  for (size_t i = 0; i < tags.size(); ++i) {
    const uint32_t inst = static_cast<uint32_t>(i + 1);
    if (inst < start) continue;
    PutLE(b, inst);
    const size_t n = std::min<size_t>(tags[i].Name.size(), 255);
    PutLE(b, static_cast<uint16_t>(n));
    b.insert(b.end(), tags[i].Name.begin(), tags[i].Name.begin() + static_cast<std::ptrdiff_t>(n));
    PutLE(b, static_cast<uint16_t>(tags[i].Type.code));
  }
  return b;
}

}  // namespace kel::platform::cip::server
