// Validation of lines, machines and register groups.
#include "internal/model/validate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "internal/core/gofmt.hpp"
#include "internal/model/text.hpp"

namespace kel::model {

namespace {

// Dotted-decimal IPv4: four numbers 0 to 255 without leading zeros (which some
// readers take as octal), nothing around them.
bool validIPv4(std::string_view s) {
  int parts = 0;
  while (true) {
    const size_t dot = s.find('.');
    // Without a further dot, dot is npos and substr takes the whole rest, which is the last part.
    const std::string_view p = s.substr(0, dot);
    // The cap of three characters also keeps v at 999 or less, so the sum below cannot overflow.
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return false;
    int v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    // A dot after the fourth number means a fifth part, as in 1.2.3.4.5.
    if (parts == 4) return false;
    s.remove_prefix(dot + 1);
  }
  return parts == 4;
}

bool validMachineName(std::string_view s) {
  // The length is in bytes, which equals characters for an accepted name because the loop refuses
  // every non-ASCII byte.
  if (s.size() < 3 || s.size() > 32) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// For every group, the position of the first group of the same kind whose range meets
// its own (other.End >= Start and End >= other.Start), or groups.size() when none does.
// The first such group of all, the group itself possibly, comes first in the list, so a
// result below i is the first earlier one. Sweeping the groups by start and keeping the
// smallest position per end in a Fenwick tree keeps this O(n log n) for any count.
std::vector<size_t> firstOverlaps(const std::vector<Group>& groups) {
  const size_t n = groups.size();
  // n stands for "no overlap". Groups of tags by address keep it, since they are not put into
  // byKind.
  std::vector<size_t> result(n, n);
  std::unordered_map<std::string, std::vector<size_t>> byKind;
  for (size_t i = 0; i < n; ++i)
    if (groups[i].RegisterType != kItems) byKind[groups[i].RegisterType.Name()].push_back(i);

  for (const auto& [kind, idx] : byKind) {
    // Ends in descending order: a prefix of this list is "End >= x".
    std::vector<int64_t> ends;
    for (size_t i : idx) ends.push_back(groups[i].End);
    std::sort(ends.begin(), ends.end(), std::greater<>());
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    // With ends {30, 20, 10}, an end of 20 has rank 2. Ranks start at 1 because index 0 has no
    // lowest set bit to step by.
    const auto endRank = [&](int64_t e) {  // 1-based rank of e, descending
      return static_cast<size_t>(std::lower_bound(ends.begin(), ends.end(), e, std::greater<>()) -
                                 ends.begin()) +
             1;
    };
    // n is larger than every position, so it is the neutral start for a minimum; slot 0 stays
    // unused.
    std::vector<size_t> tree(ends.size() + 1, n);  // prefix minimum over ranks

    std::vector<size_t> byStart = idx, byEnd = idx;
    std::sort(byStart.begin(), byStart.end(),
              [&](size_t a, size_t b) { return groups[a].Start < groups[b].Start; });
    std::sort(byEnd.begin(), byEnd.end(),
              [&](size_t a, size_t b) { return groups[a].End < groups[b].End; });
    size_t next = 0;
    // Taking the groups by rising End means the set of groups with Start <= End only grows, so
    // next never moves back and each group enters the tree once.
    for (size_t q : byEnd) {
      // Add every group whose start is not beyond this group's end.
      for (; next < byStart.size() && groups[byStart[next]].Start <= groups[q].End; ++next) {
        const size_t p = byStart[next];
        // r & (~r + 1) is the lowest set bit of r: rank 6 updates slot 6, then 8, and so on up to
        // the tree's size.
        for (size_t r = endRank(groups[p].End); r < tree.size(); r += r & (~r + 1))
          tree[r] = std::min(tree[r], p);
      }
      // The smallest position among the added groups whose end is >= this start.
      const auto last =
          std::upper_bound(ends.begin(), ends.end(), groups[q].Start, std::greater<>());
      size_t best = n;
      // last points at the first end below this Start, so its index is the number of distinct ends
      // that reach it. With ends {30, 20, 10} and Start 20 the index is 2, and ranks 1 and 2 are
      // searched.
      for (size_t r = static_cast<size_t>(last - ends.begin()); r > 0; r -= r & (~r + 1))
        best = std::min(best, tree[r]);
      // This may be q itself or a later position; ValidateGroups passes over those.
      result[q] = best;
    }
  }
  return result;
}

std::string groupPath(size_t i) { return fmt::format("groups[{}]", i); }
std::string tagPath(size_t i, size_t j) { return fmt::format("groups[{}].tags[{}]", i, j); }

}  // namespace

// Counts characters of the trimmed name, not bytes: 64 times "ä" passes although it takes 128
// bytes.
Errors ValidateLine(const Line& line) {
  Errors errs;
  const std::string_view name = detail::Trim(line.Name);
  if (name.empty())
    errs.add("name", "Line name is required");
  else if (detail::RuneCount(name) > 64)
    errs.add("name", fmt::format("Line name can be at most {} characters", 64));
  return errs;
}

// The order of the checks is the order of the returned list. A failure does not end the run, but
// the else-if chains for the name and the backup address leave at most one failure each.
Errors ValidateMachineFields(const Machine& m) {
  Errors errs;
  if (m.Name.empty())
    errs.add("name", "Machine name is required");
  else if (!validMachineName(m.Name))
    errs.add("name", "3–32 characters: letters, numbers, _ or -, no spaces");

  const ProtocolInfo* row = Protocol(m.Protocol);
  if (!row) {
    errs.add("protocol", fmt::format("Protocol {} is not available", core::Quote(m.Protocol)));
    // The checks below read through row, so an unknown protocol borrows this one instead of going
    // on with a null pointer.
    row = Protocol("modbus_tcp");
  }
  errs.append(validateSettings(m, *row));

  const bool tcp = row->Transport == kTransportTCP;
  if (tcp && !validIPv4(m.IP)) errs.add("ip", "Enter a valid IPv4 address, e.g. 192.168.1.50");
  // Comparing the text is enough to find a repeated address: validIPv4 refuses leading zeros, so a
  // valid address has a single spelling.
  if (!m.BackupIP.empty()) {
    if (!tcp)
      errs.add("backupIp", "A backup address only applies to machines reached by IP address");
    else if (!validIPv4(m.BackupIP))
      errs.add("backupIp", "Enter a valid IPv4 address, or leave it empty");
    else if (m.BackupIP == m.IP)
      errs.add("backupIp", "The backup address must differ from the main address");
  }
  // The port counts only with TCP transport, while the limits after it apply whatever the
  // protocol.
  if (tcp && (m.Port < 1 || m.Port > 65535)) errs.add("port", "Port must be 1–65535");
  if (m.UnitID < 0 || m.UnitID > 255) errs.add("unitId", "Unit ID must be 0–255");
  if (m.ScanMs < 100 || m.ScanMs > 60000) errs.add("scanMs", "Scan time must be 100–60000 ms");
  if (m.TimeoutMs < 100 || m.TimeoutMs > 30000)
    errs.add("timeoutMs", "Timeout must be 100–30000 ms");
  if (m.AddressBase != 0 && m.AddressBase != 1)
    errs.add("addressBase", "Address base must be 0 or 1");
  return errs;
}

// Works in passes over all groups, so the list is ordered by pass first and by position second:
// own fields, group kind and write permission, type names, groups with their tags, names across
// groups, follow sources.
Errors ValidateMachine(const Machine& m) {
  Errors errs = ValidateMachineFields(m);
  if (m.Groups.empty()) errs.add("groups", "Add at least one register group");

  // Looks the protocol up again instead of using the borrowed Modbus TCP row, so an unknown
  // protocol gets no failures about kind or writing.
  if (const ProtocolInfo* row = Protocol(m.Protocol)) {
    for (size_t i = 0; i < m.Groups.size(); ++i) {
      const Group& g = m.Groups[i];
      const bool items = g.RegisterType == kItems;
      if (items != row->Items)
        errs.add(groupPath(i) + ".registerType", row->Items ? "This protocol uses tags by address"
                                                            : "This protocol uses register groups");
      if (!row->ReadOnly) continue;
      for (size_t j = 0; j < g.Tags.size(); ++j)
        if (g.Tags[j].Writable)
          errs.add(tagPath(i, j) + ".writable",
                   "This protocol only reads, so a tag cannot be writable");
    }
  }

  if (!m.UsesIEC()) {
    for (size_t i = 0; i < m.Groups.size(); ++i)
      for (size_t j = 0; j < m.Groups[i].Tags.size(); ++j) {
        const decode::DataType& dt = m.Groups[i].Tags[j].DataType;
        // BOOL and STRING are in both name lists.
        if (dt.IsIEC() && dt.Name() != "BOOL" && dt.Name() != "STRING")
          errs.add(tagPath(i, j) + ".dataType",
                   fmt::format("{} is for Modbus TCP machines; choose a type from the list for "
                               "this protocol",
                               dt.Name()));
      }
  }

  errs.append(ValidateGroups(m.Groups, m.AddressBase));

  // Names repeated across groups; repeats inside one group are ValidateTags' business.
  std::unordered_map<std::string, size_t> firstGroup;
  for (size_t i = 0; i < m.Groups.size(); ++i)
    for (size_t j = 0; j < m.Groups[i].Tags.size(); ++j) {
      const Tag& t = m.Groups[i].Tags[j];
      // Unnamed tags would otherwise count as repeats of one another.
      if (t.Name.empty()) continue;
      // try_emplace keeps the first group of a name. With Speed in group 0 and twice in group 1,
      // both tags of group 1 fail; with both uses in group 1 alone, it->second equals i and
      // nothing is added.
      const auto [it, inserted] = firstGroup.try_emplace(detail::ToLower(t.Name), i);
      if (!inserted && it->second != i)
        errs.add(tagPath(i, j) + ".name",
                 fmt::format("Tag name {} is already used in this machine", core::Quote(t.Name)));
    }

  // A follow signal needs a number or BOOL tag of this machine (itself included).
  std::unordered_set<std::string> followable;
  // Gathered from all groups before any source is checked, so that a tag may follow one that
  // stands later.
  for (const auto& g : m.Groups)
    for (const auto& t : g.Tags)
      if (t.DataType.Numeric() || t.DataType.Name() == "BOOL")
        followable.insert(detail::FoldKey(t.Name));
  for (size_t i = 0; i < m.Groups.size(); ++i)
    for (size_t j = 0; j < m.Groups[i].Tags.size(); ++j) {
      const Tag& t = m.Groups[i].Tags[j];
      // The test for a present simulation must come first, as the other two read through it.
      if (!t.Simulation || t.Simulation->Pattern != "follow" || t.Simulation->Source.empty())
        continue;
      if (!followable.contains(detail::FoldKey(t.Simulation->Source)))
        errs.add(tagPath(i, j) + ".simulation.source",
                 fmt::format("Tag {} to follow is not a number tag of this machine",
                             core::Quote(t.Simulation->Source)));
    }
  return errs;
}

// Compares stored addresses with 0–65535 whatever the base is. The base only shifts the numbers in
// the messages, so base 1 shows 1–65536.
Errors validateGroup(int64_t base, std::string_view p, const Group& g) {
  Errors errs;
  const std::string path(p);
  if (!g.RegisterType.Valid()) errs.add(path + ".registerType", "Choose a register type");
  if (g.RegisterType == kItems) {
    if (g.Start != 0 || g.End != 0)
      errs.add(path + ".startAddress", "A group of tags by address has no address range");
    return errs;
  }
  // ValidateMachine passes the base on even when it failed its own check, so the sum has to
  // saturate.
  const int64_t lo = base, hi = detail::SatAdd(base, 65535);
  if (g.Start < 0 || g.Start > 65535)
    errs.add(path + ".startAddress", fmt::format("Start address must be {}–{}", lo, hi));
  if (g.End < 0 || g.End > 65535)
    errs.add(path + ".endAddress", fmt::format("End address must be {}–{}", lo, hi));
  // Independent of the limit above: a range from 0 to -1 reports endAddress twice.
  if (g.End < g.Start)
    errs.add(path + ".endAddress", "End address must be the same as or after the start address");
  return errs;
}

Errors ValidateGroups(const std::vector<Group>& groups, int64_t base) {
  Errors errs;
  const std::vector<size_t> overlaps = firstOverlaps(groups);
  for (size_t i = 0; i < groups.size(); ++i) {
    const Group& g = groups[i];
    const std::string path = groupPath(i);
    errs.append(validateGroup(base, path, g));
    // Only the later group of a pair reports the overlap. overlaps[i] can also be i, a later
    // position or groups.size(), and none of these is below i.
    if (g.RegisterType != kItems && overlaps[i] < i) {
      const Group& o = groups[overlaps[i]];
      // Stored 0–9 in base 1 reads as 1–10, start at 11. Base and 1 are added in two saturating
      // steps, so an End at the int64 maximum stays there.
      errs.add(path + ".startAddress",
               fmt::format("Overlaps {} {}–{}. Start at {} or higher.", o.RegisterType.Label(),
                           detail::SatAdd(o.Start, base), detail::SatAdd(o.End, base),
                           detail::SatAdd(detail::SatAdd(o.End, base), 1)));
    }
    errs.append(ValidateTags(base, path, g));
  }
  return errs;
}

}  // namespace kel::model
