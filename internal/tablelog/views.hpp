// Saved views of the tables on screens: a person's own views, and views shared with
// everyone from a role upwards (by supervisors and administrators), one default per
// scope. The key and the layout are the screen's; they are stored, never interpreted.
// Saving and deleting views write no audit entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/core/context.hpp"
#include "internal/core/err.hpp"
#include "internal/store/db.hpp"

namespace kel::tablelog {

// Who saves or deletes a view.
struct Viewer {
  int64_t ID = 0;
  std::string Username, Role;
};

// A view as the screen sends it.
struct ViewSave {
  std::string Key, Name, Role;
  std::string Layout;  // JSON text; empty: none sent
  bool Shared = false, IsDefault = false;
};

// The request's own checks, before any view is read: trims key and name; a view that is
// not shared keeps no role. Refusals: VALIDATION_FAILED on key, name, layout or role,
// FORBIDDEN on shared.
kel::Err CheckView(const Viewer& by, ViewSave& v);
// Checks and stores v: id 0 a new view, else a change of view id under its row lock
// (its key and creator stay). Clears the other defaults of the view's scope when v is
// the default. The view's id; a view by changes that is someone else's is FORBIDDEN.
Result<int64_t> SaveView(const core::Context& ctx, store::Q& db, const Viewer& by, int64_t id,
                         ViewSave v);
// Deletes view id when by may change it (read without a lock).
kel::Err DeleteView(const core::Context& ctx, store::Q& db, const Viewer& by, int64_t id);

}  // namespace kel::tablelog
