// The contract between the acquisition engine and every protocol driver: the
// operations a driver offers, the records that pass through them, and the driver error
// with its shared codes. This package holds no timer and starts no task.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/decode/datatype.hpp"
#include "internal/decode/value.hpp"

namespace kel::driver {

// --- Error codes --------------------------------------------------------------------

inline constexpr std::string_view kCodeTimeout = "TIMEOUT";
inline constexpr std::string_view kCodeConnectionRefused = "CONNECTION_REFUSED";
inline constexpr std::string_view kCodeHostUnreachable = "HOST_UNREACHABLE";
inline constexpr std::string_view kCodeIllegalFunction = "ILLEGAL_FUNCTION";
inline constexpr std::string_view kCodeIllegalDataAddress = "ILLEGAL_DATA_ADDRESS";
inline constexpr std::string_view kCodeIllegalDataValue = "ILLEGAL_DATA_VALUE";
inline constexpr std::string_view kCodeDeviceBusy = "DEVICE_BUSY";
inline constexpr std::string_view kCodeDeviceFailure = "DEVICE_FAILURE";
inline constexpr std::string_view kCodeNotSupported = "NOT_SUPPORTED";
inline constexpr std::string_view kCodeUnknown = "UNKNOWN";

struct CodeInfo {
  std::string_view Code;
  std::string_view Meaning;
  // The device answered, so the link is sound: drivers keep their connection and the
  // poller marks only the affected group bad.
  bool Answered;
};

// The ten shared codes. Each driver writes its own operator sentence for them.
inline constexpr std::array<CodeInfo, 10> Codes = {{
    {kCodeTimeout, "no answer within the time-out, or the request was cancelled", false},
    {kCodeConnectionRefused, "the device refused the connection", false},
    {kCodeHostUnreachable, "the device cannot be reached on the network", false},
    {kCodeIllegalFunction, "the device does not support the request or register type", true},
    {kCodeIllegalDataAddress, "the device has no data at the address", true},
    {kCodeIllegalDataValue, "the device refused a value or request size", true},
    {kCodeDeviceBusy, "the device is busy", true},
    {kCodeDeviceFailure, "the device reported an internal failure", true},
    {kCodeNotSupported, "the driver or device does not offer the operation", true},
    {kCodeUnknown, "any other failure, including a closed connection", false},
}};

// Whether code is one of the six answered codes; exact comparison.
bool IsAnswered(std::string_view code) noexcept;

// A driver failure with a shared code. Its text is "CODE: message" (the cause is not
// part of it); Unwrap gives the cause, so tests for a cause see through it.
struct Error final : ErrorValue {
  std::string Code;
  // A whole sentence for the operator that says what to check.
  std::string Message;
  // The underlying cause; empty when there is none.
  kel::Err Err;
  // The request had left for the device when the failure came, so a write that timed
  // out may still have been applied.
  bool Sent = false;

  Error() = default;
  Error(std::string code, std::string message, kel::Err cause = {})
      : Code(std::move(code)), Message(std::move(message)), Err(std::move(cause)) {}

  std::string Text() const override { return Code + ": " + Message; }
  kel::Err Unwrap() const override { return Err; }
  bool Answered() const noexcept { return IsAnswered(Code); }
};

// A driver Error as an error value.
inline kel::Err NewError(std::string code, std::string message, kel::Err cause = {}) {
  return kel::Err::Of(Error(std::move(code), std::move(message), std::move(cause)));
}

// An Error without a cause, for the Err of an ItemValue or a return.
inline kel::Err ItemError(std::string code, std::string message) {
  return NewError(std::move(code), std::move(message));
}

// Whether err is a driver Error whose request had left for the device.
bool RequestSent(const kel::Err& err) noexcept;
// err marked as sent when it is a driver Error itself; any other error unchanged.
kel::Err MarkSent(const kel::Err& err);

// A factory's refusal of one setting of the machine (its key in the machine's
// settings, e.g. "path"), so that a form can show the message at that field. Its text
// is the message alone.
struct SettingError final : ErrorValue {
  std::string Setting;
  std::string Message;

  SettingError(std::string setting, std::string message)
      : Setting(std::move(setting)), Message(std::move(message)) {}
  std::string Text() const override { return Message; }
};

inline kel::Err NewSettingError(std::string setting, std::string message) {
  return kel::Err::Of(SettingError(std::move(setting), std::move(message)));
}

// The one shared "NOT_SUPPORTED" error of item drivers' register operations; compare
// with kel::Is.
const kel::Err& ErrNotSupported();

// The code of the first driver Error in err's chain of causes; "UNKNOWN" when there is
// none (also for no error at all).
std::string CodeOf(const kel::Err& err);
// The same as a view into err's payload (or a literal): valid while err lives.
std::string_view CodeView(const kel::Err& err) noexcept;

// --- Records ------------------------------------------------------------------------

// One contiguous block of one register type to read.
struct Range {
  // "coil", "discrete_input", "holding_register" or "input_register".
  std::string RegisterType{};
  uint16_t Start = 0;
  uint16_t End = 0;  // inclusive

  bool operator==(const Range&) const = default;
};

struct RawRange {
  std::vector<uint16_t> Words{};  // registers; index = address - Start
  std::vector<bool> Bits{};       // coils and discrete inputs; index = address - Start
  core::WallTime ReadAt{};        // when the device's answer arrived

  bool operator==(const RawRange&) const = default;
};

// Consecutive holding registers (Words) or coils (Bits) from Start.
struct WriteRange {
  std::string RegisterType{};  // "holding_register" or "coil"
  uint16_t Start = 0;
  std::vector<uint16_t> Words{};
  std::vector<bool> Bits{};

  bool operator==(const WriteRange&) const = default;
};

// One tag addressed in the device's own syntax (a symbol, a node id, an IOA, a topic,
// an OID, ...), checked by the protocol's address checker.
struct Item {
  std::string Address{};
  decode::DataType DataType{};  // codec name, e.g. "INT16", "FLOAT32", "STRING"
  int64_t StringLength = 0;     // characters of a text tag; 0 when none

  bool operator==(const Item&) const = default;
};

struct ItemValue {
  std::vector<uint16_t> Words{};  // codec form, byte order ABCD
  kel::Err Err{};                 // a driver Error when this item could not be read
};

// A driver's own view of its link (no JSON form).
struct Health {
  bool Connected = false;
  core::WallTime LastSuccess{};
  std::string LastError{};  // operator sentence of the last failure
  std::string ErrorCode{};  // code of the last failure
  int64_t LatencyMs = 0;    // duration of the last successful exchange
  int64_t ErrorCount = 0;

  bool operator==(const Health&) const = default;
};

// What a factory receives.
struct MachineConfig {
  std::string Protocol{};
  std::string Host{};  // primary address, or the backup address after a switch
  int64_t Port = 0;    // 0: the protocol's default port
  int64_t UnitID = 0;
  core::Duration Timeout{0};
  std::map<std::string, std::string> Settings{};  // the protocol's own settings

  bool operator==(const MachineConfig&) const = default;
};

// One node of a device's tag tree.
struct BrowseNode {
  std::string Address{};
  std::string Name{};
  std::string DataType{};  // readable leaves only
  bool Folder = false;
  bool Writable = false;
  int64_t StringLength = 0;

  bool operator==(const BrowseNode&) const = default;
};

// --- Interfaces ---------------------------------------------------------------------

// Every driver. A driver the poller made is called only from its machine's runner task,
// so an instance needs no lock of its own unless it shares a link with others. Every
// blocking call stops waiting when ctx is done and otherwise bounds each exchange by
// the machine's time-out. Error texts and traced texts never carry an authentication
// value (password, token, community, key, header value): an authentication step is
// named, never shown.
class Driver {
 public:
  virtual ~Driver() = default;

  // Drops the link and frees what the driver holds. Safe when not connected and twice
  // in a row; the next read or write opens the link again by itself.
  virtual kel::Err Close() = 0;
  // Opens the link, or checks it when it is open.
  virtual kel::Err Connect(const core::Context& ctx) = 0;
  // A copy of the driver's view of its link.
  virtual driver::Health Health() const = 0;
  // One contiguous block of one register type.
  virtual Result<RawRange> ReadRange(const core::Context& ctx, const Range& r) = 0;
  // One holding register becomes (current AND andMask) OR (orMask AND NOT andMask), in
  // one exchange with the device.
  virtual kel::Err WriteMasked(const core::Context& ctx, uint16_t address, uint16_t andMask,
                               uint16_t orMask) = 0;
  // Consecutive holding registers from Words, or coils from Bits, from Start.
  virtual kel::Err WriteRange(const core::Context& ctx, const driver::WriteRange& w) = 0;
};

// A driver whose tags are addressed by the device's own address text. Its register
// operations answer ErrNotSupported at once: no lock, no exchange, no health change.
class ItemDriver : public Driver {
 public:
  Result<RawRange> ReadRange(const core::Context& ctx, const Range& r) override;
  kel::Err WriteMasked(const core::Context& ctx, uint16_t address, uint16_t andMask,
                       uint16_t orMask) override;
  kel::Err WriteRange(const core::Context& ctx, const driver::WriteRange& w) override;

  // Exactly one ItemValue per Item, in the same order; a failure of one item goes into
  // its Err, and an error means the whole read failed.
  virtual Result<std::vector<ItemValue>> ReadItems(const core::Context& ctx,
                                                   std::span<const Item> items) = 0;
  // Writes codec-form words (see FromWords) to one item.
  virtual kel::Err WriteItem(const core::Context& ctx, const Item& item,
                             std::span<const uint16_t> words) = 0;
};

// Optional: a driver that can list its device's tag tree.
class Browser {
 public:
  virtual ~Browser() = default;
  // The children of one node; "" is the root.
  virtual Result<std::vector<BrowseNode>> Browse(const core::Context& ctx,
                                                 std::string_view path) = 0;
};

// Makes the driver of one machine. Called without any registry lock held.
using Factory = std::function<Result<std::unique_ptr<Driver>>(const MachineConfig& cfg)>;
// Checks one tag address of an item protocol: no error when it is usable.
using AddressChecker = std::function<kel::Err(std::string_view address)>;

// --- Codec form of item values ------------------------------------------------------

// A value an item driver read from the device, in codec form (ABCD, scale 1, offset 0,
// no bit index, no padding). "BOOL" takes only a boolean and gives one word, 1 or 0.
Result<std::vector<uint16_t>> ToWords(const Item& item, const decode::Value& value);
// Codec-form words of an item write back to the typed value to send. "BOOL" is bit 0
// of the first word.
Result<decode::Value> FromWords(const Item& item, std::span<const uint16_t> words);

}  // namespace kel::driver
