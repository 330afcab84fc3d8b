// Message type ids.
#include "internal/platform/opcua/types.hpp"

namespace kel::platform::opcua {

// Reads the type id that starts a message, leaving the reader at its fields.
uint32_t MessageType(Reader& r) {
  NodeId t = r.NodeId();
  if (r.Err() || t.Namespace != 0 || t.IdKind != NodeId::Kind::Numeric) return 0;
  return t.Numeric;
}

}  // namespace kel::platform::opcua
