// An administrator's commissioning write straight from the tag list, without a page.
#include <string>

#include "internal/core/json.hpp"
#include "internal/writesvc/detail.hpp"
#include "internal/writesvc/writesvc.hpp"

namespace kel::writesvc {

namespace {

using detail::Action;
using detail::Msg;

constexpr std::string_view kTestRID = "test-write";

template <class F>
std::string json(F&& fill) {
  std::string out;
  core::JsonWriter j(out);
  fill(j);
  return out;
}
std::string jsonOf(const Any& a) {
  return json([&](core::JsonWriter& j) { WriteJSON(j, a); });
}
std::string textJSON(std::string_view s) {
  return json([&](core::JsonWriter& j) { j.String(s); });
}

}  // namespace

// A test write is confirmed by the route's confirm alone: it asks no reason or password
// and records no signature, also for a tag that wants its writes signed. Its
// "test_write" event is the record of who wrote what.
Result Service::TestWrite(const core::Context& ctx, int64_t tagID, const Any& value,
                          const User& u) {
  const core::SteadyTime start = clock_.Steady();
  const std::string entityID = std::to_string(tagID);
  const catalog::Tag* found = nullptr;

  auto fail = [&](const kel::Err& err) {
    auto [code, message] = detail::codeMessage(err);
    Result r{std::string(kTestRID),
             false,
             code,
             message,
             {},
             std::chrono::duration_cast<std::chrono::milliseconds>(since(start)).count()};
    Details d;
    d["tagId"] = entityID;
    d["requested"] = jsonOf(value);
    d["result"] = textJSON(code);
    if (found) d["tag"] = textJSON(found->Path);
    // Every failed test write keeps its own action, so the audit tells commissioning from
    // operating; "result" says when the write may still have landed.
    audit(ctx, detail::Of(Action::TestWriteRejected).name,
          detail::Of(Action::TestWriteRejected).entity, entityID, u, std::move(d));
    return r;
  };

  if (!u.Admin) return fail(detail::Refuse(Msg::AdminsOnly));
  if (!Enabled()) return fail(detail::Refuse(Msg::WritesOff));
  if (kel::Err err = standby()) return fail(err);
  if (kel::Err err = remote(ctx, u)) return fail(err);

  std::shared_ptr<const catalog::Snapshot> snap = d_.Catalog ? d_.Catalog->Snapshot() : nullptr;
  found = snap ? snap->Tag(tagID) : nullptr;
  if (found && found->System) found = nullptr;
  if (!found) return fail(detail::Refuse(Msg::TagNotFound));
  const catalog::Tag& t = *found;
  if (t.RegisterType.Name() != "coil" && t.RegisterType.Name() != "holding_register" &&
      t.RegisterType.Name() != "items")
    return fail(detail::Refuse(Msg::OnlyCoils));
  const catalog::Machine* m = snap->Machine(t.MachineID);
  if (!m || !m->Enabled || !d_.Live || !d_.Live->Online(m->ID))
    return fail(detail::Refuse(Msg::MachineOffline, t.Machine));

  // Only the tag's own limits apply.
  kel::Result<Any> checked = detail::checkValue(t, detail::normalise(value, t), t.WriteStep, {});
  if (!checked) return fail(checked.err());
  if (kel::Err err = rate(u.ID, tagID, false)) return fail(err);

  kel::Result<Any> back = write(ctx, t, *m, *checked);
  const int64_t latency =
      std::chrono::duration_cast<std::chrono::milliseconds>(since(start)).count();
  if (!back) return fail(back.err());

  Result r{std::string(kTestRID), true, {}, {}, *back, latency};
  if (back->IsNone() || !detail::equalValue(*checked, *back, t)) {
    r.Code = detail::Of(Msg::Unverified).code;
    r.Message = detail::Text(Msg::Unverified);
  }
  Details d;
  d["tag"] = textJSON(t.Path);
  d["value"] = jsonOf(*checked);
  if (!back->IsNone()) d["readBack"] = jsonOf(*back);
  d["result"] = textJSON(detail::orOK(r.Code));
  if (u.Remote) d["remote"] = "true";
  audit(ctx, detail::Of(Action::TestWrite).name, detail::Of(Action::TestWrite).entity, entityID, u,
        std::move(d));
  return r;
}

}  // namespace kel::writesvc
