/*
 * Reads request paths segment by segment from an item's current position and moves that position
 * past what it used. Class, instance and attribute segments share one template that differs only
 * in the type bytes it accepts, while symbolic paths are joined into a tag name. Failures come
 * back as Malformed errors, with the cause of a failed read wrapped inside. The output of a failed
 * logical segment is left untouched.
 */
#include "internal/platform/cip/server/paths.hpp"

#include <fmt/format.h>

#include "internal/platform/cip/errors.hpp"

namespace kel::platform::cip::server {

namespace {

// f must hold exactly one placeholder, which takes the cause.
Err wrap(const Err& cause, std::string_view f) {
  return Errorf(Kind::Malformed, cause, f, W{cause});
}

// The text is formatted twice: the doubled braces come out of the first pass as the placeholder
// that wrap fills with the cause.
template <class T>
Err readLE(CIPItem& r, T& v, std::string_view what) {
  if (Err e = r.ReadLE(v)) return wrap(e, fmt::format("couldn't read {}: {{}}", what));
  return {};
}

// type byte, then per type byte: the value's width after an optional pad.
template <class T>
Err readSegment(CIPItem& r, T& out, std::string_view kind, uint8_t t8, uint8_t t16, uint8_t t32,
                std::string_view accepted) {
  uint8_t t = 0;
  if (Err e = readLE(r, t, fmt::format("{} segment type byte", kind))) return e;
  // The 8-bit form has no pad: 24 01 is instance 1.
  if (t == t8) {
    uint8_t v = 0;
    if (Err e = readLE(r, v, fmt::format("8-bit {} value", kind))) return e;
    out.v = v;
    return {};
  }
  // A t32 of 0 means the segment kind has no 32-bit form; without that test a type byte of 0 would
  // match it. The wider forms have a pad byte before the value, so 21 00 6B 00 is class 0x6B.
  if (t == t16 || (t32 != 0 && t == t32)) {
    uint8_t pad = 0;
    if (Err e = readLE(r, pad, fmt::format("{} segment pad byte", kind))) return e;
    if (t == t16) {
      uint16_t v = 0;
      if (Err e = readLE(r, v, fmt::format("16-bit {} value", kind))) return e;
      out.v = static_cast<decltype(out.v)>(v);
    } else {
      uint32_t v = 0;
      if (Err e = readLE(r, v, fmt::format("32-bit {} value", kind))) return e;
      out.v = static_cast<decltype(out.v)>(v);
    }
    return {};
  }
  return Errorf(Kind::Malformed, {}, "expected {} but got {} size of {:x}", accepted, kind, t);
}

}  // namespace

Err ReadClass(CIPItem& r, CIPClass& out) {
  return readSegment(r, out, "class", 0x20, 0x21, 0, "0x20 or 0x21");
}

Err ReadInstance(CIPItem& r, CIPInstance& out) {
  return readSegment(r, out, "instance", 0x24, 0x25, 0x26, "0x24, 0x25 or 0x26");
}

Err ReadAttribute(CIPItem& r, CIPAttribute& out) {
  return readSegment(r, out, "attribute", 0x30, 0x31, 0, "0x30 or 0x31");
}

// The order is fixed, and r is left right after the instance, where a caller can go on reading.
Result<classInstance> parseClassInstancePath(CIPItem& r) {
  classInstance ci;
  if (Err e = ReadClass(r, ci.cls)) return wrap(e, "read class: {}");
  if (Err e = ReadInstance(r, ci.inst)) return wrap(e, "read instance: {}");
  return ci;
}

// The caller has already consumed the 0x91 type byte.
Result<std::string> getAsciiTagPart(CIPItem& r) {
  uint8_t n = 0;
  if (Err e = r.ReadLE(n)) return wrap(e, "problem getting tag len. {}");
  std::string s(n, '\0');
  if (Err e = r.ReadFull(std::span(reinterpret_cast<uint8_t*>(s.data()), s.size())))
    return wrap(e, "problem reading tag path. {}");
  // An odd name is followed by one pad byte. Left unread, it would be taken for the type of the
  // next segment.
  if (n % 2 == 1) {
    uint8_t pad = 0;
    if (Err e = r.ReadLE(pad)) return wrap(e, "problem reading pad byte. {}");
  }
  return s;
}

Result<std::string> getTagFromPath(CIPItem& r) {
  std::string name;
  for (;;) {
    if (r.Remaining() == 0) return name;
    uint8_t t = 0;
    if (Err e = r.ReadLE(t)) return wrap(e, "couldn't get path part type: {}");
    if (t == 0x91) {
      auto part = getAsciiTagPart(r);
      if (!part) return wrap(part.err(), "problem in ascii tag part: {}");
      name = name.empty() ? *part : name + "." + *part;
      continue;
    }
    if (t == 0x28 || t == 0x29) {
      uint32_t idx = 0;
      if (t == 0x28) {
        uint8_t v = 0;
        if (Err e = r.ReadLE(v)) return wrap(e, "couldn't get array index: {}");
        idx = v;
      } else {
        uint8_t pad = 0;
        if (Err e = r.ReadLE(pad)) return wrap(e, "couldn't get padding: {}");
        uint16_t v = 0;
        if (Err e = r.ReadLE(v)) return wrap(e, "couldn't get array index: {}");
        idx = v;
      }
      if (name.empty()) return Errorf(Kind::Malformed, {}, "element segment before a tag name");
      // Successive element segments share one pair of brackets: A with indexes 1 and 2 becomes
      // "A[1]" and then "A[1,2]".
      if (name.back() == ']') {
        name.back() = ',';
        name += std::to_string(idx) + "]";
      } else {
        name += "[" + std::to_string(idx) + "]";
      }
      continue;
    }
    // The type byte belongs to whatever follows the path, so it is given back.
    r.Pos -= 1;
    return name;
  }
}

}  // namespace kel::platform::cip::server
