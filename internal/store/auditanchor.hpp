// The audit anchor: a copy of the newest sealed audit row's id and hash kept in a file
// outside the database (audit.anchor in the data folder), so that rows cut off the end
// of the log are noticed even though the remaining chain is consistent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/clock.hpp"
#include "internal/core/err.hpp"

namespace kel::core {
class JsonWriter;
}

namespace kel::store {

// JSON keys in this order: id, hash, at (RFC 3339 in UTC, trailing fraction zeros
// dropped). The file holds exactly this compact object, with no line end.
struct AuditAnchor {
  int64_t ID = 0;
  std::string Hash;
  core::WallTime At{};
};
void WriteJSON(core::JsonWriter& w, const AuditAnchor& a);

// Writes the anchor atomically: a ".tmp" file beside path (owner read and write only) is
// written, flushed to disk and renamed over path, so the file always holds either the
// old or the new anchor. An anchor already on file with a greater id is kept and the
// write refused with "audit log has fewer rows (<id>) than the anchor (<stored id>)";
// a missing or unreadable old file does not stop the write. Called by one job at a time.
kel::Err WriteAuditAnchor(std::string_view path, int64_t id, std::string_view hash,
                          core::WallTime at);

// The anchor on file; nothing (and no error) when the file does not exist. Content that
// is no anchor: "read <base name>: <why>". Keys other than the three are ignored and
// missing keys read as zero.
Result<std::optional<AuditAnchor>> ReadAuditAnchor(std::string_view path);

}  // namespace kel::store
