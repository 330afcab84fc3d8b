// The write service's inner rules, shared by its files and its tests: the code and
// message table, the audit actions, the authorisation record and helpers, the value
// arithmetic and the read-back decoding. Pure functions unless a comment says otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/catalog/catalog.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/core.hpp"
#include "internal/core/err.hpp"
#include "internal/driver/driver.hpp"
#include "internal/writesvc/writesvc.hpp"

namespace kel::writesvc::detail {

// --- Codes and messages -------------------------------------------------------------

// Every refusal the service itself raises. The poller's and the drivers' own refusals
// reach the answer unchanged through codeMessage.
enum class Msg : uint8_t {
  SignIn,
  WritesOff,
  Standby,
  ShuttingDown,
  ViewOnly,
  RoleNeeded,
  AdminsOnly,
  RemoteOff,
  RemoteSupervisors,
  RemoteTwoStep,
  NotAllowed,
  DraftBroken,
  UnknownOp,
  UseMomentary,
  NotWritable,
  NeedLimits,
  OnlyCoils,
  TagNotFound,
  MachineOffline,
  CurrentUnknown,
  RidRequired,
  ToggleNeedsValues,
  IncrementNeeds,
  NeedsOnOff,
  NeedsText,
  NeedsNumber,
  ValueNotAllowed,
  AtMostChars,
  Between,
  DoesNotFit,
  WouldBeWritten,
  ConfirmFirst,
  EnterReason,
  WrongPassword,
  RateLimited,
  SignatureLost,
  Timeout,
  Internal,
  Cancelled,
  Unverified,
  Overwritten,
  HoldIDRequired,
  HoldActive,
  ViewersCannot,
  NotReleased,
  OnlyFromScreen,
  HoldToRun,
  ScreenOnlyConfirm,
};

struct CodeText {
  Msg id;
  std::string_view code;
  std::string_view text;  // {} marks a filled-in part
};

// The one table, in the order of Msg.
inline constexpr CodeText kCodes[] = {
    {Msg::SignIn, "UNAUTHENTICATED", "Please sign in."},
    {Msg::WritesOff, "WRITES_DISABLED", "Control is disabled by the administrator."},
    {Msg::Standby, "WRITES_DISABLED",
     "This server is the Standby of a redundant pair. Use the Active server to operate "
     "machines."},
    {Msg::ShuttingDown, "WRITES_DISABLED", "The server is shutting down."},
    {Msg::ViewOnly, "FORBIDDEN", "You can view this page but not operate its controls."},
    {Msg::RoleNeeded, "FORBIDDEN", "Only a {} may change {}."},
    {Msg::AdminsOnly, "FORBIDDEN", "Only an administrator can test writes."},
    {Msg::RemoteOff, "FORBIDDEN",
     "Controlling machines from outside the plant is off. You can view; a plant administrator "
     "can allow control (Users \u2192 Remote access)."},
    {Msg::RemoteSupervisors, "FORBIDDEN",
     "From outside the plant only supervisors and administrators may control machines."},
    {Msg::RemoteTwoStep, "FORBIDDEN",
     "To control machines from outside the plant, turn on two-step sign-in first (gear icon "
     "\u2192 Two-step sign-in)."},
    {Msg::NotAllowed, "WRITE_NOT_ALLOWED", "This control is not allowed to write that tag."},
    {Msg::DraftBroken, "WRITE_NOT_ALLOWED",
     "This control cannot write until the page is fixed: {}"},
    {Msg::UnknownOp, "WRITE_NOT_ALLOWED", "Unknown write operation."},
    {Msg::UseMomentary, "WRITE_NOT_ALLOWED", "Use press and release for a momentary control."},
    {Msg::NotWritable, "TAG_NOT_WRITABLE", "This tag is not writable."},
    {Msg::NeedLimits, "TAG_NOT_WRITABLE",
     "Set the minimum and maximum of {} before it can be changed from a screen."},
    {Msg::OnlyCoils, "TAG_NOT_WRITABLE", "Only coils and holding registers can be written."},
    {Msg::TagNotFound, "NOT_FOUND", "Tag not found."},
    {Msg::MachineOffline, "MACHINE_OFFLINE", "Machine {} is offline."},
    {Msg::CurrentUnknown, "MACHINE_OFFLINE", "The current value of {} is not known."},
    {Msg::RidRequired, "VALIDATION_FAILED", "rid is required"},
    {Msg::ToggleNeedsValues, "VALIDATION_FAILED",
     "Toggle needs a list of values for a numeric tag."},
    {Msg::IncrementNeeds, "VALIDATION_FAILED", "Increment needs a numeric tag and a step."},
    {Msg::NeedsOnOff, "VALIDATION_FAILED", "This tag needs on or off."},
    {Msg::NeedsText, "VALIDATION_FAILED", "This tag needs text."},
    {Msg::NeedsNumber, "VALIDATION_FAILED", "This tag needs a number."},
    {Msg::ValueNotAllowed, "OUT_OF_RANGE", "This control cannot write that value."},
    {Msg::AtMostChars, "OUT_OF_RANGE", "At most {} characters."},
    {Msg::Between, "OUT_OF_RANGE", "Value must be between {} and {}."},
    {Msg::DoesNotFit, "OUT_OF_RANGE", "The value does not fit the tag's data type."},
    {Msg::WouldBeWritten, "OUT_OF_RANGE", "{} would be written as {}, outside {} to {}."},
    {Msg::ConfirmFirst, "CONFIRMATION_REQUIRED", "Confirm this action first."},
    {Msg::EnterReason, "CONFIRMATION_REQUIRED", "Enter a reason for this action."},
    {Msg::WrongPassword, "CONFIRMATION_REQUIRED",
     "The password is not correct; the action was not signed."},
    {Msg::RateLimited, "RATE_LIMITED", "Too many commands. Wait a moment and try again."},
    {Msg::SignatureLost, "DATABASE_UNAVAILABLE",
     "The signature could not be recorded, so nothing was written. Try again when the database "
     "is back."},
    {Msg::Timeout, "TIMEOUT", "The machine did not answer in time."},
    {Msg::Internal, "INTERNAL", "Something failed on the server. The details are in the log."},
    {Msg::Cancelled, "INTERNAL", "cancelled"},
    {Msg::Unverified, "WRITE_UNVERIFIED", "The machine did not confirm the new value."},
    {Msg::Overwritten, "WRITE_OVERWRITTEN",
     "{} was written, but the PLC changed it back to {} straight away. The PLC program writes "
     "this address: ask the PLC programmer to take the command from Kelvanor (for example a "
     "separate command bit)."},
    {Msg::HoldIDRequired, "VALIDATION_FAILED", "holdId is required"},
    {Msg::HoldActive, "HOLD_ACTIVE", "This control is already held."},
    {Msg::ViewersCannot, "FORBIDDEN", "Viewers cannot change values."},
    {Msg::NotReleased, "TAG_NOT_WRITABLE", "{} is not released for writing."},
    {Msg::OnlyFromScreen, "FORBIDDEN", "You can change {} only from a screen you may operate."},
    {Msg::HoldToRun, "WRITE_NOT_ALLOWED", "{} is a hold-to-run control: use it from a screen."},
    {Msg::ScreenOnlyConfirm, "CONFIRMATION_REQUIRED",
     "{} asks for a reason or a password, so it can only be changed from a screen."},
};

constexpr const CodeText& Of(Msg m) { return kCodes[static_cast<size_t>(m)]; }

// The message with its parts filled in.
template <class... A>
std::string Text(Msg m, A&&... parts) {
  if constexpr (sizeof...(A) == 0) {
    return std::string(Of(m).text);
  } else {
    return fmt::format(fmt::runtime(Of(m).text), std::forward<A>(parts)...);
  }
}
// The refusal as a core Error, optionally on a field and with details (JSON text).
template <class... A>
kel::Err Refuse(Msg m, A&&... parts) {
  return kel::Err::Of(core::Error(std::string(Of(m).code), Text(m, std::forward<A>(parts)...)));
}
kel::Err RefuseField(Msg m, std::string field, std::string message, std::string details = {});

// The code and sentence an operator sees for err: a core Error's own; a driver Error's
// code (unless UNKNOWN) with its sentence; a cancellation or passed deadline as
// TIMEOUT; anything else INTERNAL.
std::pair<std::string, std::string> codeMessage(const kel::Err& err);
// The driver Error's sentence, else the error's own text.
std::string deviceMessage(const kel::Err& err);
// 16 random bytes as 32 lower-case hexadecimal characters.
std::string randomID();
// Audit detail values as JSON text.
std::string jsonOf(const Any& a);
std::string jsonText(std::string_view s);
// ON or OFF for a bool, otherwise the value's default text form.
std::string fmtValue(const Any& a);
// A stop write: a "set" control sending the bool false or the float 0.
bool isStop(std::string_view op, const Any& value);
// Whether a failed write certainly never reached the machine.
bool neverSent(const kel::Err& err);

// A one-shot signal that waits can end on, on a clock or a context.
class signal {
 public:
  void raise();
  bool raised() const;
  // Until raised or ctx ends; true when raised.
  bool wait(const core::Context& ctx);
  // Until raised, ctx ends or d passed on clock; true when raised.
  bool waitFor(const core::Context& ctx, const core::Clock& clock, core::Duration d);

 private:
  mutable std::mutex mu_;
  bool raised_ = false;
  std::vector<std::function<void()>> wake_;
  // Registers a wake-up; false when already raised.
  bool add(std::function<void()> fn);
};

// One active hold (or one that the restart release ends, which never enters the table).
struct hold {
  core::WallTime lastBeat{};
  core::WallTime deadline{};
  std::string id;
  User user;
  std::string conn;
  catalog::Tag tag;
  catalog::Machine machine;
  Any release;  // normalised and checked for the tag
  std::string pageID;
  std::string component;
  std::string label;
  std::shared_ptr<signal> pressed;  // none for a restart release
};

// --- Audit actions ------------------------------------------------------------------

enum class Action : uint8_t {
  Write,
  WriteRejected,
  WriteUnknown,
  WriteOverwritten,
  Signature,
  TestWrite,
  TestWriteRejected,
  MomentaryPress,
  MomentaryRelease,
  MomentaryTimeout,
  AIWrite,
  AIWriteRejected,
  RecipeLoad,
  RecipeLoadRejected,
};
struct ActionName {
  Action id;
  std::string_view name;
  std::string_view entity;
};
inline constexpr ActionName kActions[] = {
    {Action::Write, "write", "tag_value"},
    {Action::WriteRejected, "write_rejected", "tag_value"},
    {Action::WriteUnknown, "write_unknown", "tag_value"},
    {Action::WriteOverwritten, "write_overwritten", "tag_value"},
    {Action::Signature, "signature", "tag_value"},  // "recipe" for a recipe load
    {Action::TestWrite, "test_write", "tag_value"},
    {Action::TestWriteRejected, "test_write_rejected", "tag_value"},
    {Action::MomentaryPress, "momentary_press", "tag_value"},
    {Action::MomentaryRelease, "momentary_release", "tag_value"},
    {Action::MomentaryTimeout, "momentary_timeout", "tag_value"},
    {Action::AIWrite, "ai_write", "tag_value"},
    {Action::AIWriteRejected, "ai_write_rejected", "tag_value"},
    {Action::RecipeLoad, "recipe_load", "recipe"},
    {Action::RecipeLoadRejected, "recipe_load_rejected", "recipe"},
};
constexpr const ActionName& Of(Action a) { return kActions[static_cast<size_t>(a)]; }

// The machine took the write but never answered: it may have landed.
constexpr bool outcomeUnknown(std::string_view code) { return code == "WRITE_OUTCOME_UNKNOWN"; }
// The audit action of a failed screen write by its code.
std::string_view failedAction(std::string_view code);
// The code, or "OK" when there is none.
std::string_view orOK(std::string_view code);

// --- Authorisation ------------------------------------------------------------------

struct authorisation {
  std::shared_ptr<const AllowedWrite> allowed;  // never null
  // The snapshot that tag and machine point into, kept alive with them.
  std::shared_ptr<const catalog::Snapshot> snap;
  const catalog::Tag* tag = nullptr;
  const catalog::Machine* machine = nullptr;
  std::string confirm;  // the effective confirmation
  std::string label;
};

// The tag of a template control ("$" parameter "." tag name) bound through the page's
// parameters; WRITE_NOT_ALLOWED when it does not resolve.
kel::Result<const catalog::Tag*> resolveTemplate(const catalog::Snapshot& snap,
                                                 const std::map<std::string, std::string>& params,
                                                 const AllowedWrite& aw);
// Never through All; a line slug or a machine name, case ignored.
bool machineAllowed(const std::optional<AllowedMachines>& allowed, const catalog::Machine& m);
// The effective confirmation of a control's and a tag's; a tie goes to the control.
std::string stricter(std::string_view control, std::string_view tag);
// 1 user, 2 supervisor, 0 any other role.
int roleRank(std::string_view role);
// What a tag's write role requires: 2 supervisor, 3 admin, 0 anything else.
int writeRoleRank(std::string_view writeRole);

// --- Values -------------------------------------------------------------------------

Any normalise(const Any& value, const catalog::Tag& t);
Any textValue(const Any& value);
// The number of a value of the integer or float kinds.
std::optional<double> toFloat(const decode::Value& v);
// "%g", or "any" for an absent bound.
std::string fmtNum(std::optional<double> v);
struct Bounds {
  std::optional<double> min, max;
};
// The larger minimum and the smaller maximum of the control's and the tag's.
Bounds limits(const Constraints& c, const catalog::Tag& t);
// Proves that the tag can take value: kind, length, step grid, range, coding and round
// trip. Every refusal is on the field "value".
kel::Result<Any> checkValue(const catalog::Tag& t, const Any& value, std::optional<double> step,
                            const Constraints& c);
// Whether a read-back (or another value) confirms the written one under the tag's coding.
bool equalValue(const Any& written, const Any& seen, const catalog::Tag& t);

// The typed value of a write's raw read-back; none when nothing usable came back.
Any readBack(const catalog::Tag& t, const driver::RawRange& raw);

}  // namespace kel::writesvc::detail
