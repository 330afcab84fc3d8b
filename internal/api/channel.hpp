// What the live channel (/ws) reaches of other subsystems, and the frames it sends:
// the operator access view (which tags a user may see), the write service (screen
// writes and momentary holds), value tuples and reply objects with sorted keys.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "internal/api/identity.hpp"
#include "internal/core/clock.hpp"
#include "internal/core/context.hpp"
#include "internal/decode/value.hpp"

namespace kel::live {
struct Value;
}

namespace kel::api {

using TagSet = std::unordered_set<int64_t>;

// The tags a user may read on the operator runtime. Thread-safe; called by the
// connection tasks of the live channel.
class TagAccess {
 public:
  virtual ~TagAccess() = default;
  // The ids the user may read, or null for everything (administrators).
  virtual std::shared_ptr<const TagSet> AllowedTags(const WritePrincipal& u) = 0;
};

// STAND-IN until the operator access view exists: every signed-in user may see every
// tag. The hub uses it when it is given no access view; replace it by the real view
// in the application's wiring once that exists.
TagAccess& PermissiveTagAccess();

// --- The write service as the live channel calls it --------------------------------

struct WriteRequest {
  std::string rid;
  std::string pageId;
  std::string componentId;
  std::string actionId;
  int64_t tagId = 0;
  std::string op;
  std::string value;  // any JSON value as its text; empty when absent
  std::map<std::string, std::string> params;
  std::string confirmToken;
  std::string reason;
  std::string password;
  bool preview = false;
};

struct WriteResult {
  std::string rid;
  bool ok = false;
  std::string code;  // empty when the write went through
  std::string message;
  decode::Value readBack;  // none: null
  int64_t latencyMs = 0;
};

struct WritePreparation {
  std::string rid;
  bool ok = false;
  std::string code;
  std::string message;
  std::string confirmToken;
  std::string confirm;
  std::string unit;
  std::string machine;
  std::string tag;
  std::string description;
  std::string label;
  decode::Value current;  // none: null
  decode::Value next;     // sent as "new"; none: null
};

struct PressRequest {
  std::string holdId;
  std::string pageId;
  std::string componentId;
  std::string actionId;
  int64_t tagId = 0;
  std::map<std::string, std::string> params;
  std::string confirmToken;
  std::string reason;
  std::string password;
  bool preview = false;
};

struct HoldState {
  std::string holdId;
  std::string state;  // "held", "released", "failed" or "release_failed"
  std::string code;
  std::string message;
};

// A momentary release that failed after all retries and whose tag has not read its
// release value since.
struct ReleaseFailure {
  int64_t tagId = 0;
  std::string tag;
  std::string text;
  core::WallTime since{};
};

// The one gate for device writes. Thread-safe: up to 16 commands of one connection
// run at once, each on a task of its own. Refusals come back inside the answers,
// never as a failure of the call.
class WriteService {
 public:
  virtual ~WriteService() = default;
  virtual WriteResult Execute(const core::Context& ctx, const WritePrincipal& u,
                              const WriteRequest& req) = 0;
  virtual WritePreparation Prepare(const core::Context& ctx, const WritePrincipal& u,
                                   const WriteRequest& req) = 0;
  // Starts a hold bound to the connection id.
  virtual HoldState Press(const core::Context& ctx, std::string_view connID,
                          const WritePrincipal& u, const PressRequest& req) = 0;
  virtual HoldState Release(const core::Context& ctx, std::string_view holdID,
                            const WritePrincipal& u) = 0;
  // No database or device access; answered on the reader's own task.
  virtual HoldState Heartbeat(const WritePrincipal& u, std::string_view holdID) = 0;
  // Releases every hold pressed over the connection; returns when all are done.
  virtual void ReleaseConn(const core::Context& ctx, std::string_view connID) = 0;
  // Ordered by tag id.
  virtual std::vector<ReleaseFailure> ReleaseFailures() = 0;
};

// --- Frames --------------------------------------------------------------------------

// The quality code of a value tuple: 0 good, 2 stale, 1 anything else (bad).
int QualityCode(std::string_view q);

// Appends [tagId, value, quality, ts] to out. A value JSON cannot carry (NaN, an
// infinity) goes as null with bad quality, so one such value never spoils a frame.
void AppendValueTuple(std::string& out, const live::Value& v);

// A JSON object whose keys come out in byte order, as every object of the channel
// does. Values are texts, whole numbers, flags, null, tag values or JSON text.
class Reply {
 public:
  struct RawJSON {
    std::string text;
  };
  struct IntList {
    std::vector<int64_t> ids;
  };
  using Field =
      std::variant<std::string, int64_t, bool, std::nullptr_t, decode::Value, RawJSON, IntList>;

  explicit Reply(std::string_view type);

  Reply& Str(std::string_view key, std::string_view v);
  Reply& Int(std::string_view key, int64_t v);
  Reply& Bool(std::string_view key, bool v);
  Reply& Null(std::string_view key);
  // A tag value; a NaN or an infinity is written as null.
  Reply& Val(std::string_view key, const decode::Value& v);
  // JSON text as it stands; empty text is written as null.
  Reply& Raw(std::string_view key, std::string_view json);
  Reply& Ints(std::string_view key, std::vector<int64_t> ids);

  // The text of key when it holds a non-empty text; empty otherwise.
  std::string_view Text(std::string_view key) const;
  bool Has(std::string_view key) const { return fields_.count(key) > 0; }
  // Removes every key whose value is the empty text.
  void DropEmpty();

  // {"t":...,"v":1,...} with the keys sorted.
  std::string Encode() const;

 private:
  std::map<std::string, Field, std::less<>> fields_;
};

}  // namespace kel::api
