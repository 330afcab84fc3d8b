// The write service behind the live channel: the channel's messages reach the service's
// screen writes and momentary holds, their answers go back in the channel's types.
#pragma once

#include "internal/api/channel.hpp"
#include "internal/writesvc/writesvc.hpp"

namespace kel::api {

// Borrows svc, which must outlive it. Thread-safe as the service is.
class ChannelWrites final : public WriteService {
 public:
  explicit ChannelWrites(writesvc::Service& svc) : svc_(svc) {}

  WriteResult Execute(const core::Context& ctx, const WritePrincipal& u,
                      const WriteRequest& req) override;
  WritePreparation Prepare(const core::Context& ctx, const WritePrincipal& u,
                           const WriteRequest& req) override;
  HoldState Press(const core::Context& ctx, std::string_view connID, const WritePrincipal& u,
                  const PressRequest& req) override;
  HoldState Release(const core::Context& ctx, std::string_view holdID,
                    const WritePrincipal& u) override;
  HoldState Heartbeat(const WritePrincipal& u, std::string_view holdID) override;
  void ReleaseConn(const core::Context& ctx, std::string_view connID) override;
  std::vector<ReleaseFailure> ReleaseFailures() override;

 private:
  writesvc::Service& svc_;
};

}  // namespace kel::api
