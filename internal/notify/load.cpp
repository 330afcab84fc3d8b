// LoadNotifications: the stored settings into the notifier at start.
#include "internal/notify/load.hpp"

#include <boost/json.hpp>

#include "internal/core/jsonvalue.hpp"
#include "internal/notify/notify.hpp"
#include "internal/store/store.hpp"

namespace kel::notify {

// Installs two stored settings in turn, first the quiet machines, then the notification
// configuration, and ends at the first step that returns an error. The notifier gets the opened
// form of the configuration, while the store gets the sealed one.
kel::Err LoadNotifications(const core::Context& ctx, store::Q& q, Notifier& n) {
  auto demo = store::GetSetting(ctx, q, "demo_plant");
  if (!demo) return demo.err();
  if (*demo) {
    // A value that does not decode is ignored.
    if (auto v = core::ParseJSON(**demo); v && v->is_object()) {
      if (auto* ids = v->as_object().if_contains("machineIds"); ids && ids->is_array()) {
        std::vector<int64_t> list;
        for (const auto& e : ids->as_array())
          if (e.is_int64()) list.push_back(e.as_int64());
        n.SetQuietMachines(list);
      }
    }
  }
  auto row = store::GetSetting(ctx, q, "notifications");
  if (!row) return row.err();
  if (!*row) {
    n.SetConfig(Default());
    return {};
  }
  auto stored = ParseConfig(**row);
  if (!stored) return stored.err();
  // A row with no rules, no mail host and no route counts as never filled in, so the default
  // replaces it in memory and the row stays as it is.
  if (stored->rules.empty() && stored->smtp.host.empty() && stored->via.empty()) {
    n.SetConfig(Default());
    return {};
  }
  auto opened = stored->Opened();
  if (!opened) return opened.err();
  n.SetConfig(*opened);
  // Comes after SetConfig, so a failed seal or write still leaves the notifier configured.
  if (CanSeal() && stored->HasPlainSecrets()) {
    auto sealed = opened->Sealed();
    if (!sealed) return sealed.err();
    if (Err e = store::PutSetting(ctx, q, "notifications", ToJSON(*sealed)))
      return Err::Wrap(e, "encrypt stored notification secrets");
  }
  return {};
}

}  // namespace kel::notify
