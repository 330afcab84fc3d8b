// Readers of the logical segments of a request path and the decoder of a symbolic tag
// path into the tag name text the provider is asked for.
#pragma once

#include <string>
#include <tuple>

#include "internal/core/err.hpp"
#include "internal/platform/cip/eip.hpp"
#include "internal/platform/cip/segments.hpp"

namespace kel::platform::cip::server {

// One segment of its kind (8-bit, or pad and 16/32-bit) from r's position.
Err ReadClass(CIPItem& r, CIPClass& out);
Err ReadInstance(CIPItem& r, CIPInstance& out);
Err ReadAttribute(CIPItem& r, CIPAttribute& out);

struct classInstance {
  CIPClass cls;
  CIPInstance inst;
};
// A class segment then an instance segment; nothing after them is read.
Result<classInstance> parseClassInstancePath(CIPItem& r);

// One symbolic segment's body: length, name, pad when the length is odd.
Result<std::string> getAsciiTagPart(CIPItem& r);
// The tag name of the symbolic path at r's position: "A.B[1,2]". Stops before the first
// byte that is no name or element segment, leaving it for the service.
Result<std::string> getTagFromPath(CIPItem& r);

}  // namespace kel::platform::cip::server
