// The machine write that every kind of write shares: the job for the machine's runner,
// and the typed value of what the runner read back.
#include "internal/decode/decode.hpp"
#include "internal/model/formula.hpp"
#include "internal/writesvc/detail.hpp"
#include "internal/writesvc/writesvc.hpp"

namespace kel::writesvc {

using detail::Msg;

kel::Result<Any> Service::submit(const core::Context& ctx, const catalog::Tag& t,
                                 const catalog::Machine& m, const Any& value, bool release) const {
  poller::WriteJob job;
  // A release is written also on a server that is not Active: it only lets go.
  if (!release) {
    if (kel::Err err = standby()) return err;
    job.Allowed = d_.Active;
  }
  job.RegisterType = t.RegisterType;
  job.Address = t.Address;
  job.BitIndex = -1;

  const bool bit = !value.IsJSON() && value.v.IsBool() && value.v.Bool();
  auto encode = [&]() -> kel::Err {
    if (value.IsJSON())
      return detail::RefuseField(Msg::DoesNotFit, "value", detail::Text(Msg::DoesNotFit));
    kel::Result<std::vector<uint16_t>> words =
        decode::EncodeEngineering(value.v, t.Spec, model::ApplyFormula);
    if (!words) return detail::RefuseField(Msg::DoesNotFit, "value", detail::Text(Msg::DoesNotFit));
    job.Words = std::move(*words);
    return {};
  };
  if (t.RegisterType.Name() == "items") {
    if (kel::Err err = encode()) return err;
    job.Item = driver::Item{t.Item, t.DataType, t.StringLength};
  } else if (t.RegisterType.Name() == "coil") {
    job.Bits = {bit};
  } else if (t.DataType.Id() == decode::Type::BOOL) {
    job.Bits = {bit};
    job.BitIndex = t.Spec.BitIndex;
    job.Mask = t.BitWriteMode == "mask_write";
  } else if (kel::Err err = encode()) {
    return err;
  }

  if (!d_.Exec) return kel::Err::New("write service: no machine executor");
  poller::WriteResult res = d_.Exec->Submit(ctx, m.ID, std::move(job));
  if (res.Err) return res.Err;
  return detail::readBack(t, res.ReadBack);
}

}  // namespace kel::writesvc
