// The refusal that reaches a person (Error with its code table) and the ids of
// system tags, shared by every package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/core/err.hpp"

namespace kel::core {

// A refusal addressed to a person: an upper-case code, a sentence, optionally the JSON
// path of the field at fault, extra details and the lower-level cause.
struct Error final : ErrorValue {
  std::string Code;
  std::string Message;
  std::string Field;
  // Extra payload as JSON text (written with JsonWriter); empty when none.
  std::string Details;
  kel::Err Cause;

  Error() = default;
  Error(std::string code, std::string message, std::string field = {}, std::string details = {},
        kel::Err cause = {})
      : Code(std::move(code)),
        Message(std::move(message)),
        Field(std::move(field)),
        Details(std::move(details)),
        Cause(std::move(cause)) {}

  // "CODE: message", or "CODE: message: cause" when there is a cause.
  std::string Text() const override;
  kel::Err Unwrap() const override { return Cause; }
};

inline kel::Err E(std::string code, std::string message) {
  return kel::Err::Of(Error(std::move(code), std::move(message)));
}

template <class... A>
kel::Err Ef(std::string code, fmt::format_string<A...> f, A&&... args) {
  return E(std::move(code), fmt::format(f, std::forward<A>(args)...));
}

// Argument order is code, field path, message.
inline kel::Err FieldErr(std::string code, std::string field, std::string message) {
  return kel::Err::Of(Error(std::move(code), std::move(message), std::move(field)));
}

// An Error with a cause: the refusal the person sees, the cause kept for the log.
inline kel::Err EWrap(kel::Err cause, std::string code, std::string message) {
  return kel::Err::Of(Error(std::move(code), std::move(message), {}, {}, std::move(cause)));
}

// The code of the first Error in err's chain (through wrapping and joined errors);
// empty when there is none.
std::string CodeOf(const kel::Err& err);

// The HTTP status of a code; 500 for a code outside the table. The match is exact.
int HTTPStatus(std::string_view code);

// --- System tag ids ---------------------------------------------------------------

struct SysTag {
  std::string_view name;
  int64_t id;
  std::string_view unit;
};

// Server-wide system tags, ids -1 to -7 (-1 to -15 are reserved for them).
inline constexpr SysTag kSysTags[] = {
    {"$sys.cpu", -1, "%"},       {"$sys.mem_mb", -2, "MB"}, {"$sys.buffer_rows", -3, ""},
    {"$sys.clients", -4, ""},    {"$sys.holds", -5, ""},    {"$sys.server", -6, ""},
    {"$sys.partner_ok", -7, ""},
};

struct MachineSlot {
  std::string_view name;
  int64_t slot;
};

// Per-machine system values; a machine has room for 15 slots.
inline constexpr MachineSlot kMachineSlots[] = {
    {"$status", 1}, {"$latency_ms", 2}, {"$last_seen", 3}, {"$overruns", 4}};

inline constexpr int64_t kSlotStatus = 1;
inline constexpr int64_t kSlotLatencyMs = 2;
inline constexpr int64_t kSlotLastSeen = 3;
inline constexpr int64_t kSlotOverruns = 4;

constexpr int64_t MachineSysID(int64_t machineID, int64_t slot) { return -(16 * machineID + slot); }

struct SysIDParts {
  int64_t machineID = 0;
  int64_t slot = 0;
  bool ok = false;
};

// Splits a machine system id; ok is false for every other id (server-wide ones,
// multiples of 16, ids of 0 and above).
constexpr SysIDParts SplitSysID(int64_t id) {
  if (id >= -15 || (-id) % 16 == 0) return {};
  return {(-id) / 16, (-id) % 16, true};
}

}  // namespace kel::core
