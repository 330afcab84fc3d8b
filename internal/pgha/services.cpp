// The service manager behind ServiceControl: systemd through the platform's service
// host, and a scripted one in memory for tests.
#include <filesystem>

#include "internal/backup/child.hpp"
#include "internal/core/gofmt.hpp"
#include "internal/pgha/pgha.hpp"
#include "internal/platform/service/service.hpp"

namespace kel::pgha {

namespace {

namespace svc = platform::service;

constexpr int kRestartsPerDay = 3;

// Callers test for ErrNoService from pgha, so the platform's own error of that meaning is swapped
// for it here. Any other error, and the empty one that means success, passes through unchanged.
Err mapped(const Err& e) {
  if (Is(e, svc::ErrNoService())) return ErrNoService();
  return e;
}

// Register and UpdateConfig both build their unit from here, so an update keeps the same restart
// delay and start limit that the first installation set.
svc::Definition definitionOf(std::string_view name, const ServiceConfig& c) {
  svc::Definition d;
  d.name = std::string(name);
  d.displayName = c.displayName;
  d.description = c.description;
  d.program = c.program;
  d.args = c.args;
  d.delayedStart = c.delayedStart;
  d.user = c.user;
  d.restartDelay = std::chrono::seconds(10);
  d.startLimitBurst = kRestartsPerDay;
  return d;
}

// Holds a reference to the manager's Systemd object, so a handle must not outlive the manager that
// opened it.
class systemdService final : public Service {
 public:
  systemdService(svc::Systemd& sd, std::string name) : sd_(sd), name_(std::move(name)) {}

  // Asks systemctl afresh on each call and keeps nothing. Words without a case of their own, such
  // as "inactive" and "failed", count as kStopped, so a crashed unit looks the same as one that
  // was stopped.
  Result<int> State() override {
    const std::string systemctl = Tool("/usr/bin", "systemctl");
    if (systemctl.empty()) return Err::New("systemctl not found");
    std::string out;
    Err e = backup::RunChild(
        core::Context(),
        {systemctl, "show", "-p", "ActiveState", "--value", svc::Systemd::UnitName(name_)}, {},
        &out, nullptr);
    if (e) return Err::Newf("systemctl show: {}: {}", e.Text(), core::TrimSpace(out));
    const std::string_view s = core::TrimSpace(out);
    if (s == "active" || s == "reloading") return kRunning;
    if (s == "activating") return kStartPending;
    if (s == "deactivating") return kStopPending;
    return kStopped;
  }
  Err Start() override {
    // A failed State does not stop the attempt: only a certain kRunning returns early, and a unit
    // in kStartPending is still passed on to systemd.
    if (auto st = State(); st && *st == kRunning) return ErrAlreadyRunning();
    return mapped(sd_.Start(name_));
  }
  Err Stop() override {
    if (auto st = State(); st && *st == kStopped) return ErrNotActive();
    return mapped(sd_.Stop(name_));
  }
  // The unit carries its restart settings; re-writing them keeps the rest of it.
  Err SetRecovery() override { return {}; }
  Err UpdateConfig(const ServiceConfig& c) override {
    return mapped(sd_.Update(definitionOf(name_, c)));
  }

 private:
  svc::Systemd& sd_;
  std::string name_;
};

class systemdServices final : public ServiceControl {
 public:
  Err Connect() override { return sd_.Present() ? Err() : svc::ErrNoSystemd(); }
  Result<std::unique_ptr<Service>> Open(std::string_view name) override {
    std::error_code ec;
    // The unit file on disk decides whether a service exists. With the error_code overload a
    // failed lookup does not throw but reads as no service.
    if (!std::filesystem::exists(sd_.UnitPath(name), ec)) return ErrNoService();
    return std::unique_ptr<Service>(new systemdService(sd_, std::string(name)));
  }
  Err Register(std::string_view name, const ServiceConfig& c) override {
    return sd_.Install(definitionOf(name, c));
  }

 private:
  svc::Systemd sd_;
};

}  // namespace

// The manager is built on the first call and shared by all callers, which keeps the reference
// inside each open handle valid.
ServiceControl& SystemServices() {
  static systemdServices s;
  return s;
}

// --- The scripted manager ---------------------------------------------------------

class fakeService final : public Service {
 public:
  // Keeps the name and not the script, so each call looks the script up again under the lock and a
  // later Set also reaches handles already open.
  fakeService(FakeServices& f, std::string name) : f_(f), name_(std::move(name)) {}
  Result<int> State() override {
    std::lock_guard lock(f_.mu_);
    return f_.scripts_[name_].state;
  }
  Err Start() override {
    std::lock_guard lock(f_.mu_);
    auto& s = f_.scripts_[name_];
    // Counted before the scripted error is returned, so failed attempts show in the count too.
    s.starts++;
    if (s.startErr) return s.startErr;
    // With reaches false, Start reports success but the state stays as it was, which lets a test
    // play a service that never comes up.
    if (s.reaches) s.state = kRunning;
    return {};
  }
  Err Stop() override {
    std::lock_guard lock(f_.mu_);
    auto& s = f_.scripts_[name_];
    s.stops++;
    if (s.stopErr) return s.stopErr;
    if (s.reaches) s.state = kStopped;
    return {};
  }
  Err SetRecovery() override {
    std::lock_guard lock(f_.mu_);
    auto& s = f_.scripts_[name_];
    s.recoveries++;
    return s.recoveryErr;
  }
  Err UpdateConfig(const ServiceConfig& c) override {
    std::lock_guard lock(f_.mu_);
    auto& s = f_.scripts_[name_];
    s.updates++;
    s.config = c;
    return {};
  }

 private:
  FakeServices& f_;
  std::string name_;
};

// Replaces the whole script, so counts gathered under the old one are gone.
void FakeServices::Set(std::string name, Script s) {
  std::lock_guard lock(mu_);
  scripts_[std::move(name)] = std::move(s);
}

// Returns a copy taken under the lock. It uses find, so asking for an unknown name adds no entry;
// the answer then has exists set to false.
FakeServices::Script FakeServices::Get(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = scripts_.find(name);
  if (it != scripts_.end()) return it->second;
  Script none;
  none.exists = false;
  return none;
}

Result<std::unique_ptr<Service>> FakeServices::Open(std::string_view name) {
  {
    std::lock_guard lock(mu_);
    auto it = scripts_.find(name);
    if (it == scripts_.end() || !it->second.exists) return ErrNoService();
  }
  return std::unique_ptr<Service>(new fakeService(*this, std::string(name)));
}

Err FakeServices::Register(std::string_view name, const ServiceConfig& c) {
  std::lock_guard lock(mu_);
  // Registering a known name changes only exists and config; its state, counts and scripted errors
  // stay.
  auto& s = scripts_[std::string(name)];
  s.exists = true;
  s.config = c;
  return {};
}

}  // namespace kel::pgha
