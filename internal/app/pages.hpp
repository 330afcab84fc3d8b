// The page service's part of the run: the page service and the access view over the
// pool and the catalog, loaded before the API serves, and the small adapters through
// which the API server, the live channel, the alarm routes and the account routes
// reach them.
#pragma once

#include <memory>

#include "internal/access/access.hpp"
#include "internal/api/accounts/useradmin.hpp"
#include "internal/api/alarms/alarms.hpp"
#include "internal/api/api.hpp"
#include "internal/api/channel.hpp"
#include "internal/api/designer/designer.hpp"
#include "internal/api/history/aggregate.hpp"
#include "internal/api/history/history.hpp"
#include "internal/api/runtime/runtime.hpp"
#include "internal/api/writes/writes.hpp"
#include "internal/app/state.hpp"
#include "internal/pages/service.hpp"

namespace kel::app {

// The API server's view of the access view: its Reload.
class AccessReloaderOf final : public api::AccessReloader {
 public:
  explicit AccessReloaderOf(access::Service& v) : v_(v) {}
  Err Reload(const core::Context& ctx) override { return v_.Reload(ctx); }

 private:
  access::Service& v_;
};

// The page service as the API server knows it (present once built).
class PageServiceOf final : public api::PageService {
 public:
  explicit PageServiceOf(pages::Service& s) : s_(s) {}
  pages::Service& Pages() { return s_; }

 private:
  pages::Service& s_;
};

// The live channel's tag access over the view.
class ViewTags final : public api::TagAccess {
 public:
  explicit ViewTags(access::Service& v) : v_(v) {}
  std::shared_ptr<const api::TagSet> AllowedTags(const api::WritePrincipal& u) override {
    return v_.AllowedTags(api::WriteUser(u));
  }

 private:
  access::Service& v_;
};

// The alarm routes' levels over the view.
class ViewAlarms final : public api::AlarmAccess {
 public:
  explicit ViewAlarms(const access::Service& v) : v_(v) {}
  int AlarmLevel(const api::WritePrincipal& u, int64_t tagID, int64_t machineID) const override {
    return v_.AlarmLevel(api::WriteUser(u), tagID, machineID);
  }

 private:
  const access::Service& v_;
};

// The history and aggregate routes' checks over the view.
class ViewHistory final : public api::HistoryAccess {
 public:
  explicit ViewHistory(const access::Service& v) : v_(v) {}
  bool TableAllowed(const api::WritePrincipal& u, int64_t tableID) const override {
    return v_.TableAllowed(api::WriteUser(u), tableID);
  }
  bool HistoryAllowed(const api::WritePrincipal& u, int64_t tagID) const override {
    return v_.HistoryAllowed(api::WriteUser(u), tagID);
  }

 private:
  const access::Service& v_;
};

// The user-administration routes' view of the page service's kiosk rotations; the
// service must outlive it.
class KioskRotationsOf final : public api::KioskRotations {
 public:
  explicit KioskRotationsOf(pages::Service& s) : s_(s) {}
  Result<std::vector<api::RotationEntry>> KioskRotation(const core::Context& ctx,
                                                        int64_t userID) override;
  kel::Err PutKioskRotation(const core::Context& ctx, const api::Actor& who, int64_t userID,
                            const std::vector<api::RotationEntry>& entries) override;

 private:
  pages::Service& s_;
};

// The page service's listener: page changes reload the view and renew the live
// subscriptions (the API server's PagesChanged); new published content goes to the hub.
class PagesListener final : public pages::Listener {
 public:
  explicit PagesListener(const runState& s) : s_(s) {}
  void PagePublished(std::string_view publicID, int64_t version) override;
  void PagesChanged(const core::Context& ctx) override;

 private:
  const runState& s_;
};

struct pageState {
  std::unique_ptr<pages::Service> svc;
  std::unique_ptr<access::Service> view;
  std::unique_ptr<AccessReloaderOf> reloader;
  std::unique_ptr<PageServiceOf> apiPages;
  std::unique_ptr<ViewTags> tags;
  std::unique_ptr<ViewAlarms> alarms;
  std::unique_ptr<ViewHistory> history;
  std::unique_ptr<KioskRotationsOf> rotations;
  std::unique_ptr<PagesListener> listener;
  std::unique_ptr<api::Aggregates> aggregates;
  std::unique_ptr<api::Designer> designer;  // the designer's routes
  std::unique_ptr<api::Runtime> runtime;    // the operators' routes and the preview
};

// After the catalog, before the write service and the API: the page service, the
// access view and its first load ("load pages: ..."); the open editing sessions are
// summarised at the end of the run, after the listeners stopped and before the pool
// closes.
Err StartPages(const StepEnv& env, runState& s);
// After the API server, its hub and the alarm routes: the listener, the alarm routes'
// access and the tag aggregate routes in the server's time zone.
Err WirePages(const StepEnv& env, runState& s);

}  // namespace kel::app
