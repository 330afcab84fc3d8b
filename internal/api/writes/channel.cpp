// The live channel's write messages as calls of the write service.
#include "internal/api/writes/channel.hpp"

#include "internal/api/writes/writes.hpp"

namespace kel::api {

namespace {

// The channel's values are codec values; a JSON object or array never comes back from
// a tag, and an unreadable value goes as null.
decode::Value plain(const writesvc::Any& a) { return a.IsJSON() ? decode::Value() : a.v; }

// Shared by Press, Release and Heartbeat. The fields are filled by position, so a change of order
// in HoldState has to be followed here.
HoldState holdState(const writesvc::HoldState& s) {
  return HoldState{s.HoldID, s.State, s.Code, s.Message};
}

// The request as the service takes it; false (with the refusal in code and message)
// when its value is not JSON.
bool request(const WriteRequest& in, writesvc::Request& out, std::string& code,
             std::string& message) {
  out.RID = in.rid;
  out.PageID = in.pageId;
  out.ComponentID = in.componentId;
  out.ActionID = in.actionId;
  out.TagID = in.tagId;
  out.Op = in.op;
  out.Params = in.params;
  out.ConfirmToken = in.confirmToken;
  out.Reason = in.reason;
  out.Password = in.password;
  out.Preview = in.preview;
  // An empty text means the client sent no value, which is no error: out.Value keeps its default.
  // The JSON text null is not empty and does go through the parser.
  if (in.value.empty()) return true;
  kel::Result<writesvc::Any> v = writesvc::ValueFromJSON(in.value);
  if (!v) {
    code = "VALIDATION_FAILED";
    message = "value is not valid JSON";
    return false;
  }
  out.Value = std::move(*v);
  return true;
}

}  // namespace

// A value that is not JSON is answered here, without reaching the service: the result then carries
// just the request's rid, the code and the message.
WriteResult ChannelWrites::Execute(const core::Context& ctx, const WritePrincipal& u,
                                   const WriteRequest& in) {
  writesvc::Request req;
  WriteResult out;
  // Set before the conversion so that a refusal can still be matched to its request; the service's
  // own RID replaces it afterwards.
  out.rid = in.rid;
  if (!request(in, req, out.code, out.message)) return out;
  writesvc::Result r = svc_.Execute(ctx, WriteUser(u), req);
  out.rid = r.RID;
  out.ok = r.OK;
  out.code = r.Code;
  out.message = r.Message;
  out.readBack = plain(r.ReadBack);
  out.latencyMs = r.LatencyMs;
  return out;
}

// Takes the same path as Execute, including the early refusal, but returns what a confirmation
// needs: the token, the texts and the current and next values.
WritePreparation ChannelWrites::Prepare(const core::Context& ctx, const WritePrincipal& u,
                                        const WriteRequest& in) {
  writesvc::Request req;
  WritePreparation out;
  out.rid = in.rid;
  if (!request(in, req, out.code, out.message)) return out;
  writesvc::WritePreparation p = svc_.Prepare(ctx, WriteUser(u), req);
  out.rid = p.RID;
  out.ok = p.OK;
  out.code = p.Code;
  out.message = p.Message;
  out.confirmToken = p.ConfirmToken;
  out.confirm = p.Confirm;
  out.unit = p.Unit;
  out.machine = p.Machine;
  out.tag = p.Tag;
  out.description = p.Description;
  out.label = p.Label;
  out.current = plain(p.Current);
  out.next = plain(p.New);
  return out;
}

// A press carries no value, so it skips request() and cannot fail on JSON. connID goes along to
// the service, and ReleaseConn later names a connection by the same kind of id.
HoldState ChannelWrites::Press(const core::Context& ctx, std::string_view connID,
                               const WritePrincipal& u, const PressRequest& in) {
  // Filled by position: the order must stay that of writesvc::PressRequest, since two swapped
  // texts would still compile.
  writesvc::PressRequest req{in.holdId, in.pageId,       in.componentId, in.actionId, in.tagId,
                             in.params, in.confirmToken, in.reason,      in.password, in.preview};
  return holdState(svc_.Press(ctx, connID, WriteUser(u), req));
}

HoldState ChannelWrites::Release(const core::Context& ctx, std::string_view holdID,
                                 const WritePrincipal& u) {
  return holdState(svc_.Release(ctx, holdID, WriteUser(u)));
}

HoldState ChannelWrites::Heartbeat(const WritePrincipal& u, std::string_view holdID) {
  return holdState(svc_.Heartbeat(WriteUser(u), holdID));
}

// Unlike Release this takes no principal, only the connection's id, so it needs no user to act
// for.
void ChannelWrites::ReleaseConn(const core::Context& ctx, std::string_view connID) {
  svc_.ReleaseConn(ctx, connID);
}

// Copies the service's records into the channel's own type, again by position, so callers never
// handle writesvc types.
std::vector<ReleaseFailure> ChannelWrites::ReleaseFailures() {
  std::vector<ReleaseFailure> out;
  for (const writesvc::ReleaseFailure& f : svc_.ReleaseFailures())
    out.push_back(ReleaseFailure{f.TagID, f.Tag, f.Text, f.Since});
  return out;
}

}  // namespace kel::api
