// Replacing a machine's register groups and tags in one save, keeping every group and
// tag that carries an id (and so everything that refers to it).
#include <algorithm>
#include <map>
#include <set>

#include "internal/core/json.hpp"
#include "internal/store/machines.hpp"
#include "internal/store/machines_internal.hpp"

namespace kel::store {

kel::Err ReplaceConfig(const core::Context& ctx, Tx& tx, int64_t machineID,
                       const std::vector<model::Group>& groups, bool confirm) {
  // 1. A second save of the same machine waits for this one and then sees its result.
  if (auto r = tx.Exec(ctx, "SELECT 1 FROM machines WHERE id = $1 FOR UPDATE", {machineID}); !r)
    return r.err();

  // 2. The layout as stored.
  auto current = loadGroups(ctx, tx, machineID);
  if (!current) return current.err();
  std::set<int64_t> currentGroups;
  std::map<int64_t, const model::Tag*> currentTags;
  std::vector<const model::Tag*> currentOrder;
  for (const auto& g : *current) {
    currentGroups.insert(g.ID);
    for (const auto& t : g.Tags) {
      currentTags[t.ID] = &t;
      currentOrder.push_back(&t);
    }
  }

  // 3. Ids must be this machine's own, each named once: a second copy of a row would
  // silently win over the first.
  std::map<int64_t, const model::Group*> keptGroups;
  std::map<int64_t, std::string> groupAt, tagAt;  // id: where the save first names it
  for (size_t gi = 0; gi < groups.size(); ++gi) {
    const auto& g = groups[gi];
    if (g.ID != 0) {
      std::string at = fmt::format("groups[{}].id", gi);
      if (!currentGroups.contains(g.ID))
        return NewConflict("VALIDATION_FAILED", at,
                           "Register group does not belong to this machine");
      if (auto [first, fresh] = groupAt.try_emplace(g.ID, at); !fresh)
        return NewConflict(
            "VALIDATION_FAILED", at,
            fmt::format("Register group id {} is already at {} in this save", g.ID, first->second));
      keptGroups[g.ID] = &g;
    }
    for (size_t ti = 0; ti < g.Tags.size(); ++ti) {
      const auto& t = g.Tags[ti];
      if (t.ID == 0) continue;
      std::string at = fmt::format("groups[{}].tags[{}].id", gi, ti);
      if (!currentTags.contains(t.ID))
        return NewConflict("VALIDATION_FAILED", at, "Tag does not belong to this machine");
      if (auto [first, fresh] = tagAt.try_emplace(t.ID, at); !fresh)
        return NewConflict(
            "VALIDATION_FAILED", at,
            fmt::format("Tag id {} is already at {} in this save", t.ID, first->second));
    }
  }

  // 4. Removed tags, and those of them that fall outside their (kept) group.
  std::vector<int64_t> removed;
  std::vector<OutsideTag> outside;
  for (const model::Tag* t : currentOrder) {
    if (tagAt.contains(t->ID)) continue;
    removed.push_back(t->ID);
    auto g = keptGroups.find(t->GroupID);
    if (g == keptGroups.end() || t->Address < g->second->Start || t->Address > g->second->End)
      outside.push_back({t->ID, t->Name, t->Address});
  }

  // 5. Dropping tags because a range shrank or a group went needs the caller's word.
  std::stable_sort(outside.begin(), outside.end(),
                   [](const OutsideTag& a, const OutsideTag& b) { return a.Address < b.Address; });
  if (!outside.empty() && !confirm) {
    std::vector<std::string> names;
    std::string details;
    core::JsonWriter w(details);
    w.BeginArray();
    for (const auto& o : outside) {
      names.push_back(o.TagName);
      WriteJSON(w, o);
    }
    w.EndArray();
    return NewConflict("TAGS_OUTSIDE_GROUP", "",
                       fmt::format("These tags would be outside their register group: {}. "
                                   "Confirm to delete them.",
                                   fmt::join(names, ", ")),
                       details);
  }

  // 6. A logged tag is never dropped, confirmed or not.
  auto uses = TagsInUse(ctx, tx, removed);
  if (!uses) return uses.err();
  if (!uses->empty()) return tagInUseConflict(*uses);

  // 7. and 8. Whether each kept tag can still be written after the save.
  std::string protocol;
  bool internal = false;
  if (kel::Err e =
          tx.QueryRow(ctx, "SELECT protocol, internal FROM machines WHERE id = $1", {machineID})
              .Scan(protocol, internal))
    return e;
  std::map<int64_t, model::Tag> after;
  for (const auto& g : groups)
    for (const auto& t : g.Tags) {
      if (t.ID == 0) continue;
      model::Tag k = t;
      k.Writable = model::TagWritable(internal, protocol, g.RegisterType, t.Writable, t.Formula);
      after[t.ID] = std::move(k);
    }

  // 9. Published pages must still be able to send what they send.
  if (kel::Err e = checkPageWrites(ctx, tx, after, removed)) return e;

  // 10. Removed tags go.
  if (!removed.empty())
    if (auto r = tx.Exec(ctx, "DELETE FROM tags WHERE id = ANY($1)", {removed}); !r) return r.err();

  // 11. Temporary names free every name, so swaps and take-overs pass the unique index.
  if (auto r = tx.Exec(ctx,
                       "UPDATE tags SET name = 'tmp' || id || 'x' || "
                       "substr(md5(random()::text), 1, 8) WHERE machine_id = $1",
                       {machineID});
      !r)
    return r.err();

  // 12. Groups and tags in request order.
  std::vector<int64_t> keepGroupIDs;
  for (size_t k = 0; k < groups.size(); ++k) {
    model::Group g = groups[k];
    g.SortOrder = static_cast<int64_t>(k);
    int64_t gid = g.ID;
    if (gid != 0) {
      auto r = tx.Exec(ctx,
                       "UPDATE register_groups SET name = $2, register_type = $3, "
                       "start_address = $4, end_address = $5, sort_order = $6 WHERE id = $1",
                       {gid, g.Name, g.RegisterType.Name(), g.Start, g.End, g.SortOrder});
      if (!r) return r.err();
    } else {
      auto id = insertGroup(ctx, tx, machineID, g);
      if (!id) return id.err();
      gid = *id;
    }
    keepGroupIDs.push_back(gid);
    for (const auto& t : g.Tags) {
      if (t.ID != 0) {
        if (kel::Err e = updateTag(ctx, tx, gid, t)) return e;
      } else if (auto id = insertTag(ctx, tx, machineID, gid, t); !id) {
        return id.err();
      }
    }
  }

  // 13. Groups no longer listed go (their tags are gone or moved by now).
  if (auto r =
          tx.Exec(ctx, "DELETE FROM register_groups WHERE machine_id = $1 AND NOT (id = ANY($2))",
                  {machineID, keepGroupIDs});
      !r)
    return r.err();

  // 14.
  if (auto r = tx.Exec(ctx, "UPDATE machines SET updated_at = now() WHERE id = $1", {machineID});
      !r)
    return r.err();
  return {};
}

}  // namespace kel::store
