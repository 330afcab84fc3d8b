// The page service's kiosk rotations behind the user-administration routes' interface,
// kept in a library of its own so that the page package needs no API headers.
#pragma once

#include "internal/api/accounts/useradmin.hpp"

namespace kel::pages {

class Service;

// Forwards to the service, which must outlive it.
class KioskRotationsOf final : public api::KioskRotations {
 public:
  explicit KioskRotationsOf(Service& s) : s_(s) {}
  Result<std::vector<api::RotationEntry>> KioskRotation(const core::Context& ctx,
                                                        int64_t userID) override;
  kel::Err PutKioskRotation(const core::Context& ctx, const api::Actor& who, int64_t userID,
                            const std::vector<api::RotationEntry>& entries) override;

 private:
  Service& s_;
};

}  // namespace kel::pages
